# The whole app as a process through kiv-testhost (tests/testhost), with the
# fake assistant as its hub.
if(TARGET kiv_startup AND TARGET kiv_assets)
  kiv_test(integration_startup SOURCES startup_process_test.cpp DEPS kiv_posix kiv_hub LABELS concurrency)
  target_compile_definitions(integration_startup PRIVATE KIV_TESTHOST="$<TARGET_FILE:kiv-testhost>"
                             KIV_APP="$<TARGET_FILE:kiv-app>")
  add_dependencies(integration_startup kiv-testhost kiv-app)
endif()
