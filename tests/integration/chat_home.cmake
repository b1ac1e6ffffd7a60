# Captured runs with real children, and the chat home resolved, checked and
# chosen against the fake assistant, directly and through the dispatcher.
kiv_test(integration_wizard_captured SOURCES wizard_captured_run_test.cpp DEPS kiv_wizard
  LABELS concurrency)
kiv_test(integration_chat_home
  SOURCES chat_home_resolve_test.cpp chat_home_commands_test.cpp
  DEPS kiv_testapp kiv_chat kiv_commands kiv_headless
  LABELS concurrency)
