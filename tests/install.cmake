# SPDX-License-Identifier: MIT
# The library as a user gets it: staged with cmake --install into a
# temporary prefix, checked there, and used by a C and a C++ program built
# outside the tree through pkg-config and through find_package.  The
# consumers are built with this build's compilers and flags, so that a
# sanitizer build links them with the same runtime.
find_program(QX_BASH bash)
if(QX_BASH)
  add_test(NAME install.staged_consumers
    COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/install/run.sh
      --build-dir=${PROJECT_BINARY_DIR}
      --source-dir=${PROJECT_SOURCE_DIR}
      --config=$<CONFIG>
      --libdir=${CMAKE_INSTALL_LIBDIR}
      --cc=${CMAKE_C_COMPILER}
      --cxx=${CMAKE_CXX_COMPILER}
      "--c-flags=${QX_TEST_C_FLAGS}"
      "--cxx-flags=${QX_TEST_CXX_FLAGS}"
      "--link-flags=${QX_TEST_LINK_FLAGS}"
      "--generator=${CMAKE_GENERATOR}")
  set_tests_properties(install.staged_consumers PROPERTIES
    LABELS "install"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()

# The install as a user makes it, for the configured prefix and for /usr
# local's layout: qxhealthctl and the Python module start without ldconfig.
if(QX_BASH)
  add_test(NAME install.prefix_starts
    COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/install/prefix.sh ${PROJECT_BINARY_DIR} $<CONFIG>
      ${CMAKE_INSTALL_PREFIX} ${QX_SANITIZED} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install.prefix_starts PROPERTIES LABELS "install" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
