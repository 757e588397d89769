#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An unmodified program (tests/preload/stream_client.c, built with
# -D_FORTIFY_SOURCE=2 -O2) polls, selects and epolls the loopback sample
# driver through the preload shim, beside a pipe; it and the stock stty set
# the line with the termios calls.
# Usage: loop_streams.sh GROUP LOOP_DRIVER QXHEALTHCTL STREAM_CLIENT
GROUP=$1 LOOP=$2 CTL=$3 CLIENT=$4
# A sanitizer build's shim needs its runtime first in LD_PRELOAD (then the
# client, built with it, is run so), and cannot be preloaded into stock
# programs.  (ldd's whole output is taken first, as loop_shim.sh says.)
shim=$(dirname "$CTL")/../src/preload/libqxtvointrfc64-preload.so
runtimes=$(awk '/lib(asan|ubsan|tsan)\.so/ { print $3 }' <<<"$(ldd "$shim" 2>/dev/null)" | tr '\n' ':')
if [ -n "$runtimes" ]; then
    [ "$GROUP" = stty ] && { echo "skipped: a sanitizer build's shim cannot be preloaded into stty or python3"; exit 77; }
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:verify_asan_link_order=0"
fi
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

if [ "$GROUP" = stty ]; then
    # The stock stty: its tcgetattr and tcsetattr make their ioctls inside
    # the C library, and its TIOCGWINSZ is an ioctl of its own.
    command -v stty >/dev/null 2>&1 || skip "no stty"
    run() { timeout 30 "$CTL" exec -- "$@" >"$tmp/out" 2>&1; }
    run stty -F "$node"
    expect_status "stty -F" 0 $?
    expect_grep "stty -F" "$tmp/out" '^speed 38400 baud; line = 0;$'
    run stty -F "$node" raw -echo 9600 rows 40 cols 100
    expect_status "stty -F NODE raw -echo 9600 rows 40 cols 100" 0 $?
    run stty -F "$node" -a
    expect_status "stty -a" 0 $?
    expect_grep "stty -a: the speed and the window" "$tmp/out" '^speed 9600 baud; rows 40; columns 100; line = 0;$'
    expect_grep "stty -a: raw" "$tmp/out" ' -icanon '
    expect_grep "stty -a: no echo" "$tmp/out" ' -echo '
    expect_grep "the driver was set raw" "$LOOP_LOG" '^\[loop\] ioctl TCSETS.*\(raw\)$'
    run stty -F "$node" sane
    run stty -F "$node" size
    expect_grep "stty size" "$tmp/out" '^40 100$'
    if command -v python3 >/dev/null 2>&1; then
        cat >"$tmp/line_settings.py" <<'PY'
import os, sys, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR)
print("isatty", os.isatty(fd))
print("canonical", bool(termios.tcgetattr(fd)[3] & termios.ICANON))
tty.setraw(fd)
print("raw", not termios.tcgetattr(fd)[3] & termios.ICANON)
termios.tcflush(fd, termios.TCIOFLUSH)
termios.tcdrain(fd)
print("done")
PY
        run python3 "$tmp/line_settings.py" "$node"
        expect_status "python3's termios" 0 $?
        expect_grep "python3: isatty" "$tmp/out" '^isatty True$'
        expect_grep "python3: tcgetattr" "$tmp/out" '^canonical True$'
        expect_grep "python3: tty.setraw" "$tmp/out" '^raw True$'
        expect_grep "python3: tcflush, tcdrain" "$tmp/out" '^done$'
    fi
    stop_loop
    finish
fi

if [ -n "$runtimes" ]; then
    LD_PRELOAD="$runtimes$shim" timeout 60 "$CLIENT" "$GROUP" "$node" >"$tmp/out" 2>&1
else
    timeout 60 "$CTL" exec -- "$CLIENT" "$GROUP" "$node" >"$tmp/out" 2>&1
fi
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
