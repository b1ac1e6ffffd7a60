# The chat terminal sessions' pure parts: the mode scanner, the output
# batching over queues and pipes, the exit records, the child's command.
kiv_test(unit_chat_pty
  SOURCES chat_pty_scanner_test.cpp chat_pty_output_test.cpp chat_pty_records_test.cpp
  DEPS kiv_chat
  LABELS concurrency)
