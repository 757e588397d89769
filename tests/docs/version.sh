#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# version.sh SOURCE_DIR LIBRARY_FILE PC_FILE CONFIG_VERSION_FILE QXHEALTHCTL
#
# One version everywhere: the header's QX_VERSION_* macros, the built
# library's file name and SONAME, the pkg-config file, the CMake package's
# version file, `qxhealthctl --version`, the Python binding's VERSION and the
# newest release in CHANGELOG.md.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: version.sh SOURCE_DIR LIBRARY_FILE PC_FILE CONFIG_VERSION_FILE QXHEALTHCTL" >&2; exit 2; }
src=$1 lib=$2 pc=$3 cfgversion=$4 ctl=$5

failures=0
check() { # what expected got
    if [ "$2" = "$3" ]; then echo "ok: $1 $3"; else echo "FAIL: $1 is '$3', the header says '$2'"; failures=$((failures + 1)); fi
}

part() { sed -n "s/^#define QX_VERSION_$1 \\([0-9][0-9]*\\)\$/\\1/p" "$src/include/qxtvointrfc.h"; }
major=$(part MAJOR) minor=$(part MINOR) patch=$(part PATCH)
[ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] ||
    { echo "FAIL: the header lacks one of QX_VERSION_MAJOR, _MINOR, _PATCH"; exit 1; }
version=$major.$minor.$patch
echo "header: $version"

check "library file" "libqxtvointrfc64.so.$version" "$(basename "$lib")"
check "SONAME" "libqxtvointrfc64.so.$major" \
    "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')"
check "pkg-config Version" "$version" "$(sed -n 's/^Version: *//p' "$pc")"
check "CMake package version" "$version" \
    "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$cfgversion")"
check "qxhealthctl --version" "qxhealthctl $version" "$("$ctl" --version)"
check "Python binding's VERSION" "$version" \
    "$(sed -n 's/^VERSION = (\([0-9]*\), \([0-9]*\), \([0-9]*\)).*/\1.\2.\3/p' "$src/python/qxtvointrfc.py")"
check "newest CHANGELOG.md release" "$version" \
    "$(sed -n 's/^## \([0-9][0-9.]*\).*/\1/p' "$src/CHANGELOG.md" | head -n1)"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
