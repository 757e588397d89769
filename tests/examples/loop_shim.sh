#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stock programs read and write the loopback sample driver through the
# preload shim (qxhealthctl exec): the shell's redirection writes, dd and
# head read (head waits for the write of another process), and python3's
# poll waits on the routed descriptor beside a pipe and wakes for either;
# FIONBIO and fcntl's O_NONBLOCK make a read of the empty loop EAGAIN.
# Usage: loop_shim.sh LOOP_DRIVER QXHEALTHCTL
LOOP=$1 CTL=$2
# A sanitizer build's shim cannot be preloaded into stock programs that were
# not built with the sanitizer.
shim=$(dirname "$CTL")/../src/preload/libqxtvointrfc64-preload.so
# (ldd's whole output is taken first: with pipefail, a grep -q that stops
# at the first match may leave ldd killed by SIGPIPE, and the test would run.)
if grep -Eq 'lib(asan|tsan|ubsan)\.so' <<<"$(ldd "$shim" 2>/dev/null)"; then
    echo "skipped: a sanitizer build's shim cannot be preloaded into sh, dd, head or python3"
    exit 77
fi
. "$(dirname "$0")/loop_lib.sh"
node=$NODE

"$CTL" exec -- sh -c "printf hello > '$node'"
expect_status "the shell's write" 0 $?
got=$("$CTL" exec -- dd if="$node" bs=16 count=1 status=none)
[ "$got" = hello ] || fail "dd read '$got', wanted hello"

# head waits on the empty loop until another process writes.
"$CTL" exec -- head -c 3 "$node" >"$tmp/head" 2>&1 &
reader=$!
sleep 0.3
kill -0 "$reader" 2>/dev/null || fail "head of the empty loop returned: $(cat "$tmp/head")"
"$CTL" exec -- sh -c "printf abc > '$node'"
for _ in $(seq 250); do kill -0 "$reader" 2>/dev/null || break; sleep 0.02; done
if kill -0 "$reader" 2>/dev/null; then
    fail "head was not woken by the write"
    kill "$reader"
fi
wait "$reader"
[ "$(cat "$tmp/head")" = abc ] || fail "head read '$(cat "$tmp/head")', wanted abc"

if command -v python3 >/dev/null 2>&1; then
    cat >"$tmp/mixed.py" <<'PY'
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR)
r, w = os.pipe()
p = select.poll()
p.register(fd, select.POLLIN)
p.register(r, select.POLLIN)
print("empty", p.poll(100))
os.write(w, b"x")
print("pipe", [(f == r, e) for f, e in p.poll(1000)])
os.read(r, 1)
os.write(fd, b"abc")
print("routed", [(f == fd, e) for f, e in p.poll(1000)])
print("read", os.read(fd, 10))
print("select empty", select.select([fd, r], [], [], 0.1)[0])
os.write(w, b"y")
print("select pipe", [f == r for f in select.select([fd, r], [], [], 1.0)[0]])
os.read(r, 1)
os.write(fd, b"d")
print("select routed", [f == fd for f in select.select([fd, r], [fd], [], 1.0)[0]])
os.read(fd, 10)
os.set_blocking(fd, False)  # FIONBIO
try:
    os.read(fd, 10)
    print("no EAGAIN after FIONBIO")
except BlockingIOError:
    print("EAGAIN after FIONBIO")
os.set_blocking(fd, True)
flags = fcntl.fcntl(fd, fcntl.F_GETFL)
print("accmode", flags & os.O_ACCMODE == os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    os.read(fd, 10)
    print("no EAGAIN after F_SETFL")
except BlockingIOError:
    print("EAGAIN after F_SETFL")
os.close(fd)
PY
    timeout 30 "$CTL" exec -- python3 "$tmp/mixed.py" "$node" >"$tmp/mixed" 2>&1
    expect_status "python3's poll" 0 $?
    expect_grep "nothing ready" "$tmp/mixed" '^empty \[\]$'
    expect_grep "the pipe wakes the poll" "$tmp/mixed" '^pipe \[\(True, 1\)\]$'
    expect_grep "the routed descriptor wakes the poll" "$tmp/mixed" '^routed \[\(True, 1\)\]$'
    expect_grep "read" "$tmp/mixed" "^read b'abc'$"
    expect_grep "select: nothing ready" "$tmp/mixed" '^select empty \[\]$'
    expect_grep "select: the pipe" "$tmp/mixed" '^select pipe \[True\]$'
    expect_grep "select: the routed descriptor" "$tmp/mixed" '^select routed \[True\]$'
    expect_grep "FIONBIO" "$tmp/mixed" '^EAGAIN after FIONBIO$'
    expect_grep "F_GETFL" "$tmp/mixed" '^accmode True$'
    expect_grep "F_SETFL" "$tmp/mixed" '^EAGAIN after F_SETFL$'
fi

stop_loop
finish
