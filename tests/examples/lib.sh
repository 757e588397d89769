# SPDX-License-Identifier: MIT
# Shared by the sample and tool checks: a private folder, a sample driver
# started on an id that nobody else serves, and clean-up that leaves nothing
# behind.  Expects DRIVER and CTL to name the built programs.
#
# Exit status 77 (the suites' SKIP_RETURN_CODE) when this machine offers no
# way to serve a node: no privilege to make one, and no accessible character
# device whose minor gives a free id.

set -u -o pipefail

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
skip() {
    echo "SKIP: $*"
    exit 77
}
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "all checks passed"
        exit 0
    fi
    echo "$failures check(s) failed"
    exit 1
}

# expect_grep DESCRIPTION FILE EXTENDED-REGEX
expect_grep() {
    grep -Eq -- "$3" "$2" || {
        fail "$1: no line matching /$3/ in $2:"
        sed 's/^/    | /' "$2" >&2
    }
}
# expect_status DESCRIPTION WANTED GOT
expect_status() {
    [ "$3" -eq "$2" ] || fail "$1: exit status $3, wanted $2"
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxexamples.XXXXXX") || exit 1
chmod 755 "$tmp"
driver_pids=()
cleanup() {
    for pid in "${driver_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${driver_pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

served() { "$CTL" ping "$1" >/dev/null 2>&1; }

# True while process PID holds a server endpoint for ID.  After a driver
# ends, another test may serve the same id at once: ask about the holder,
# not only the id.
served_by() {
    "$CTL" list 2>/dev/null |
        awk -v id="$1" -v pid="$2" '$1 == "server" && $2 == id && $3 == pid { found = 1 } END { exit !found }'
}

# An id that nobody serves right now.
unserved_id() {
    local id
    for _ in $(seq 200); do
        id=$(shuf -i 0-255 -n 1)
        served "$id" || {
            echo "$id"
            return 0
        }
    done
    return 1
}

# The road: a real node when this user may make one, otherwise a symbolic
# link to an existing character device.  QX_TEST_ROAD=link forces the link.
road=node
if [ "${QX_TEST_ROAD:-}" = link ] || ! mknod "$tmp/probe" c 255 0 2>/dev/null; then
    road=link
fi
rm -f "$tmp/probe"

# wait_line FILE REGEX [SECONDS]: 0 once a line of FILE matches the
# extended REGEX, 1 when SECONDS (default 30) of wall time pass first.  The
# bound is wall time, not a count of tries: on a loaded machine each try
# (a grep, a sleep) takes longer than its nominal length.
wait_line() {
    local file=$1 regex=$2 deadline=$((SECONDS + ${3:-30}))
    while ! grep -Eq -- "$regex" "$file" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.02
    done
}

# Waits for the driver's "ready:" line or its end.  0 when ready, otherwise
# the driver's exit status.
wait_ready() {
    local pid=$1 log=$2
    for _ in $(seq 500); do
        grep -q '^\[driver\] ready:' "$log" && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            return $?
        fi
        sleep 0.02
    done
    echo "the driver did not become ready within 10 s" >&2
    return 1
}

# Starts a sample driver on a free id.  Sets ID, NODE, DRIVER_PID and
# DRIVER_LOG; skips when no id can be served.
start_driver() {
    local candidate status log
    log=$tmp/driver.log
    if [ "$road" = node ]; then
        for _ in $(seq 30); do
            candidate=$(unserved_id) || break
            : >"$log"
            "$DRIVER" --id "$candidate" "$tmp/zelhealth$candidate" >"$log" 2>&1 &
            DRIVER_PID=$!
            wait_ready "$DRIVER_PID" "$log"
            status=$?
            if [ "$status" -eq 0 ]; then
                driver_pids+=("$DRIVER_PID")
                ID=$candidate NODE=$tmp/zelhealth$candidate DRIVER_LOG=$log
                return 0
            fi
            [ "$status" -eq 3 ] || { cat "$log" >&2; fail "the driver failed with status $status"; finish; }
        done
        skip "found no free interface id"
    fi
    for device in /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty /dev/ptmx; do
        [ -c "$device" ] && [ -r "$device" ] && [ -w "$device" ] || continue
        candidate=$((0x$(stat -L -c %T "$device") & 0xff))
        served "$candidate" && continue
        ln -sf "$device" "$tmp/zelhealth-link"
        : >"$log"
        "$DRIVER" --existing-node "$tmp/zelhealth-link" >"$log" 2>&1 &
        DRIVER_PID=$!
        wait_ready "$DRIVER_PID" "$log"
        status=$?
        if [ "$status" -eq 0 ]; then
            driver_pids+=("$DRIVER_PID")
            ID=$candidate NODE=$tmp/zelhealth-link DRIVER_LOG=$log
            return 0
        fi
        [ "$status" -eq 3 ] || { cat "$log" >&2; fail "the driver failed with status $status"; finish; }
    done
    skip "cannot make device nodes, and no accessible character device leads to a free id"
}

# Stops the driver with SIGNAL; sets DRIVER_STATUS.
stop_driver() {
    kill -"$1" "$DRIVER_PID"
    wait "$DRIVER_PID"
    DRIVER_STATUS=$?
    local kept=()
    for pid in "${driver_pids[@]}"; do [ "$pid" = "$DRIVER_PID" ] || kept+=("$pid"); done
    driver_pids=("${kept[@]}")
}

# Stops the driver with SIGSTOP and waits until every thread of it has
# stopped: kill returns when the signal is queued, and on a busy machine the
# receive thread may still answer a request sent in the next milliseconds.
freeze_driver() {
    kill -STOP "$DRIVER_PID"
    local stat running
    for _ in $(seq 500); do
        running=0
        for stat in /proc/"$DRIVER_PID"/task/*/stat; do
            # The state follows the ")" that closes the process name.
            [ "$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "$stat" 2>/dev/null)" = T ] || running=1
        done
        [ "$running" -eq 0 ] && return 0
        sleep 0.01
    done
    fail "the driver did not stop within 5 s"
}

# The bytes of a qxhealthctl hex dump, as "aa bb cc".
dump_bytes() {
    awk '/^  [0-9a-f][0-9a-f][0-9a-f][0-9a-f]  / {
        for (i = 2; i <= NF && $i !~ /^\|/; i++) printf "%s%s", (n++ ? " " : ""), $i
    } END { print "" }' "$1"
}
