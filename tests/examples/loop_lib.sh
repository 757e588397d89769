# SPDX-License-Identifier: MIT
# Shared by the loopback driver's checks (loop.sh, loop_shim.sh): the
# driver started on a free id with its node in the private folder.  Expects
# LOOP (the driver) and CTL (qxhealthctl); sets ID, NODE and LOOP_PID.
DRIVER=$LOOP
. "$(dirname "$0")/lib.sh"
[ "$road" = node ] || skip "the loopback driver makes its node, which needs the privilege to make nodes"

ID=$(unserved_id) || skip "no free id"
NODE=$tmp/zelhealth-loop
LOOP_LOG=$tmp/loop.log
"$LOOP" --id "$ID" "$NODE" >"$LOOP_LOG" 2>&1 &
LOOP_PID=$!
driver_pids+=("$LOOP_PID")
for _ in $(seq 500); do grep -q '^\[loop\] ready:' "$LOOP_LOG" && break; sleep 0.02; done
expect_grep "the driver" "$LOOP_LOG" "^\[loop\] ready: serving id $ID at $NODE\$"

# Stops the driver and checks that it leaves nothing behind.
stop_loop() {
    kill -TERM "$LOOP_PID"
    wait "$LOOP_PID"
    expect_status "the driver after SIGTERM" 0 $?
    driver_pids=()
    [ -e "$NODE" ] && fail "the node is left behind"
    served "$ID" && fail "id $ID is still served"
}
