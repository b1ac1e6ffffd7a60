# The quit and the tray's hub switch against real hubs of the fake assistant.
kiv_test(integration_quit_hub_switch
  SOURCES quit_test.cpp hub_switch_run_test.cpp
  DEPS kiv_testapp kiv_shell kiv_headless
  LABELS concurrency)
