# The self-update against a release server on the loopback host: checks,
# the install prompt, signature refusals, failed downloads and the restart
# into the installed program.
kiv_test(integration_update
  SOURCES update_check_test.cpp update_install_test.cpp update_release_server.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/update_signing.cpp
  DEPS kiv_testapp kiv_update kiv_shell kiv_headless kiv_chat kiv_core OpenSSL::Crypto
  LABELS concurrency)
