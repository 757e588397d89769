# SPDX-License-Identifier: MIT
# qxhealthctl record, replay and monitor (tests/record/run.sh), one group per test,
# each in a network namespace of its own; the recording's parser on its own
# (record_parse_test).
add_executable(record_parse_test ${CMAKE_CURRENT_SOURCE_DIR}/record_parse_test.cc
                                 ${PROJECT_SOURCE_DIR}/tools/recording.cc)
target_include_directories(record_parse_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_features(record_parse_test PRIVATE cxx_std_20)
target_link_libraries(record_parse_test PRIVATE qxtest_support qx_warnings qx_sanitize)
gtest_discover_tests(record_parse_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

find_program(QX_BASH bash)
if(QX_BASH AND TARGET qxhealthctl AND TARGET preload_driver AND TARGET zelhealth_rtc)
  foreach(group python file tap hostile hwclock docs monitor streams)
    add_test(NAME record.${group}
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/record/run.sh ${group}
              $<TARGET_FILE:qxhealthctl> $<TARGET_FILE:preload_driver> $<TARGET_FILE:zelhealth_rtc>)
    set_tests_properties(record.${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS record)
  endforeach()
endif()
