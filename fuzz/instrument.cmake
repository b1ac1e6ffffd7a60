# Included by the top-level CMakeLists.txt before the project's code when
# KIV_FUZZ is on: every library is built with libFuzzer's coverage hooks and
# the address and undefined-behaviour sanitizers, so the fuzzers see (and
# stop at) faults anywhere in our code, not only in the fuzzers themselves.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KIV_FUZZ needs clang (CC=clang CXX=clang++); scripts/fuzz sets it up")
endif()
if(KIV_SANITIZE)
  message(FATAL_ERROR "KIV_FUZZ brings its own sanitizers; leave KIV_SANITIZE empty")
endif()
set(KIV_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
add_compile_options(${KIV_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
add_link_options(${KIV_FUZZ_SANITIZERS})
