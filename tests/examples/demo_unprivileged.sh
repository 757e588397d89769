#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo as a user who may not make device nodes (nobody, run from root):
# it says so plainly and takes the road through a symbolic link.
# Usage: demo_unprivileged.sh DEMO-SCRIPT BUILD-DIR
demo=$1 build=$2
DRIVER=$build/examples/zelhealth_driver CTL=$build/tools/qxhealthctl
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to become an unprivileged user (examples.demo covers this user)"
command -v setpriv >/dev/null || skip "setpriv is not installed"
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${as_nobody[@]}" test -x "$DRIVER" -a -r "$demo" 2>/dev/null ||
    skip "user 65534 cannot reach the build in $build"

mkdir -m 1777 "$tmp/t"
out=$tmp/demo.out
"${as_nobody[@]}" env TMPDIR="$tmp/t" QX_BUILD_DIR="$build" bash "$demo" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -ne 0 ] && grep -q 'found no interface id that is free' "$out"; then
    skip "no free interface id"
fi
expect_status "demo as nobody" 0 "$status"
expect_grep "plain word" "$out" '^==> this user \(.*\) cannot make device nodes \(mknod: Operation not permitted\)$'
expect_grep "the link" "$out" 'link .*/zelhealth-[a-z]+ -> /dev/[a-z]+ \(char [0-9]+:[0-9]+, so clients reach interface id [0-9]+\)'
expect_grep "client" "$out" '\[client\] done: every step answered as expected'
expect_grep "end" "$out" 'demo finished: every step went as expected'
[ -z "$(ls -A "$tmp/t")" ] || fail "the demo left $(ls -A "$tmp/t") behind"
finish
