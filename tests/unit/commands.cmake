# The command dispatcher, the general and hub commands, the app menu.
kiv_test(unit_commands
  SOURCES commands_dispatch_test.cpp commands_general_test.cpp commands_app_menu_test.cpp
          commands_log_tail_test.cpp commands_views_test.cpp
  DEPS kiv_testapp kiv_commands kiv_headless
  LABELS concurrency)
# The web address parser, checked against Node's URL when node is installed.
kiv_test(unit_commands_url SOURCES commands_web_url_test.cpp DEPS kiv_commands)
