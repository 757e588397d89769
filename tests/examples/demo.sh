#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo on the programs of this build, twice in a row: both runs exit 0,
# print every step, and leave no folder, node, endpoint or process behind.
# Usage: demo.sh DEMO-SCRIPT BUILD-DIR
demo=$1 build=$2
DRIVER=$build/examples/zelhealth_driver CTL=$build/tools/qxhealthctl
. "$(dirname "$0")/lib.sh"

mkdir "$tmp/t"
for run in 1 2; do
    out=$tmp/demo$run.out
    TMPDIR=$tmp/t QX_BUILD_DIR=$build bash "$demo" >"$out" 2>&1
    status=$?
    if [ "$status" -ne 0 ] && grep -q 'found no interface id that is free' "$out"; then
        skip "no free interface id"
    fi
    expect_status "demo run $run" 0 "$status"
    cat "$out"
    for line in '\[driver\] interface [0-9]+ registered' '\[driver\] ready: serving id' \
        '\[client\] qxOpenRequest\(.*\) = [0-9]+ \(the interface id\)' '\[client\] ioctl CHECKSUM' \
        '\[client\] qxCloseRequest\([0-9]+\) = 0 \(ok\)' '\[client\] done: every step answered as expected' \
        '^server +[0-9]+ ' 'id [0-9]+: served' '^output, 32 bytes:' '\[driver\] interface [0-9]+ unregistered' \
        'left behind: nothing' 'demo finished: every step went as expected'; do
        expect_grep "demo run $run" "$out" "$line"
    done
    pid=$(sed -n 's/^\[driver\] interface [0-9]* registered: .*, pid \([0-9]*\)$/\1/p' "$out")
    id=$(sed -n 's/^\[driver\] interface \([0-9]*\) registered.*/\1/p' "$out")
    [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null || fail "demo run $run: driver process [$pid] left running"
    [ -n "$id" ] && ! served_by "$id" "$pid" || fail "demo run $run: id [$id] still served by the demo's driver"
    [ -z "$(ls -A "$tmp/t")" ] || fail "demo run $run left $(ls -A "$tmp/t") in its temporary folder"
done
finish
