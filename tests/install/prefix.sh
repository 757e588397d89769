#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# prefix.sh BUILD_DIR CONFIG INSTALL_PREFIX SANITIZED SOURCE_DIR: the install as a user
# makes it (cmake --install, staged with DESTDIR) starts without ldconfig or
# LD_LIBRARY_PATH: qxhealthctl finds the library through its RUNPATH when
# the prefix's library folder is not the system's, and the Python module
# lands in a folder that the system's python3 searches for that prefix (for
# /usr/local: /usr/local/lib/python3.X/dist-packages on Debian) and loads
# the library installed beside it; docs/PRELOAD.md names the preload shim's
# path for /usr and /usr/local as they install it.  INSTALL_PREFIX is the
# configured one.
set -euo pipefail
build=$1 config=$2 prefix=$3 sanitized=$4 source=$5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
command -v readelf >/dev/null || { echo "SKIP: no readelf (binutils)"; exit 77; }
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
args=(--install "$build" --prefix "$prefix")
[ -n "$config" ] && args+=(--config "$config")
DESTDIR="$stage" cmake "${args[@]}" >"$stage.log" 2>&1 || { cat "$stage.log"; rm -f "$stage.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$stage.log"
root="$stage$prefix"

# qxhealthctl, with nothing in the environment to find the library by.
ctl="$root/bin/qxhealthctl"
if [ -x "$ctl" ]; then
    runpath="$(readelf -d "$ctl" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
    libdir="$(dirname "$(find "$root" -name 'libqxtvointrfc64.so.3' -print -quit)")"
    if [ "$prefix" = /usr ]; then
        [ -z "$runpath" ] && pass "qxhealthctl for /usr carries no RUNPATH" || fail "qxhealthctl for /usr has RUNPATH $runpath"
    else
        [ "${runpath#\$ORIGIN}" != "$runpath" ] && pass "qxhealthctl's RUNPATH is $runpath" ||
            fail "qxhealthctl has no RUNPATH relative to itself (${runpath:-none})"
        if [ "$sanitized" = ON ]; then
            echo "note: an instrumented build; qxhealthctl is not started here"
        elif out="$(env -u LD_LIBRARY_PATH -u LD_PRELOAD "$ctl" --version 2>&1)"; then
            pass "qxhealthctl starts without ldconfig: $out"
            found="$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$ctl" | awk '/libqxtvointrfc64/ {print $3}')"
            [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libqxtvointrfc64.so.3")" ] &&
                pass "it loads the installed library" || fail "it loads $found, not the one in $libdir"
        else
            fail "qxhealthctl does not start without ldconfig: $out"
        fi
    fi
else
    echo "note: qxhealthctl is not built"
fi

# The Python module.
module="$(find "$root" -name qxtvointrfc.py -print -quit)"
if [ -z "$module" ]; then
    echo "note: the Python binding is not installed (QX_BUILD_PYTHON=OFF)"
elif [ ! -x /usr/bin/python3 ]; then
    echo "note: no /usr/bin/python3 to ask where it looks"
else
    folder="$(dirname "${module#"$stage"}")"
    if /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$folder"; then
        pass "the module is in $folder, which python3 searches"
    else
        fail "the module is in $folder, which python3 does not search ($(/usr/bin/python3 -c 'import sys; print(sys.path)'))"
    fi
    if [ "$sanitized" = ON ]; then
        echo "note: an instrumented library; the module is not imported here"
    elif out="$(env -u QXTVOINTRFC_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$(dirname "$module")" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -c 'import os, qxtvointrfc as qx; print(os.path.realpath(qx._lib._name))' 2>&1)"; then
        [ "$out" = "$(readlink -f "$(find "$root" -name 'libqxtvointrfc64.so.3' -print -quit)")" ] &&
            pass "the module loads the library installed beside it" || fail "the module loads $out"
    else
        fail "the module does not load: $out"
    fi
fi
# The shim where docs/PRELOAD.md says it is.
shim="$(find "$root" -name 'libqxtvointrfc64-preload.so' -print -quit)"
if [ -n "$shim" ] && { [ "$prefix" = /usr ] || [ "$prefix" = /usr/local ]; }; then
    grep -qF "LD_PRELOAD=${shim#"$stage"} " "$source/docs/PRELOAD.md" &&
        pass "docs/PRELOAD.md names the shim's path ${shim#"$stage"}" ||
        fail "docs/PRELOAD.md does not name LD_PRELOAD=${shim#"$stage"}, where an install for $prefix puts it"
fi
[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
