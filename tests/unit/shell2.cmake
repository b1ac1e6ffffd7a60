# Window openers and events, the Dock icon, launch at login, permissions.
kiv_test(unit_shell2
  SOURCES shell2_windows_test.cpp shell2_login_test.cpp shell2_permissions_test.cpp
          shell2_opener_test.cpp
  DEPS kiv_shell kiv_headless kiv_platform_linux
  LABELS concurrency)
# GIO reads the desktop's applications once per process: its own executable.
kiv_test(unit_shell2_gio SOURCES shell2_gio_opener_test.cpp DEPS kiv_platform_linux LABELS concurrency)
