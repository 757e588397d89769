#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sample driver as a Type=notify service sees it: with $NOTIFY_SOCKET
# naming a datagram socket (a path, then an abstract "@name"), it sends
# READY=1 with its pid once its id is served, and STOPPING=1 on SIGTERM;
# without $NOTIFY_SOCKET it sends nothing and runs as before.  python3 plays
# the service manager's end.
# Usage: notify.sh DRIVER CLIENT QXHEALTHCTL
DRIVER=$1 CLIENT=$2 CTL=$3
. "$(dirname "$0")/lib.sh"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (it stands in for the service manager)"

# listen ADDRESS LOG: binds a datagram socket at ADDRESS ('@' for abstract)
# and appends each datagram to LOG, followed by a line "--", until one holds
# STOPPING=1 or 30 s pass.  Prints "bound" on standard output once bound.
listen() {
    python3 - "$1" "$2" <<'PY'
import socket, sys
address, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + address[1:] if address.startswith("@") else address)
s.settimeout(30)
print("bound", flush=True)
with open(log, "a") as out:
    while True:
        try:
            data = s.recv(4096).decode()
        except socket.timeout:
            break
        out.write(data + "\n--\n")
        out.flush()
        if "STOPPING=1" in data.split("\n"):
            break
PY
}

for kind in path abstract; do
    log=$tmp/notify-$kind.log
    : >"$log"
    if [ $kind = path ]; then address=$tmp/notify.sock; else address=@qxtest-notify-$$; fi
    # A file of each listener's own, empty before it starts: the shell may
    # truncate a shared one only after the wait below has read the last
    # listener's "bound" in it, and the driver then spoke to nobody.
    said=$tmp/listener-$kind.out
    : >"$said"
    listen "$address" "$log" >"$said" &
    listener=$!
    # python3's start alone may take seconds on a loaded machine.
    wait_line "$said" '^bound$' || { fail "$kind: the listener did not bind $address within 30 s"; continue; }

    export NOTIFY_SOCKET=$address
    start_driver
    unset NOTIFY_SOCKET
    wait_line "$log" '^READY=1$'
    expect_grep "$kind: readiness" "$log" '^READY=1$'
    expect_grep "$kind: main pid" "$log" "^MAINPID=$DRIVER_PID\$"
    expect_grep "$kind: status" "$log" "^STATUS=serving id $ID at "
    served_by "$ID" "$DRIVER_PID" || fail "$kind: READY=1 came, but the driver does not serve $ID"

    stop_driver TERM
    expect_status "$kind: driver after SIGTERM" 0 "$DRIVER_STATUS"
    wait "$listener"
    expect_grep "$kind: stopping" "$log" '^STOPPING=1$'
    [ "$(grep -c '^--$' "$log")" -eq 2 ] || fail "$kind: wanted 2 notifications, got: $(cat "$log")"
done

# Without $NOTIFY_SOCKET: nothing to send, nothing said about it.
unset NOTIFY_SOCKET
start_driver
stop_driver TERM
expect_status "driver without NOTIFY_SOCKET" 0 "$DRIVER_STATUS"
! grep -q 'notify' "$DRIVER_LOG" || fail "the driver spoke of notifying without NOTIFY_SOCKET: $(cat "$DRIVER_LOG")"

finish
