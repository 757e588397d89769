# SPDX-License-Identifier: MIT
#
# The static probes are in the built library, each under the provider
# qxtvointrfc with its arguments; skipped (77) where the build had no
# <sys/sdt.h> or the machine no readelf.
add_test(NAME probes.in_library
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/probes/check.sh $<TARGET_FILE:qxtvointrfc64> ${QX_PROBES_BUILT})
set_tests_properties(probes.in_library PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS probes)
