# The setup wizard's context, child specifications, line handling, the
# running-step slot and the setup step rules.
kiv_test(unit_wizard_run
  SOURCES wizard_run_context_test.cpp wizard_run_child_spec_test.cpp wizard_run_lines_test.cpp
          wizard_run_setup_steps_test.cpp
  DEPS kiv_wizard)
