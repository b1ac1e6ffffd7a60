# The front end's own tests (Vitest, in web/). They do not depend on how the
# native side is built, so the sanitizer build leaves them out.
if(NOT KIV_SANITIZE)
  find_program(KIV_NPM npm REQUIRED)
  add_test(NAME web COMMAND ${KIV_NPM} test --silent WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  set_tests_properties(web PROPERTIES TIMEOUT 600 LABELS web)
endif()
