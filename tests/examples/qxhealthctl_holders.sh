#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qxhealthctl list and ping on endpoints held by processes that are not
# what they look like: a process whose name is a terminal escape sequence,
# and processes of user nobody (65534) that call themselves zelhealth_drive.
# What the tool prints must hold no control byte, show each name escaped
# (\xNN, a backslash doubled), and show the user that owns each socket.
# As root the script runs in a network namespace of its own, so that the
# names it binds meet no one else's.
# Usage: qxhealthctl_holders.sh DRIVER CLIENT QXHEALTHCTL
if [ "$(id -u)" -eq 0 ] && [ -z "${QX_PRIVATE_NET:-}" ] && command -v unshare >/dev/null &&
    unshare -n true 2>/dev/null; then
    QX_PRIVATE_NET=1 exec unshare -n -- bash "$0" "$@"
fi
DRIVER=$1 CTL=$3
. "$(dirname "$0")/lib.sh"

python=
for candidate in /usr/bin/python3 "$(command -v python3)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && python=$candidate && break
done
[ -n "$python" ] || skip "python3 is needed to hold an endpoint under a chosen process name"

# A holder: binds the abstract name $1 (with the full address length; %P is
# replaced by its pid in hex), names itself with the bytes given in hex by
# $2 (PR_SET_NAME), says "ready" and waits to be stopped.
holder_program='
import ctypes, os, signal, socket, sys
name = sys.argv[1].replace("%P", format(os.getpid(), "x"))
comm = bytes.fromhex(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(15, ctypes.c_char_p(comm), 0, 0, 0) != 0:
    sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(b"\0" + name.encode().ljust(107, b"\0"))
print("ready", flush=True)
signal.pause()
'
HOLDER_PID=
# start_holder AS_NOBODY NAME COMM_HEX: sets HOLDER_PID.
start_holder() {
    local log=$tmp/holder.$RANDOM
    if [ "$1" = yes ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups "$python" -c "$holder_program" "$2" "$3" >"$log" 2>&1 &
    else
        "$python" -c "$holder_program" "$2" "$3" >"$log" 2>&1 &
    fi
    HOLDER_PID=$!
    driver_pids+=("$HOLDER_PID")
    for _ in $(seq 250); do
        grep -q '^ready$' "$log" && return 0
        kill -0 "$HOLDER_PID" 2>/dev/null || break
        sleep 0.02
    done
    cat "$log" >&2
    fail "the holder of @$2 did not become ready"
    finish
}

# The user name that getpwuid gives for a uid, or nothing.
user_of() { getent passwd "$1" | cut -d: -f1; }

# expect_line DESCRIPTION FILE TEXT: a line that is exactly TEXT.
expect_line() {
    grep -Fxq -- "$3" "$2" || {
        fail "$1: no line [$3] in $2:"
        cat -v "$2" | sed 's/^/    | /' >&2
    }
}
# expect_row DESCRIPTION FILE "ROLE ID PID UID USER PROCESS ENDPOINT": a
# list row with these columns, compared as text, escapes and all.
expect_row() {
    ROW="$3" awk '{ row = $1; for (i = 2; i <= NF; i++) row = row " " $i } row == ENVIRON["ROW"] { found = 1 }
        END { exit !found }' "$2" || {
        fail "$1: no list row [$3]:"
        cat -v "$2" | sed 's/^/    | /' >&2
    }
}
# expect_printable DESCRIPTION FILE: no byte outside printable ASCII but
# the line ends.
expect_printable() {
    if LC_ALL=C grep -q '[^[:print:]]' "$2"; then
        fail "$1: control or non-ASCII bytes reach the terminal:"
        LC_ALL=C od -c "$2" | sed 's/^/    | /' >&2
    fi
}

out=$tmp/ctl.out
err=$tmp/ctl.err
me=$(id -u)

# The holders, one a line: who runs it, role, process name as hex bytes,
# and the name as the tool must show it.  A server whose name would set the
# terminal's colour and ring its bell, ending in a byte above 0x7f; servers
# and a client of user nobody, one named like the sample driver and one
# whose name holds a newline and a backslash.
holders=("no server 71781b5b33316d72656407ff qx\\x1b[31mred\\x07\\xff")
if [ "$me" -eq 0 ] && command -v setpriv >/dev/null; then
    holders+=("yes server 7a656c6865616c74685f6472697665 zelhealth_drive"
        "yes client 610a625c63 a\\x0ab\\\\c")
else
    echo "SKIP (part): holders of user 65534 need root and setpriv"
fi

declare -a rows pings
for entry in "${holders[@]}"; do
    read -r nobody role hex shown <<<"$entry"
    id=$(unserved_id) || skip "found no free interface id"
    if [ "$role" = server ]; then
        name=qxhealths$id
    else
        # qxhealthc-SEED-PID-ID-RECONNECTS-RANDOM, in hex.
        name=$(printf 'qxhealthc-%08x-%%P-%04x-0000-%08x%04x' "$RANDOM" "$id" "$RANDOM" "$RANDOM")
    fi
    start_holder "$nobody" "$name" "$hex"
    if [ "$nobody" = yes ]; then uid=65534; else uid=$me; fi
    user=$(user_of "$uid")
    name=${name/\%P/$(printf '%x' "$HOLDER_PID")}
    rows+=("$role $id $HOLDER_PID $uid ${user:--} $shown @$name")
    if [ "$role" = server ]; then
        pings+=("$id|id $id: served (@$name is bound by pid $HOLDER_PID, $shown${user:+, user $user}, uid $uid)")
    fi
done

"$CTL" list >"$out" 2>"$err"
expect_status "list" 0 $?
cat -v "$out"
expect_printable "list" "$out"
expect_grep "list heading" "$out" '^ROLE +ID +PID +UID +USER +PROCESS +ENDPOINT$'
for row in "${rows[@]}"; do
    expect_row "list" "$out" "$row"
done

for ping in "${pings[@]}"; do
    id=${ping%%|*}
    "$CTL" ping "$id" >"$out" 2>"$err"
    expect_status "ping $id" 0 $?
    cat -v "$out"
    expect_printable "ping $id" "$out"
    expect_line "ping $id" "$out" "${ping#*|}"
done

# Arguments and paths are shown escaped as well, on stdout and stderr.
"$CTL" ping $'1\e[2J' >"$out" 2>"$err"
expect_status "ping with an escape" 2 $?
expect_printable "ping with an escape, stderr" "$err"
expect_grep "ping with an escape" "$err" "not '1\\\\x1b\\[2J'$"
"$CTL" close "$tmp/zelhealth"$'\e]0;x\a' >"$out" 2>"$err"
expect_status "close of a missing path" 1 $?
expect_printable "close of a missing path, stdout" "$out"
expect_printable "close of a missing path, stderr" "$err"
expect_line "close of a missing path" "$out" "qxOpenRequest(\"$tmp/zelhealth\\x1b]0;x\\x07\", O_RDWR) = -1"

finish
