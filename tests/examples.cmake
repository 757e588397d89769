# SPDX-License-Identifier: MIT
# The sample driver, its client, the tool and the demo, run as separate
# processes the way a user runs them.  They serve a node, so they need root
# (or the symbolic-link road) and skip with status 77 otherwise.
if(TARGET zelhealth_driver AND TARGET zelhealth_client AND TARGET qxhealthctl)
  find_program(QX_BASH bash)
  if(QX_BASH)
    set(QX_EXAMPLE_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/examples)
    set(QX_EXAMPLE_PROGRAMS
      $<TARGET_FILE:zelhealth_driver> $<TARGET_FILE:zelhealth_client> $<TARGET_FILE:qxhealthctl>)

    add_test(NAME examples.driver_client
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/driver_client.sh ${QX_EXAMPLE_PROGRAMS})
    add_test(NAME examples.driver_client_link
      COMMAND ${QX_TEST_LAUNCHER} ${CMAKE_COMMAND} -E env QX_TEST_ROAD=link
              ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/driver_client.sh ${QX_EXAMPLE_PROGRAMS})
    add_test(NAME examples.driver_notify
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/notify.sh ${QX_EXAMPLE_PROGRAMS})
    add_test(NAME examples.qxhealthctl
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/qxhealthctl.sh ${QX_EXAMPLE_PROGRAMS})
    # Endpoints held by processes with hostile names, and by user nobody.
    add_test(NAME examples.qxhealthctl_holders
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/qxhealthctl_holders.sh ${QX_EXAMPLE_PROGRAMS})
    # The demo as the README gives it, on the programs of this build, twice
    # in a row; once more forced through the link, and once as an
    # unprivileged user.
    add_test(NAME examples.demo
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/demo.sh ${PROJECT_SOURCE_DIR}/examples/demo.sh ${CMAKE_BINARY_DIR})
    add_test(NAME examples.demo_link
      COMMAND ${QX_TEST_LAUNCHER} ${CMAKE_COMMAND} -E env QX_DEMO_ROAD=link
              ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/demo.sh ${PROJECT_SOURCE_DIR}/examples/demo.sh ${CMAKE_BINARY_DIR})
    add_test(NAME examples.demo_unprivileged
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/demo_unprivileged.sh ${PROJECT_SOURCE_DIR}/examples/demo.sh
              ${CMAKE_BINARY_DIR})
    if(TARGET zelhealth_loop)
      add_test(NAME examples.loop
        COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/loop.sh $<TARGET_FILE:zelhealth_loop>
                $<TARGET_FILE:qxhealthctl>)
      add_test(NAME examples.loop_shim
        COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${QX_EXAMPLE_SCRIPTS}/loop_shim.sh $<TARGET_FILE:zelhealth_loop>
                $<TARGET_FILE:qxhealthctl>)
      set_tests_properties(examples.loop examples.loop_shim PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS examples)
    endif()
    set_tests_properties(examples.driver_client examples.driver_client_link examples.driver_notify
      examples.qxhealthctl examples.qxhealthctl_holders
      examples.demo examples.demo_link examples.demo_unprivileged
      PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS examples)
  endif()
endif()
