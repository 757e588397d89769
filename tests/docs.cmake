# SPDX-License-Identifier: MIT
#
# The documentation as a reader meets it: every C code block of README.md
# built against a staged install, then run (root: the server makes a node).
# The blocks are built with this build's compiler and flags, so that a
# sanitizer build links them with the same runtime.
find_program(QX_BASH bash)
if(QX_BASH)
  foreach(step build run)
    set(extra)
    if(step STREQUAL "run")
      set(extra --run)
    endif()
    add_test(NAME docs.readme_blocks_${step}
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/readme.sh
        --build-dir=${PROJECT_BINARY_DIR}
        --source-dir=${PROJECT_SOURCE_DIR}
        --config=$<CONFIG>
        --cc=${CMAKE_C_COMPILER}
        "--c-flags=${QX_TEST_C_FLAGS}"
        "--link-flags=${QX_TEST_LINK_FLAGS}"
        ${extra})
    set_tests_properties(docs.readme_blocks_${step} PROPERTIES
      LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 180)
  endforeach()
  # The run as where unshare -m is refused: the node paths in a folder of
  # the run's own.
  add_test(NAME docs.readme_blocks_run_private_folder
    COMMAND ${QX_TEST_LAUNCHER} ${CMAKE_COMMAND} -E env QX_DOCS_NO_MOUNT_NS=1
      ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/readme.sh
      --build-dir=${PROJECT_BINARY_DIR}
      --source-dir=${PROJECT_SOURCE_DIR}
      --config=$<CONFIG>
      --cc=${CMAKE_C_COMPILER}
      "--c-flags=${QX_TEST_C_FLAGS}"
      "--link-flags=${QX_TEST_LINK_FLAGS}"
      --run)
  set_tests_properties(docs.readme_blocks_run_private_folder PROPERTIES
    LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 180)
  # docs/PYTHON.md: its driver makes its node, its client runs as nobody.
  add_test(NAME docs.python_blocks
    COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/python.sh
      --build-dir=${PROJECT_BINARY_DIR}
      --source-dir=${PROJECT_SOURCE_DIR}
      --config=$<CONFIG>
      "--link-flags=${QX_TEST_LINK_FLAGS}")
  set_tests_properties(docs.python_blocks PROPERTIES LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

# The licence: LICENSE, and an SPDX line in every source file.
if(QX_BASH)
  add_test(NAME docs.spdx COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/spdx.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.spdx PROPERTIES LABELS "docs")
endif()

# One version in the header, the library, pkg-config, the CMake package, the
# tool and the change log.
if(QX_BASH AND TARGET qxhealthctl)
  add_test(NAME docs.version
    COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/version.sh ${PROJECT_SOURCE_DIR}
      $<TARGET_FILE:qxtvointrfc64> ${PROJECT_BINARY_DIR}/qxtvointrfc64.pc
      ${PROJECT_BINARY_DIR}/qxtvointrfc64ConfigVersion.cmake $<TARGET_FILE:qxhealthctl>)
  set_tests_properties(docs.version PROPERTIES LABELS "docs")
endif()

# The manual pages render without warnings, and installed, every call has one.
if(QX_BASH)
  add_test(NAME docs.man
    COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/man.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} $<CONFIG>)
  set_tests_properties(docs.man PROPERTIES LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

# docs/DEPLOY.md: the systemd files it shows, its privilege drop, and (root)
# the road it describes.
if(QX_BASH AND TARGET zelhealth_driver AND TARGET zelhealth_client)
  foreach(step files run)
    set(extra)
    if(step STREQUAL "run")
      set(extra --run)
    endif()
    add_test(NAME docs.deploy_${step}
      COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/deploy.sh
        --build-dir=${PROJECT_BINARY_DIR}
        --source-dir=${PROJECT_SOURCE_DIR}
        --config=$<CONFIG>
        --cc=${CMAKE_C_COMPILER}
        "--c-flags=${QX_TEST_C_FLAGS}"
        "--link-flags=${QX_TEST_LINK_FLAGS}"
        --driver=$<TARGET_FILE:zelhealth_driver>
        --client=$<TARGET_FILE:zelhealth_client>
        ${extra})
    set_tests_properties(docs.deploy_${step} PROPERTIES
      LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 180)
  endforeach()
endif()

# The manual page, the header and the docs agree with the code where a
# script can tell: the variables and files the library reads, the message
# types in the tracing guide, the demo's node mode.
if(QX_BASH)
  add_test(NAME docs.agree COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/agree.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.agree PROPERTIES LABELS "docs")
endif()

# docs/DEMO.md's pieces run by hand, as a reader pastes them (root).
if(QX_BASH AND TARGET zelhealth_driver AND TARGET zelhealth_client AND TARGET qxhealthctl)
  add_test(NAME docs.demo_by_hand
    COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/docs/demo_by_hand.sh
      ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.demo_by_hand PROPERTIES LABELS "docs" SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
