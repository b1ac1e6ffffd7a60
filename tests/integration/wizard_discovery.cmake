# The installation search with real probes, and the wizard's discovery,
# setup status, terminal and permission commands through the dispatcher.
kiv_test(integration_wizard_discovery
  SOURCES wizard_discovery_probe_test.cpp wizard_discovery_commands_test.cpp
  DEPS kiv_testapp kiv_commands kiv_headless
  LABELS concurrency)
