# The build's check of KIV_UPDATER_PUBKEY against the table of settings the
# app's reader is tested with, and against a key the minisign tool makes now
# when it is installed.
#
#   cmake -DKIV_SOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P updater_key/check.cmake

include(${KIV_SOURCE_DIR}/src/context/updater_key.cmake)

set(failures 0)
file(STRINGS ${KIV_SOURCE_DIR}/tests/unit/updater_key/cases.txt cases REGEX "^(ok|refused) ")
foreach(case IN LISTS cases)
  string(REGEX REPLACE "^([a-z]+) (.*)$" "\\1" expected "${case}")
  string(REGEX REPLACE "^([a-z]+) (.*)$" "\\2" setting "${case}")
  kiv_check_updater_pubkey("${setting}" problem)
  if((expected STREQUAL "ok" AND problem) OR (expected STREQUAL "refused" AND NOT problem))
    message(SEND_ERROR "expected ${expected}, got \"${problem}\" for ${setting}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

find_program(MINISIGN minisign)
if(MINISIGN AND WORK_DIR)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  execute_process(COMMAND ${MINISIGN} -G -W -p ${WORK_DIR}/key.pub -s ${WORK_DIR}/key.sec
    RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND base64 -w0 ${WORK_DIR}/key.pub
    OUTPUT_VARIABLE setting RESULT_VARIABLE encoded)
  file(REMOVE_RECURSE ${WORK_DIR})
  if(NOT made EQUAL 0 OR NOT encoded EQUAL 0)
    message(SEND_ERROR "minisign could not make a key")
    math(EXPR failures "${failures} + 1")
  else()
    kiv_check_updater_pubkey("${setting}" problem)
    if(problem)
      message(SEND_ERROR "a key minisign made now is refused: ${problem}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} updater key settings judged wrongly")
endif()
