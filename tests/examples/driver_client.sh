#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sample driver and its client run as two processes, as a user runs
# them; checks what the client prints, what the driver prints, and that the
# driver's teardown leaves nothing behind.
# Usage: driver_client.sh DRIVER CLIENT QXHEALTHCTL
DRIVER=$1 CLIENT=$2 CTL=$3
. "$(dirname "$0")/lib.sh"

start_driver
echo "driver pid $DRIVER_PID serves id $ID at $NODE ($road)"

out=$tmp/client.out
"$CLIENT" "$NODE" >"$out" 2>&1
expect_status "client" 0 $?
cat "$out"

expect_grep "open" "$out" "^\[client\] qxOpenRequest\(\"$NODE\", O_RDWR\) = $ID \(the interface id\)$"
expect_grep "first settings" "$out" 'settings: rate 100 Hz, gain 1, offset 0 mV, label "default"$'
expect_grep "settings read back" "$out" 'settings: rate 48000 Hz, gain 4, offset -250 mV, label "zelhealth demo"$'
expect_grep "refused setting" "$out" '^\[client\] +status -22 \(from the driver: Invalid argument\)$'
expect_grep "buffer read back" "$out" '^\[client\] +received 4096 bytes: 48 65 6c 6c 6f '
expect_grep "buffer text" "$out" '^\[client\] +text: "Hello from zelhealth_client, pid [0-9]+"$'
expect_grep "checksum" "$out" '^\[client\] +crc32 of bytes 0\.\.4096: ([0-9a-f]{8}) \(computed here: \1\)$'
expect_grep "unknown command" "$out" '^\[client\] +status -25 \(from the driver: Inappropriate ioctl for device\)$'
expect_grep "close" "$out" "^\[client\] qxCloseRequest\($ID\) = 0 \(ok\)$"
expect_grep "summary" "$out" '^\[client\] done: every step answered as expected$'
oks=$(grep -c '^\[client\] *status 0 (ok)$' "$out")
[ "$oks" -eq 6 ] || fail "wanted 6 ioctls with status 0, saw $oks"
! grep -q UNEXPECTED "$out" || fail "the client found an unexpected answer"

# The driver saw the same road from its side.
expect_grep "driver open" "$DRIVER_LOG" "^\[driver\] open  id $ID -> status 0 \(1 open\)$"
expect_grep "driver close" "$DRIVER_LOG" "^\[driver\] close id $ID -> status 0 \(0 open\)$"
[ "$(grep -c '^\[driver\] ioctl id' "$DRIVER_LOG")" -eq 8 ] || fail "the driver did not see 8 ioctls"

# A second driver for the same id is refused with status 3, and says why
# and how to learn who holds the id; that command names the first driver.
"$DRIVER" --id "$ID" "$tmp/zelhealth-second" >"$tmp/second.out" 2>&1
expect_status "second driver for id $ID" 3 $?
expect_grep "second driver" "$tmp/second.out" \
    "another endpoint serves it \(@qxhealths$ID is bound; \`qxhealthctl ping $ID\` names its process and user\)"
"$CTL" ping "$ID" >"$tmp/ping.out" 2>&1
expect_grep "who holds id $ID" "$tmp/ping.out" "^id $ID: served \(@qxhealths$ID is bound by pid $DRIVER_PID, zelhealth_drive"
[ ! -e "$tmp/zelhealth-second" ] || fail "the refused driver made its node"

# SIGINT: unregister, remove the node (when the driver made it), exit 0.
stop_driver INT
expect_status "driver after SIGINT" 0 "$DRIVER_STATUS"
cat "$DRIVER_LOG"
expect_grep "driver stop" "$DRIVER_LOG" '^\[driver\] SIGINT received: shutting down$'
expect_grep "driver unregister" "$DRIVER_LOG" "^\[driver\] interface $ID unregistered"
if [ "$road" = node ]; then
    expect_grep "driver node removed" "$DRIVER_LOG" "^\[driver\] node $NODE removed$"
    [ ! -e "$NODE" ] || fail "the node is still there after the driver stopped"
else
    [ -L "$NODE" ] || fail "the driver removed a link it did not make"
fi
! served_by "$ID" "$DRIVER_PID" || fail "qxhealths$ID is still bound by the stopped driver"
! kill -0 "$DRIVER_PID" 2>/dev/null || fail "the driver process is still there"

# The client against a node that nobody serves: the open's exchange is
# refused, and the client says so.
if [ "$road" = node ] && free=$(unserved_id); then
    mknod "$tmp/zelhealth-unserved" c 255 "$free"
    "$CLIENT" "$tmp/zelhealth-unserved" >"$out" 2>&1
    expect_status "client without a driver" 1 $?
    expect_grep "client without a driver" "$out" '= -1: Connection refused$'
fi

# Usage errors.
"$CLIENT" >/dev/null 2>&1
expect_status "client without arguments" 2 $?
"$CLIENT" "$tmp/plain-name" >"$out" 2>&1
expect_status "client on a path without zelhealth" 2 $?
expect_grep "client on a path without zelhealth" "$out" 'must contain "zelhealth"'
"$DRIVER" "$tmp/plain-name" >"$out" 2>&1
expect_status "driver on a path without zelhealth" 2 $?
expect_grep "driver on a path without zelhealth" "$out" 'must contain "zelhealth"'
"$DRIVER" --id 256 "$tmp/zelhealth" >/dev/null 2>&1
expect_status "driver with id 256" 2 $?

finish
