# SPDX-License-Identifier: MIT
# libFuzzer targets, built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer.  The library's sources are compiled into each
# target with the fuzzer's coverage instrumentation.  Each CI run is bounded
# by QX_FUZZ_SECONDS; tests/stress/reliability.sh makes the longer runs.
set(QX_FUZZ_SECONDS 45 CACHE STRING "Seconds for each fuzzer's run under ctest")
set(QX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
get_target_property(QX_FUZZ_CORE_SOURCES qxcore SOURCES)
set(QX_FUZZ_LIBRARY_SOURCES)
foreach(source ${QX_FUZZ_CORE_SOURCES})
  list(APPEND QX_FUZZ_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/${source})
endforeach()

foreach(target server_request client_reply reply_check shm_region)
  add_executable(qx_fuzz_${target} ${QX_FUZZ_DIR}/${target}_fuzzer.cc ${QX_FUZZ_LIBRARY_SOURCES})
  target_include_directories(qx_fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(qx_fuzz_${target} PRIVATE _GNU_SOURCE)
  target_compile_options(qx_fuzz_${target} PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_link_options(qx_fuzz_${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_compile_features(qx_fuzz_${target} PRIVATE cxx_std_20)
  # The fuzzers bring their own sanitizers; no other QX_SANITIZE goes with
  # libFuzzer's.
  target_link_libraries(qx_fuzz_${target} PRIVATE qxtest_wire Threads::Threads qx_warnings)
  # New inputs go to a corpus in the build tree; the seeds stay as they are.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${target})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME stress.fuzz.${target}
    COMMAND qx_fuzz_${target} -max_total_time=${QX_FUZZ_SECONDS} -max_len=8300 -timeout=90
            -print_final_stats=1 ${work} ${QX_FUZZ_DIR}/corpus/${target})
  set_tests_properties(stress.fuzz.${target} PROPERTIES
    LABELS "stress;fuzz" TIMEOUT 180
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
