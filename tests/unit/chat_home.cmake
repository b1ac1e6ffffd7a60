# The version probe's judgement, the interpreter of a checkout and the chat
# home's answer as the page reads it.
kiv_test(unit_chat_home
  SOURCES wizard_captured_parse_test.cpp chat_home_status_test.cpp
  DEPS kiv_chat kiv_wizard kiv_base)
