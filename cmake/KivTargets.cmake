# Shared compile settings for the project's own targets.
set(KIV_WARNINGS -Wall -Wextra -Werror)

# GCC 12 at -O3 (Release) reports overlapping copies inside std::string's
# operator+ where there are none (GCC bug 105651), and -Werror makes that
# fatal: only that warning goes, only for that compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KIV_WARNINGS -Wno-restrict)
endif()

if(KIV_SANITIZE)
  if(KIV_SANITIZE STREQUAL "thread")
    set(KIV_SAN_FLAGS -fsanitize=thread)
  else()
    set(KIV_SAN_FLAGS -fsanitize=${KIV_SANITIZE} -fno-sanitize-recover=all)
  endif()
  add_compile_options(${KIV_SAN_FLAGS} -fno-omit-frame-pointer)
  # GCC's flow analysis reports false "maybe uninitialized" inside the
  # standard library when sanitizers instrument it.
  list(APPEND KIV_WARNINGS -Wno-maybe-uninitialized)
  add_link_options(${KIV_SAN_FLAGS})
endif()

# kiv_library(<name> SOURCES ... [DEPS ...])
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(KIV_LOCK_CHECKS)
    target_compile_definitions(${name} PUBLIC KIV_LOCK_CHECKS=1)
  endif()
endfunction()

# kiv_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One executable per area; CTest runs each as one test.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv_testsupport GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIV_FAKES_DIR=${PROJECT_SOURCE_DIR}/tests/fakes")
endfunction()
