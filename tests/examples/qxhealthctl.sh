#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qxhealthctl against a live sample driver: list shows its server endpoint
# (and a client's while one holds the device open), ping tells a served id
# from an unserved one, ioctl prints the status and exactly the bytes the
# driver staged; failures and usage errors give exit 1 and 2.
# Usage: qxhealthctl.sh DRIVER CLIENT QXHEALTHCTL
DRIVER=$1 CTL=$3
. "$(dirname "$0")/lib.sh"

start_driver
echo "driver pid $DRIVER_PID serves id $ID at $NODE ($road)"
out=$tmp/ctl.out
err=$tmp/ctl.err

# list: the driver's server endpoint, held by its process, owned by this user.
me=$(id -u)
my_name=$(getent passwd "$me" | cut -d: -f1)
"$CTL" list >"$out" 2>"$err"
expect_status "list" 0 $?
cat "$out"
awk -v id="$ID" -v pid="$DRIVER_PID" -v uid="$me" -v user="${my_name:--}" \
    '$1 == "server" && $2 == id && $3 == pid && $4 == uid && $5 == user && $6 == "zelhealth_drive" &&
     $7 == "@qxhealths" id { found = 1 }
     END { exit !found }' "$out" || fail "list shows no server row for id $ID held by pid $DRIVER_PID of uid $me"
expect_grep "list heading" "$out" '^ROLE +ID +PID +UID +USER +PROCESS +ENDPOINT$'

# list while a client holds the device open: its client endpoint, named
# with its process id and the interface id.
mkfifo "$tmp/hold.in"
"$CTL" open "$NODE" wait <"$tmp/hold.in" >"$tmp/hold.out" 2>&1 &
holder=$!
exec 3>"$tmp/hold.in"
for _ in $(seq 250); do grep -q '^waiting' "$tmp/hold.out" && break; sleep 0.02; done
"$CTL" list >"$out" 2>"$err"
cat "$out"
awk -v id="$ID" -v pid="$holder" -v uid="$me" \
    '$1 == "client" && $2 == id && $3 == pid && $4 == uid && $6 == "qxhealthctl" && $7 ~ /^@qxhealthc-[0-9a-f]+-/ { found = 1 }
     END { exit !found }' "$out" || fail "list shows no client row for id $ID held by pid $holder"
echo >&3
exec 3>&-
wait "$holder"
expect_status "open ... wait" 0 $?
expect_grep "open ... wait" "$tmp/hold.out" "^qxCloseRequest\($ID\) = 0$"
"$CTL" list >"$out" 2>"$err"
! awk -v id="$ID" '$1 == "client" && $2 == id { found = 1 } END { exit !found }' "$out" ||
    fail "a client endpoint for id $ID is listed after its process ended"

# ping: served and unserved ids; nothing is sent to the server.
lines_before=$(wc -l <"$DRIVER_LOG")
"$CTL" ping "$ID" >"$out" 2>"$err"
expect_status "ping $ID" 0 $?
expect_grep "ping served" "$out" \
    "^id $ID: served \(@qxhealths$ID is bound by pid $DRIVER_PID, zelhealth_drive${my_name:+, user $my_name}, uid $me\)$"
[ "$(wc -l <"$DRIVER_LOG")" -eq "$lines_before" ] || fail "ping reached the driver"
if free=$(unserved_id); then
    "$CTL" ping "$free" >"$out" 2>"$err"
    expect_status "ping $free" 1 $?
    expect_grep "ping unserved" "$out" "^id $free: not served \(nothing is bound to @qxhealths$free\)$"
fi

# ioctl SET_SETTINGS with input bytes, then GET_SETTINGS: status 0, and the
# dump holds the bytes the driver staged, which are the ones set.
settings="10270000 08000000 f6ffffff 63746c2d 74657374 00000000 00000000 00000000"
want="10 27 00 00 08 00 00 00 f6 ff ff ff 63 74 6c 2d 74 65 73 74 00 00 00 00 00 00 00 00 00 00 00 00"
"$CTL" ioctl "$NODE" 0x40207a01 "$settings" >"$out" 2>"$err"
expect_status "ioctl SET_SETTINGS" 0 $?
expect_grep "ioctl SET_SETTINGS" "$out" "^qxIoctlRequest\($ID, 0x40207a01, 32 input bytes\) = 0$"
expect_grep "driver read the input" "$DRIVER_LOG" "read input, 32 bytes: $want$"

"$CTL" ioctl "$NODE" 0x80207a02 >"$out" 2>"$err"
expect_status "ioctl GET_SETTINGS" 0 $?
cat "$out"
expect_grep "open line" "$out" "^qxOpenRequest\(\"$NODE\", O_RDWR\) = $ID \(interface id\)$"
expect_grep "ioctl line" "$out" "^qxIoctlRequest\($ID, 0x80207a02, 0 input bytes\) = 0$"
expect_grep "output line" "$out" '^output, 32 bytes:$'
expect_grep "close line" "$out" "^qxCloseRequest\($ID\) = 0$"
got=$(dump_bytes "$out")
staged=$(grep 'staged output' "$DRIVER_LOG" | tail -n 1 | sed 's/.*, 32 bytes: //')
[ "$got" = "$want" ] || fail "GET_SETTINGS dumped [$got], wanted [$want]"
[ "$got" = "$staged" ] || fail "GET_SETTINGS dumped [$got], the driver staged [$staged]"
[ -s "$err" ] && fail "GET_SETTINGS wrote to stderr: $(cat "$err")"

# One invocation, several steps: WRITE_BUFFER "Hello", CHECKSUM over its 5
# bytes (in and out in one call), the first bytes of READ_BUFFER.
"$CTL" open "$NODE" ioctl 0x50007a03 48656c6c6f ioctl 0xc00c7a05 "00000000 05000000 00000000" \
    ioctl 0x90007a04 --out 8 close >"$out" 2>"$err"
expect_status "steps" 0 $?
cat "$out"
expect_grep "checksum call" "$out" "^qxIoctlRequest\($ID, 0xc00c7a05, 12 input bytes\) = 0$"
expect_grep "checksum output" "$out" '^  0000  00 00 00 00 05 00 00 00  82 89 d1 f7 +\|'
expect_grep "driver checksum" "$DRIVER_LOG" 'staged output for client address 0x[0-9a-f]+, 12 bytes: 00 00 00 00 05 00 00 00 82 89 d1 f7$'
expect_grep "read buffer" "$out" '^  0000  48 65 6c 6c 6f 00 00 00 +\|Hello\.\.\.\|$'
[ "$(grep -c '^qxCloseRequest' "$out")" -eq 1 ] || fail "the steps closed more than once"

# Failures: a status from the driver, a request the library refuses.
"$CTL" ioctl "$NODE" 0x7a63 >"$out" 2>"$err"
expect_status "unknown command" 1 $?
expect_grep "unknown command" "$out" "^qxIoctlRequest\($ID, 0x00007a63, 0 input bytes\) = -25$"
expect_grep "unknown command" "$err" 'the server answered with status -25 \(Inappropriate ioctl for device\)$'
"$CTL" ioctl "$NODE" 0x50007a03 "$(printf '00%.0s' $(seq 4097))" >"$out" 2>"$err"
expect_status "4097 input bytes" 1 $?
expect_grep "4097 input bytes" "$out" "^qxIoctlRequest\($ID, 0x50007a03, 4097 input bytes\) = -1$"
expect_grep "4097 input bytes" "$err" 'qxIoctlRequest failed: Invalid argument$'

# Usage errors: exit 2, a word on stderr, nothing on stdout.
for args in "" "frob" "ping" "ping x" "ping -1" "ping 0x10" "ping 2147483648" "list extra" "ioctl" "ioctl $NODE" "ioctl $NODE nope" \
    "ioctl $NODE 0x1 zz" "ioctl $NODE 0x1 abc" "ioctl $NODE 0x1 --out" "open $NODE close ioctl 0x1" \
    "open $NODE sing" "close $NODE extra" "open $NODE --access x" "--timeout" "ioctl $NODE 0x1 --timeout 0" \
    "--timeout x ioctl $NODE 0x1" "--timeout -1 open $NODE"; do
    # shellcheck disable=SC2086
    "$CTL" $args >"$out" 2>"$err"
    expect_status "qxhealthctl $args" 2 $?
    [ -s "$err" ] || fail "qxhealthctl $args: nothing on stderr"
    [ -s "$out" ] && fail "qxhealthctl $args: printed on stdout"
done
"$CTL" --version >"$out" 2>"$err"
expect_status "--version" 0 $?
expect_grep "--version" "$out" '^qxhealthctl [0-9]+\.[0-9]+\.[0-9]+$'

"$CTL" --help >"$out" 2>"$err"
expect_status "--help" 0 $?
expect_grep "--help" "$out" '^Usage: qxhealthctl COMMAND'
expect_grep "--help" "$out" '--timeout SECONDS'

# --timeout: a driver that is alive but does not answer (stopped) is waited
# for without it; with it, the call is given up with status 1.  Then the
# driver goes on, and a call with --timeout that is answered succeeds.
freeze_driver
"$CTL" ioctl "$NODE" 0x1 --timeout 0.3 >"$out" 2>"$err"
expect_status "ioctl --timeout 0.3 on a stopped driver" 1 $?
expect_grep "ioctl --timeout" "$err" '^qxhealthctl: no answer within 0\.3 s$'
kill -CONT "$DRIVER_PID"
"$CTL" --timeout 30 ioctl "$NODE" 0x80207a02 >"$out" 2>"$err"
expect_status "ioctl --timeout 30 on a running driver" 0 $?

# A path that is no interface: the library gives a descriptor of the system.
"$CTL" close /dev/null >"$out" 2>"$err"
expect_status "close /dev/null" 0 $?
expect_grep "close /dev/null" "$out" '^qxOpenRequest\("/dev/null", O_RDWR\) = [0-9]+ \(a descriptor of the system\)$'
expect_grep "close /dev/null" "$out" '^qxCloseRequest\([0-9]+\) = 0$'

# A server that refuses the open: its status comes back where an id or a
# descriptor would, and is shown as the server's.  The driver's node lets
# only root in; user nobody opens the id through a second node that lets
# everyone in.
if [ "$road" != node ]; then
    echo "SKIP (part): a refused open needs a node made here (this road is a link)"
elif ! setpriv --reuid=65534 --regid=65534 --clear-groups "$CTL" --version >/dev/null 2>&1; then
    echo "SKIP (part): user nobody cannot run $CTL"
else
    chmod 600 "$NODE"
    mknod -m 666 "$tmp/zelhealth-everyone" c 255 "$ID"
    setpriv --reuid=65534 --regid=65534 --clear-groups "$CTL" close "$tmp/zelhealth-everyone" >"$out" 2>"$err"
    expect_status "refused open" 1 $?
    expect_grep "refused open" "$out" '^qxOpenRequest\(".*/zelhealth-everyone", O_RDWR\) = 13$'
    expect_grep "refused open" "$err" 'qxOpenRequest: the server answered with status 13 \(Permission denied\)$'
    chmod 666 "$NODE"
fi

# After the driver stops: not served, not listed; an ioctl through a node
# that nobody serves fails with the exchange's errno.
stop_driver TERM
expect_status "driver" 0 "$DRIVER_STATUS"
"$CTL" ping "$ID" >"$out" 2>"$err"
status=$?
# Another test may serve the id again by now; then by another process.
if [ "$status" -eq 0 ]; then
    ! grep -q "by pid $DRIVER_PID," "$out" || fail "ping after stop: still served by the driver"
else
    expect_status "ping after stop" 1 "$status"
    expect_grep "ping after stop" "$out" "^id $ID: not served"
fi
"$CTL" list >"$out" 2>"$err"
! awk -v pid="$DRIVER_PID" '$3 == pid { found = 1 } END { exit !found }' "$out" ||
    fail "list still shows the stopped driver"
if [ "$road" = node ] && free=$(unserved_id); then
    mknod "$tmp/zelhealth-unserved" c 255 "$free"
    "$CTL" ioctl "$tmp/zelhealth-unserved" 0x80207a02 >"$out" 2>"$err"
    expect_status "ioctl without a server" 1 $?
    expect_grep "ioctl without a server" "$out" '^qxOpenRequest\(.*\) = -1$'
    expect_grep "ioctl without a server" "$err" 'qxOpenRequest failed: Connection refused$'
fi
"$CTL" ioctl "$tmp/zelhealth-missing" 0x1 >"$out" 2>"$err"
expect_status "missing node" 1 $?
expect_grep "missing node" "$err" 'No such file or directory$'

finish
