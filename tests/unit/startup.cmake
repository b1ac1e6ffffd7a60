# The setup step, the run events, the start of update checks and the
# assembly of the app.
kiv_test(unit_startup
  SOURCES startup_setup_test.cpp startup_run_events_test.cpp startup_updates_test.cpp
          startup_builder_test.cpp
  DEPS kiv_testapp kiv_startup kiv_shell kiv_update kiv_headless kiv_hub)
