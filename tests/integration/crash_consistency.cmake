# The app's files under SIGKILL at random moments: a child that saves them
# in a loop (crash_consistency_child) and the test that kills it.
add_executable(crash_consistency_child crash_consistency_child.cpp)
target_compile_options(crash_consistency_child PRIVATE ${KIV_WARNINGS})
target_include_directories(crash_consistency_child PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(crash_consistency_child PRIVATE kiv_core kiv_posix)

kiv_test(integration_crash_consistency SOURCES crash_consistency_test.cpp DEPS kiv_core kiv_posix
  TIMEOUT 120)
target_compile_definitions(integration_crash_consistency PRIVATE
  KIV_CRASH_CHILD="$<TARGET_FILE:crash_consistency_child>")
add_dependencies(integration_crash_consistency crash_consistency_child)
