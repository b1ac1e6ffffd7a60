kiv_test(integration_shell1
  SOURCES shell1_quit_test.cpp shell1_hub_switch_test.cpp
  DEPS kiv_shell kiv_headless
  LABELS concurrency)
