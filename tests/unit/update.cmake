# The updater: semantic versions, minisign signatures, the release manifest
# and the addresses it may fetch.
kiv_test(unit_update
  SOURCES update_updater_test.cpp update_signing.cpp
  DEPS kiv_updater OpenSSL::Crypto)
# The build's check of the updater key setting, on the same table of
# settings as the app's reader (updater_key/cases.txt).
add_test(NAME unit_update_key_setting
  COMMAND ${CMAKE_COMMAND} -DKIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/update_key_setting
          -P ${CMAKE_CURRENT_SOURCE_DIR}/updater_key/check.cmake)
