# SPDX-License-Identifier: MIT
# Reliability programs (tests/stress) and their small runs; the full runs
# and the figures come from tests/stress/reliability.sh.  Fuzzers are built only
# with clang and -DQX_BUILD_FUZZERS=ON.
#
# Every run prints its figures and checks correctness only: no time limit is
# asserted beyond the hang guards inside the programs and ctest's TIMEOUT.
set(QX_STRESS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/stress)

add_library(qxstress_harness STATIC ${QX_STRESS_DIR}/harness.cc)
target_include_directories(qxstress_harness PUBLIC ${QX_STRESS_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_features(qxstress_harness PUBLIC cxx_std_20)
target_link_libraries(qxstress_harness PUBLIC qxtest_peers qxtvointrfc64 Threads::Threads PRIVATE qx_warnings qx_sanitize)

foreach(program load faults leaks e2e)
  add_executable(qx_${program} ${QX_STRESS_DIR}/${program}.cc ${QX_STRESS_DIR}/server_peer.cc)
  target_link_libraries(qx_${program} PRIVATE qxstress_harness qx_warnings qx_sanitize)
endforeach()

add_test(NAME stress.load COMMAND qx_load --clients=4 --threads=4 --ids=4 --exchanges=20000 --timeout=50)
set_tests_properties(stress.load PROPERTIES LABELS stress TIMEOUT 90)

# Faults, each scenario its own test so that a failure names it.
foreach(scenario kill_server restart_server restart_first rebind_server cancel_thread kill_client
                 flood storm wake_handler fast_path_kills)
  add_test(NAME stress.faults.${scenario} COMMAND qx_faults --only=${scenario})
  set_tests_properties(stress.faults.${scenario} PROPERTIES LABELS stress TIMEOUT 90 SKIP_RETURN_CODE 77)
endforeach()

add_test(NAME stress.leaks COMMAND qx_leaks --open-cycles=10000 --register-cycles=1000)
set_tests_properties(stress.leaks PROPERTIES LABELS stress TIMEOUT 120)

add_test(NAME stress.e2e COMMAND qx_e2e)
set_tests_properties(stress.e2e PROPERTIES LABELS stress TIMEOUT 90)

# memcheck over the end-to-end run, server processes included; skipped
# (77) where valgrind is missing and in sanitizer builds.
add_test(NAME stress.valgrind COMMAND ${QX_TEST_LAUNCHER} ${QX_STRESS_DIR}/valgrind.sh $<TARGET_FILE:qx_e2e> --exchanges=50)
set_tests_properties(stress.valgrind PROPERTIES LABELS stress TIMEOUT 180 SKIP_RETURN_CODE 77)

if(QX_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz.cmake)
elseif(QX_BUILD_FUZZERS)
  message(WARNING "QX_BUILD_FUZZERS needs clang; no fuzzer is built with ${CMAKE_CXX_COMPILER_ID}")
endif()
