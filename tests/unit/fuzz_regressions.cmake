# Inputs the fuzzers (fuzz/) or hand-made outside inputs broke once.
kiv_test(unit_fuzz_regressions SOURCES fuzz_regressions_test.cpp DEPS kiv_hub kiv_core kiv_platform)
