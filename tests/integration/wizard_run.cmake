# The wizard's step runner, installation and setup steps with real children
# (shell scripts, the fake assistant, the fake uv and curl).
kiv_test(integration_wizard_run
  SOURCES wizard_run_runner_test.cpp wizard_run_install_test.cpp
  DEPS kiv_wizard
  LABELS concurrency)
# wizard_run, wizard_install and wizard_cancel through the dispatcher.
kiv_test(integration_wizard_run_commands
  SOURCES wizard_run_commands_test.cpp
  DEPS kiv_testapp kiv_commands kiv_headless
  LABELS concurrency)
