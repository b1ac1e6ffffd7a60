# The hub commands through the dispatcher against real hubs on loopback.
kiv_test(integration_commands SOURCES commands_hub_test.cpp DEPS kiv_testapp kiv_commands kiv_headless LABELS concurrency)
