# SPDX-License-Identifier: MIT
#
# The static probes are in the built library, each under the provider
# qxtvointrfc with its arguments; skipped (77) where the build had no
# <sys/sdt.h> or the machine no readelf.
add_test(NAME probes.in_library
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/probes/check.sh $<TARGET_FILE:qxtvointrfc64> ${QX_PROBES_BUILT})
set_tests_properties(probes.in_library PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS probes)

# A configure after systemtap-sdt-dev was installed finds the header, even in
# a tree whose cache remembers that an earlier configure did not.
add_test(NAME probes.reconfigure
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/probes/reconfigure.sh ${PROJECT_SOURCE_DIR} ${CMAKE_CXX_COMPILER}
    ${CMAKE_GENERATOR})
set_tests_properties(probes.reconfigure PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS probes)
