kiv_test(unit_shell1
  SOURCES shell1_tray_menu_test.cpp shell1_panel_test.cpp shell1_snapshot_event_test.cpp
          shell1_hub_switch_test.cpp
  DEPS kiv_shell kiv_headless
  LABELS concurrency)
