kiv_test(unit_takeover SOURCES takeover_test.cpp DEPS kiv_shell)
