# The chat terminal sessions' pure parts: the mode scanner, the output
# batching over queues and pipes, the exit records, the child's command.
kiv_test(unit_chat_pty
  SOURCES chat_pty_scanner_test.cpp chat_pty_output_test.cpp chat_pty_records_test.cpp
  DEPS kiv_chat
  LABELS concurrency)
# The mode replay checked against a real terminal emulator (@xterm/headless
# from web/): the program's output into one terminal, the native replay
# into a fresh one, the same modes in both.
add_executable(chat_mode_replay chat_mode_replay_tool.cpp)
target_link_libraries(chat_mode_replay PRIVATE kiv_chat)
target_compile_options(chat_mode_replay PRIVATE ${KIV_WARNINGS})
find_program(KIV_NODE node REQUIRED)
add_test(NAME chat_mode_replay_xterm
  COMMAND ${KIV_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/chat_mode_replay_xterm.mjs
          $<TARGET_FILE:chat_mode_replay> ${PROJECT_SOURCE_DIR}/web)
set_tests_properties(chat_mode_replay_xterm PROPERTIES TIMEOUT 120 LABELS web)
