#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# reconfigure.sh SOURCE_DIR CXX GENERATOR: a build tree configured before
# <sys/sdt.h> was installed keeps no "not found" that outlives the install.
# The tree is configured with the answer of such a first configure already in
# its cache (QX_HAVE_SDT empty), as the demo leaves it on a fresh machine
# before tools/test.sh installs systemtap-sdt-dev; the configure must find
# the header and build the probes.  Skipped (77) where the compiler finds no
# <sys/sdt.h> at all.
set -euo pipefail
source_dir=$1 cxx=$2 generator=$3
if ! printf '#include <sys/sdt.h>\n' | "$cxx" -fsyntax-only -x c++ - 2>/dev/null; then
    echo "skipped: $cxx finds no <sys/sdt.h> (systemtap-sdt-dev)"
    exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
configure() {
    cmake -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
        -DQX_BUILD_TESTS=OFF -DQX_BUILD_EXAMPLES=OFF -DQX_BUILD_TOOLS=OFF -DQX_BUILD_MANPAGES=OFF \
        -DQX_BUILD_PYTHON=OFF "$@" 2>&1
}
failures=0
# The cache of a configure that did not find the header, and a later one.
for round in "stale:-DQX_HAVE_SDT=" "again:"; do
    name=${round%%:*} arg=${round#*:}
    out="$(configure ${arg:+"$arg"})" || { echo "$out"; echo "FAIL: configure ($name)"; exit 1; }
    if grep -q "Static probes: built" <<<"$out"; then
        echo "ok: probes built when configured $name"
    else
        echo "$out" | grep -i probe || true
        echo "FAIL: probes not built when configured $name, though <sys/sdt.h> is there"
        failures=$((failures + 1))
    fi
done
flags="$(grep -h -o -- '-DQX_HAVE_SDT' "$work/build/build.ninja" "$work/build/CMakeFiles/qxcore.dir/flags.make" 2>/dev/null | head -n1 || true)"
[ -n "$flags" ] && echo "ok: the library's objects are compiled with QX_HAVE_SDT" ||
    { echo "FAIL: the library's objects are not compiled with QX_HAVE_SDT"; failures=$((failures + 1)); }
[ $failures -eq 0 ]
