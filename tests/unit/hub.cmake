kiv_test(unit_hub
  SOURCES hub_launch_spec_test.cpp hub_http_parse_test.cpp hub_probe_parse_test.cpp
          hub_guard_proof_test.cpp hub_supervisor_text_test.cpp
  DEPS kiv_hub)
