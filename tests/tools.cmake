# SPDX-License-Identifier: MIT
#
# The scripts of tools/ that a fresh machine meets first: the installer that
# tools/test.sh, the demo and CI share.
if(QX_BASH)
  add_test(NAME tools.apt_install COMMAND ${QX_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/tools/apt_install.sh)
  set_tests_properties(tools.apt_install PROPERTIES LABELS "tools" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
