# Window openers and events, the Dock icon, launch at login, permissions and
# the opener of the hub's files.
kiv_test(unit_windows_login_permissions
  SOURCES windows_test.cpp launch_at_login_test.cpp permissions_test.cpp opener_test.cpp
  DEPS kiv_testapp kiv_shell kiv_headless kiv_platform_linux
  LABELS concurrency)
# GIO reads the desktop's applications once per process: its own executable.
kiv_test(unit_gio_opener SOURCES gio_opener_test.cpp DEPS kiv_platform_linux LABELS concurrency)
