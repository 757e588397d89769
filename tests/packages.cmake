# SPDX-License-Identifier: MIT
#
# The Debian packages of this build (cmake/packaging.cmake), made with CPack,
# put into a fresh root and used there by the consumers of tests/install.
# CI makes and checks them from a Release build for /usr as well.
find_program(QX_BASH bash)
if(QX_BASH)
  add_test(NAME packages.deb
    COMMAND ${QX_TEST_LAUNCHER} ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/packages/run.sh
      --build-dir=${PROJECT_BINARY_DIR}
      --source-dir=${PROJECT_SOURCE_DIR}
      --cc=${CMAKE_C_COMPILER}
      --cxx=${CMAKE_CXX_COMPILER}
      "--c-flags=${QX_TEST_C_FLAGS}"
      "--generator=${CMAKE_GENERATOR}")
  set_tests_properties(packages.deb PROPERTIES LABELS "install" SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
