#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# man.sh BUILD_DIR SOURCE_DIR [CONFIG] - the manual pages as a reader gets
# them: each built page renders with `man -l` without a warning from groff
# or man, the install puts qxtvointrfc(3), a page for every call of the
# header (a .so link to it) and qxhealthctl(1) where `man -M` finds them, and
# qxtvointrfc(3) describes every call.
# Exit 0: passed; 77: skipped (man, or the pages, are missing).
set -euo pipefail
build=$1 src=$2 config=${3:-}
command -v man >/dev/null || { echo "SKIP: man is not installed (man-db)"; exit 77; }
[ -f "$build/man/qxtvointrfc.3" ] ||
    { echo "SKIP: the manual pages were not built (scdoc was missing when the build was configured)"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
export MANWIDTH=80 LC_ALL=C.UTF-8 MANPAGER=cat PAGER=cat

tmp="$(mktemp -d "${TMPDIR:-/tmp}/qxman.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

render() { # label, then man's arguments
    local label=$1
    shift
    if ! man --warnings "$@" >"$tmp/out" 2>"$tmp/err"; then
        fail "$label: man failed: $(cat "$tmp/err")"
    elif [ -s "$tmp/err" ]; then
        fail "$label: warnings:"
        sed 's/^/    | /' "$tmp/err"
    elif ! grep -q '^NAME' "$tmp/out"; then
        fail "$label: rendered without a NAME section"
    else
        pass "$label renders without warnings ($(wc -l <"$tmp/out") lines)"
    fi
}

for page in qxtvointrfc.3 qxhealthctl.1; do
    render "man -l $page" -l "$build/man/$page"
done

# Every call that the header exports has its page, and the page describes it.
calls=$(sed -n 's/^QX_API int \([A-Za-z]*\)(.*/\1/p' "$src/include/qxtvointrfc.h")
[ -n "$calls" ] || { echo "FAIL: no QX_API call found in the header"; exit 1; }
man -l "$build/man/qxtvointrfc.3" >"$tmp/qxtvointrfc.txt" 2>/dev/null
for call in $calls; do
    n=$(grep -c "$call" "$tmp/qxtvointrfc.txt" || true)
    [ "$n" -ge 3 ] && pass "qxtvointrfc(3) names $call $n times" ||
        fail "qxtvointrfc(3) names $call only $n times (NAME, SYNOPSIS and its description at least)"
done

# Installed: man -M finds the pages by name.
install_args=(--install "$build" --prefix "$tmp/prefix")
[ -n "$config" ] && install_args+=(--config "$config")
cmake "${install_args[@]}" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; echo "FAIL: cmake --install"; exit 1; }
mandir="$(find "$tmp/prefix" -type d -name man -path '*share/man' -print -quit)"
[ -n "$mandir" ] || { echo "FAIL: no share/man in the install"; exit 1; }
for call in $calls; do
    render "man 3 $call (installed)" -M "$mandir" 3 "$call"
    grep -q "qxtvointrfc(3)" "$tmp/out" || fail "man 3 $call does not show qxtvointrfc(3)"
done
render "man 3 qxtvointrfc (installed)" -M "$mandir" 3 qxtvointrfc
render "man 1 qxhealthctl (installed)" -M "$mandir" 1 qxhealthctl

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all manual page checks passed"
