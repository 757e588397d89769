# SPDX-License-Identifier: MIT
# The preload shim (src/preload): its rules and its agreement with the
# library's wire format as unit tests, and unmodified programs (a C program
# that uses only the C library, Python) run under it against a test driver,
# one group of checks per test.  As root each run has a network namespace
# of its own; without root they take the symbolic-link road or skip (77).
add_executable(preload_rules_test
  ${CMAKE_CURRENT_SOURCE_DIR}/preload/rules_test.cc
  ${PROJECT_SOURCE_DIR}/src/preload/rules.c)
target_include_directories(preload_rules_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_features(preload_rules_test PRIVATE cxx_std_20 c_std_11)
target_link_libraries(preload_rules_test PRIVATE qxtest_support qxcore qx_warnings qx_sanitize)
gtest_discover_tests(preload_rules_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

add_executable(preload_driver ${CMAKE_CURRENT_SOURCE_DIR}/preload/driver.c)
target_compile_features(preload_driver PRIVATE c_std_11)
target_link_libraries(preload_driver PRIVATE qxtvointrfc64 qx_warnings qx_sanitize)
# The client knows nothing of the library: no header, no link.
add_executable(preload_client ${CMAKE_CURRENT_SOURCE_DIR}/preload/client.c)
target_compile_features(preload_client PRIVATE c_std_11)
target_link_libraries(preload_client PRIVATE Threads::Threads qx_warnings qx_sanitize)

# A program of reads, polls and epoll on a stream device, built as
# distributions build programs: fortified (read and poll become __read_chk
# and __poll_chk).
add_executable(preload_stream_client ${CMAKE_CURRENT_SOURCE_DIR}/preload/stream_client.c)
target_compile_features(preload_stream_client PRIVATE c_std_11)
target_compile_options(preload_stream_client PRIVATE -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
target_link_libraries(preload_stream_client PRIVATE qx_warnings qx_sanitize)
find_program(QX_BASH bash)
if(QX_BASH AND TARGET zelhealth_loop AND TARGET qxhealthctl)
  foreach(group epoll wake idle fortify termios stty)
    add_test(NAME preload.streams_${group}
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/examples/loop_streams.sh ${group}
              $<TARGET_FILE:zelhealth_loop> $<TARGET_FILE:qxhealthctl> $<TARGET_FILE:preload_stream_client>)
    set_tests_properties(preload.streams_${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS preload)
  endforeach()
endif()

# Somebody else's recvfrom, for the run with it ahead of the shim.
add_library(preload_ahead MODULE ${CMAKE_CURRENT_SOURCE_DIR}/preload/ahead.c)
target_link_libraries(preload_ahead PRIVATE qx_warnings)

# A library of an older build, without the shim's entry points and without
# version nodes, and a client linked against it (unversioned references).
add_library(preload_old_library SHARED ${CMAKE_CURRENT_SOURCE_DIR}/preload/old_library.c)
target_include_directories(preload_old_library PUBLIC ${PROJECT_SOURCE_DIR}/include)
set_target_properties(preload_old_library PROPERTIES
  OUTPUT_NAME qxtvointrfc64 SOVERSION 3
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/old-library)
target_link_libraries(preload_old_library PRIVATE qx_warnings)
add_executable(preload_old_caller ${CMAKE_CURRENT_SOURCE_DIR}/preload/old_caller.c)
target_link_libraries(preload_old_caller PRIVATE preload_old_library qx_warnings)

# qxhealthctl's exec command, built from the tool's own source.
add_executable(preload_exec ${CMAKE_CURRENT_SOURCE_DIR}/preload/exec_main.cc
                            ${PROJECT_SOURCE_DIR}/tools/exec.cc)
target_include_directories(preload_exec PRIVATE ${PROJECT_SOURCE_DIR}/tools)
target_compile_features(preload_exec PRIVATE cxx_std_20)
target_link_libraries(preload_exec PRIVATE qx_warnings qx_sanitize)
target_compile_definitions(preload_exec PRIVATE
  QX_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}" QX_INSTALL_FULL_LIBDIR="${CMAKE_INSTALL_FULL_LIBDIR}")

find_program(QX_BASH bash)
if(QX_BASH)
  set(QX_PRELOAD_GROUPS payload range range-renamed ahead old-library keep keep-datagrams legacy unrouted refused dup threads fork fork-busy exec entries cancel bad gone python tool)
  foreach(group ${QX_PRELOAD_GROUPS})
    add_test(NAME preload.${group}
      COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/preload/run.sh ${group}
              $<TARGET_FILE:qxtvointrfc64-preload> $<TARGET_FILE:preload_driver>
              $<TARGET_FILE:preload_client> $<TARGET_FILE:preload_exec>)
    add_test(NAME preload.${group}_link
      COMMAND ${CMAKE_COMMAND} -E env QX_TEST_ROAD=link
              ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/preload/run.sh ${group}
              $<TARGET_FILE:qxtvointrfc64-preload> $<TARGET_FILE:preload_driver>
              $<TARGET_FILE:preload_client> $<TARGET_FILE:preload_exec>)
    set_tests_properties(preload.${group} preload.${group}_link PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS preload
      ENVIRONMENT "QX_PRELOAD_AHEAD=$<TARGET_FILE:preload_ahead>;QX_PRELOAD_OLD_LIBRARY=$<TARGET_FILE_DIR:preload_old_library>;QX_PRELOAD_OLD_CALLER=$<TARGET_FILE:preload_old_caller>;QX_PRELOAD_LIBRARY=$<TARGET_FILE_DIR:qxtvointrfc64>")
  endforeach()
endif()
# A program of the library's own under the shim.
if(QX_BASH AND TARGET qxhealthctl)
  add_test(NAME preload.library_caller
    COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/preload/run.sh ctl
            $<TARGET_FILE:qxtvointrfc64-preload> $<TARGET_FILE:preload_driver>
            $<TARGET_FILE:preload_client> $<TARGET_FILE:qxhealthctl>)
  set_tests_properties(preload.library_caller PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS preload)
endif()
# The installed shim: its place, its exports, and the payload checks.
if(QX_BASH)
  add_test(NAME preload.installed
    COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/preload/installed.sh ${CMAKE_BINARY_DIR}
            $<TARGET_FILE:preload_driver> $<TARGET_FILE:preload_client>)
  set_tests_properties(preload.installed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS "preload;install")
endif()
# The stock hwclock on the sample clock driver, through the shim.
if(QX_BASH AND TARGET zelhealth_rtc AND TARGET qxhealthctl)
  foreach(mode node link unprivileged)
    add_test(NAME preload.hwclock_${mode}
      COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/preload/hwclock.sh ${mode}
              ${PROJECT_SOURCE_DIR}/examples/rtc_demo.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(preload.hwclock_${mode} PROPERTIES
      SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS "preload;examples")
  endforeach()
endif()
