kiv_test(unit_snapshot
  SOURCES
    snapshot_texts_test.cpp
    snapshot_state_test.cpp
    snapshot_json_test.cpp
    sleep_apply_test.cpp
    ticker_pass_test.cpp
  DEPS kiv_core
  LABELS concurrency)
