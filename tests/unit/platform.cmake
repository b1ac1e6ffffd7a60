# A small program the single-instance tests run as a second launch and as an
# app that restarts itself.
add_executable(platform_instance_child platform_instance_child.cpp)
target_compile_options(platform_instance_child PRIVATE ${KIV_WARNINGS})
target_link_libraries(platform_instance_child PRIVATE kiv_headless)

kiv_test(unit_platform
  SOURCES platform_task_runtime_test.cpp platform_main_thread_test.cpp platform_ipc_test.cpp
          platform_windows_test.cpp platform_instance_test.cpp platform_paths_test.cpp
          platform_lock_holders_test.cpp
  DEPS kiv_headless
  LABELS concurrency)
target_compile_definitions(unit_platform PRIVATE
  KIV_PLATFORM_CHILD="$<TARGET_FILE:platform_instance_child>")
add_dependencies(unit_platform platform_instance_child)
