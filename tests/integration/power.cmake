kiv_test(integration_power
  SOURCES
    power_commands_test.cpp
    power_inhibitor_test.cpp
    power_login_items_test.cpp
  DEPS kiv_platform_linux kiv_core
  LABELS integration concurrency)
