#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An unmodified program (tests/preload/stream_client.c, built with
# -D_FORTIFY_SOURCE=2 -O2) polls, selects and epolls the loopback sample
# driver through the preload shim, beside a pipe.
# Usage: loop_streams.sh GROUP LOOP_DRIVER QXHEALTHCTL STREAM_CLIENT
GROUP=$1 LOOP=$2 CTL=$3 CLIENT=$4
. "$(dirname "$0")/loop_lib.sh"
node=$NODE

case $GROUP in
fortify)
    # The build made the fortified calls, or this group tests nothing.  g++'s
    # build does; clang with some C libraries' headers calls the plain ones.
    calls=$(nm -D "$CLIENT" 2>/dev/null)
    grep -Eq '__(read|poll|ppoll)_chk' <<<"$calls" ||
        skip "this compiler made no fortified read or poll calls in the client"
    for call in __read_chk __poll_chk __ppoll_chk; do
        grep -q "$call" <<<"$calls" || fail "the client does not call $call"
    done
    ;;
esac

timeout 60 "$CTL" exec -- "$CLIENT" "$GROUP" "$node" >"$tmp/out" 2>&1
expect_status "the $GROUP group" 0 $?
expect_grep "the $GROUP group" "$tmp/out" "^ok $GROUP\$"

if [ "$GROUP" = idle ]; then
    # A wait of a second beside a pipe, with nothing ready, asks the driver
    # once, once more when the wait begins, and again only at the long
    # interval that covers a lost notification: not in slices.
    # (The group's only polls are those of the wait.)
    polls=$(grep -c '^\[loop\] poll ' "$LOOP_LOG")
    [ "$polls" -le 12 ] || fail "the driver was asked $polls times during a one-second wait"
    [ "$polls" -ge 2 ] || fail "the driver was asked $polls times: the wait asked nothing"
fi
stop_loop
finish
