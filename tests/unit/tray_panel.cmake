# The tray menu, the panel under the tray icon, the snapshot event both
# follow and the hub switch in the menu.
kiv_test(unit_tray_panel
  SOURCES tray_menu_test.cpp panel_test.cpp snapshot_event_test.cpp hub_switch_test.cpp
  DEPS kiv_testapp kiv_shell kiv_headless
  LABELS concurrency)
