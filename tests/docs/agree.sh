#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# agree.sh SOURCE_DIR: the documentation says what the code does, where a
# script can tell.  qxtvointrfc(3)'s ENVIRONMENT names every variable the
# library reads and its FILES every file under /proc (the preload shim has
# its own page, docs/PRELOAD.md); the header names the variables too;
# docs/TRACING.md explains every message type the library sends or takes;
# docs/DEMO.md shows the node's mode that the sample driver gives it.
set -euo pipefail
src=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
man="$src/man/qxtvointrfc.3.scd.in" header="$src/include/qxtvointrfc.h"
section() { awk -v name="$1" '/^# / { inside = ($0 == "# " name) ; next } inside' "$man"; }
library_sources() { find "$src/src" -path "$src/src/preload" -prune -o \( -name '*.cc' -o -name '*.h' \) -print; }

# Variables: getenv("NAME").
vars=$(library_sources | xargs grep -ho 'getenv("[A-Za-z_0-9]*")' | sed 's/getenv("\(.*\)")/\1/' | sort -u)
[ -n "$vars" ] || fail "found no getenv in the library's sources"
for v in $vars; do
    section ENVIRONMENT | grep -q "\*$v\*" && pass "qxtvointrfc(3) ENVIRONMENT names $v" ||
        fail "qxtvointrfc(3) has no ENVIRONMENT entry for $v, which the library reads"
    grep -q "$v" "$header" && pass "the header names $v" || fail "the header does not name $v"
done
if section DIAGNOSTICS | grep -qi "reads no file\|no environment variable"; then
    fail "qxtvointrfc(3) still says that the library reads no file or environment variable"
fi

# Files: "/proc/..." literals, %d as PID (or N for a descriptor), and the
# cgroup files the quota is read from.
files=$(library_sources | xargs grep -ho '"/proc/[^"]*"' | tr -d '"' |
    sed -e 's|/fd/%d$|/fd/N|' -e 's|%d|PID|' -e 's|/$||' | sort -u)
files+=" $(library_sources | xargs grep -ho '"cpu\.[a-z_]*"' | tr -d '"' | sort -u)"
for f in $files; do
    section FILES | grep -qF -- "$f" && pass "qxtvointrfc(3) FILES names $f" ||
        fail "qxtvointrfc(3) FILES does not name $f, which the library reads"
done

# Message types: every MSG_ constant but the reply, by number, in TRACING.md.
types=$(grep -rhoE 'constexpr std::int32_t MSG_[A-Z_]+ = [0-9]+' "$src/src" | grep -v MSG_REPLY | awk '{print $NF}' | sort -un)
for t in $types; do
    grep -qE "(^|[^0-9])$t[ ,]" "$src/docs/TRACING.md" && pass "docs/TRACING.md explains message type $t" ||
        fail "docs/TRACING.md does not explain message type $t"
done

# The demo's node mode.
mode=$(sed -n 's/^ *long mode = \(0[0-7]*\);.*/\1/p' "$src/examples/zelhealth_driver.c")
shown=$(sed -n 's/.*\[driver\] node .* made: char 255:[0-9]*, mode \(0[0-7]*\).*/\1/p' "$src/docs/DEMO.md" | sort -u)
[ -n "$mode" ] && [ "$shown" = "$mode" ] && pass "docs/DEMO.md shows the driver's mode $mode" ||
    fail "docs/DEMO.md shows mode '${shown:-none}', the sample driver makes ${mode:-?}"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
