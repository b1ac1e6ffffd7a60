# Chat terminal sessions against the fake assistant's terminal interface in
# real pseudo-terminals, through the real dispatcher, grants and window
# handlers on the headless backend.
kiv_test(integration_chat_pty
  SOURCES chat_pty_session_test.cpp chat_pty_stop_test.cpp chat_pty_reattach_test.cpp
          chat_pty_backlog_test.cpp
  DEPS kiv_testapp kiv_commands kiv_shell kiv_headless
  LABELS concurrency)
