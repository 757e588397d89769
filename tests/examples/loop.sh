#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The loopback sample driver through qxhealthctl, as examples/loop_demo.sh
# and docs/STREAMS.md show it: what is written comes back on read, poll says
# POLLIN while there is data, a read of the empty loop waits until a write
# from another process fills it, and nothing is left behind.
# Usage: loop.sh LOOP_DRIVER QXHEALTHCTL
LOOP=$1 CTL=$2
. "$(dirname "$0")/loop_lib.sh"
node=$NODE

"$CTL" poll "$node" >"$tmp/poll0" 2>&1
expect_status "poll of the empty loop" 0 $?
expect_grep "poll of the empty loop" "$tmp/poll0" '= 4 \(POLLOUT\)$'

"$CTL" write "$node" 68656c6c6f >"$tmp/write" 2>&1
expect_status "write" 0 $?
expect_grep "write" "$tmp/write" '^qxWriteRequest\([0-9]+, 5 bytes\) = 5$'

"$CTL" poll "$node" >"$tmp/poll1" 2>&1
expect_grep "poll with data" "$tmp/poll1" '= 5 \(POLLIN\|POLLOUT\)$'

"$CTL" read "$node" 3 >"$tmp/read1" 2>&1
expect_status "read" 0 $?
expect_grep "read" "$tmp/read1" '^qxReadRequest\([0-9]+, 3 bytes\) = 3$'
expect_grep "read's bytes" "$tmp/read1" '68 65 6c'
"$CTL" read "$node" >"$tmp/read2" 2>&1
expect_grep "the rest" "$tmp/read2" '= 2$'
expect_grep "the rest's bytes" "$tmp/read2" '6c 6f'

# A read of the empty loop waits for a write from another process.
"$CTL" read "$node" >"$tmp/read3" 2>&1 &
reader=$!
sleep 0.3
kill -0 "$reader" 2>/dev/null || fail "a read of the empty loop returned: $(cat "$tmp/read3")"
"$CTL" write "$node" 21 >/dev/null 2>&1
for _ in $(seq 250); do kill -0 "$reader" 2>/dev/null || break; sleep 0.02; done
if kill -0 "$reader" 2>/dev/null; then
    fail "the waiting read was not woken by the write"
    kill "$reader"
fi
wait "$reader"
expect_status "the waiting read" 0 $?
expect_grep "the waiting read" "$tmp/read3" '= 1$'

stop_loop
finish
