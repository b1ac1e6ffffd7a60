# The updater: semantic versions, minisign signatures, the release manifest
# and the addresses it may fetch.
kiv_test(unit_update
  SOURCES update_updater_test.cpp update_signing.cpp
  DEPS kiv_updater OpenSSL::Crypto)
