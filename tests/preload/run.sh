#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one group of the shim's checks: starts the test driver on two nodes,
# runs an unmodified program (the C client, Python, or the client through an
# exec) with the shim in LD_PRELOAD against them, and stops the driver.
#
# Usage: run.sh GROUP SHIM DRIVER CLIENT [EXEC]
#   GROUP is a group of client.c, "python", or "tool": the client run through
#   EXEC, qxhealthctl's exec command, instead of with LD_PRELOAD set here.
#
# As root the run takes a network namespace of its own (unshare -n), where
# no other process can bind the abstract names of its ids, and makes real
# nodes.  Otherwise it takes the road through symbolic links to existing
# character devices, whose minors give the ids; it skips (status 77) when no
# such device leads to a free id.
set -u -o pipefail

group=$1 shim=$2 driver=$3 client=$4 tool=${5:-}

if [ "$(id -u)" -eq 0 ] && [ -z "${QX_PRELOAD_NETNS:-}" ] && command -v unshare >/dev/null &&
    unshare -n true 2>/dev/null; then
    QX_PRELOAD_NETNS=1 exec unshare -n bash "$0" "$@"
fi

skip() {
    echo "SKIP: $*"
    exit 77
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxpreload.XXXXXX") || exit 1
chmod 755 "$tmp"
driver_pid=
cleanup() {
    if [ -n "$driver_pid" ]; then
        kill -TERM "$driver_pid" 2>/dev/null
        wait "$driver_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

# range-renamed: the range group, with the shim copied under a name of its
# own (a distribution may ship it so): the library still knows it is there.
if [ "$group" = range-renamed ]; then
    cp "$shim" "$tmp/libnamedotherwise.so" || exit 1
    shim=$tmp/libnamedotherwise.so
    group=range
fi

# keep-datagrams: the keep group with the fast path off, on the datagrams.
if [ "$group" = keep-datagrams ]; then
    export QX_FAST_PATH=0
    group=keep
fi

# A sanitizer build's shim needs its runtime first in LD_PRELOAD.
preload=$shim
# ahead: another recvfrom in LD_PRELOAD ahead of the shim (QX_PRELOAD_AHEAD),
# one that goes to the system itself instead of to the next in line.
if [ "$group" = ahead ]; then
    [ -n "${QX_PRELOAD_AHEAD:-}" ] || { echo "no QX_PRELOAD_AHEAD given" >&2; exit 2; }
    preload=$QX_PRELOAD_AHEAD:$shim
fi
runtimes=$(ldd "$shim" 2>/dev/null | awk '/lib(asan|ubsan|tsan)\.so/ { print $3 }' | tr '\n' ' ')
for runtime in $runtimes; do preload="$runtime:$preload"; done
if [ -n "$runtimes" ]; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:verify_asan_link_order=0"
fi

# Starts the driver on the nodes given; 0 once it is ready (IDS set), or
# the driver's exit status.
start() {
    local log=$tmp/driver.log
    : >"$log"
    "$driver" "$@" >"$log" 2>&1 </dev/null &
    driver_pid=$!
    for _ in $(seq 500); do
        if read -r word a b <"$log" && [ "$word" = ready ]; then
            IDS=("$a" "$b")
            return 0
        fi
        if ! kill -0 "$driver_pid" 2>/dev/null; then
            wait "$driver_pid"
            local status=$?
            driver_pid=
            return "$status"
        fi
        sleep 0.02
    done
    echo "the driver did not become ready" >&2
    cat "$log" >&2
    exit 1
}

stop() {
    kill -TERM "$driver_pid"
    wait "$driver_pid"
    driver_pid=
    cat "$tmp/driver.log"
}

nodes=()
if [ "${QX_TEST_ROAD:-}" != link ] && mknod "$tmp/probe" c 255 0 2>/dev/null; then
    rm -f "$tmp/probe"
    nodes=("$tmp/zelhealth-a" "$tmp/zelhealth-b")
    start "make:${nodes[0]}" "make:${nodes[1]}" || { cat "$tmp/driver.log"; exit 1; }
else
    # Two devices of different minors that no process serves yet.
    devices=()
    for device in /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty /dev/ptmx; do
        [ -c "$device" ] && [ -r "$device" ] && [ -w "$device" ] && devices+=("$device")
    done
    started=
    for ((i = 0; i < ${#devices[@]}; i++)); do
        for ((j = i + 1; j < ${#devices[@]}; j++)); do
            [ "$(stat -L -c %T "${devices[i]}")" != "$(stat -L -c %T "${devices[j]}")" ] || continue
            ln -sfn "${devices[i]}" "$tmp/zelhealth-a"
            ln -sfn "${devices[j]}" "$tmp/zelhealth-b"
            start "link:$tmp/zelhealth-a" "link:$tmp/zelhealth-b"
            status=$?
            if [ "$status" -eq 0 ]; then
                started=1
                break 2
            fi
            [ "$status" -eq 3 ] || { cat "$tmp/driver.log"; exit 1; }
        done
    done
    [ -n "$started" ] || skip "cannot make device nodes, and no two accessible character devices lead to free ids"
    nodes=("$tmp/zelhealth-a" "$tmp/zelhealth-b")
fi
echo "driver pid $driver_pid serves ${IDS[*]} at ${nodes[*]}"

status=0
case $group in
python)
    python=$(command -v python3) || skip "no python3"
    # The distribution's interpreter itself, not a wrapper script in front of it.
    [ -x /usr/bin/python3 ] && python=/usr/bin/python3
    LD_PRELOAD=$preload timeout 60 "$python" "$(dirname "$0")/python_check.py" "${nodes[0]}" "${IDS[0]}"
    status=$?
    ;;
legacy)
    LD_PRELOAD=$preload QX_IOCTL_SIZES="0x5402:w8, 0x5401:r60" timeout 60 \
        "$client" legacy "${nodes[0]}" "${IDS[0]}"
    status=$?
    ;;
gone)
    fifo=$tmp/fifo
    mkfifo "$fifo"
    LD_PRELOAD=$preload timeout 60 "$client" gone "${nodes[0]}" "${IDS[0]}" <"$fifo" >"$tmp/client.out" 2>&1 &
    client_pid=$!
    exec 3>"$fifo"
    for _ in $(seq 500); do
        grep -q '^opened$' "$tmp/client.out" && break
        sleep 0.02
    done
    stop
    # A driver that made its node removed it; the node stays for the open.
    [ -e "${nodes[0]}" ] || mknod "${nodes[0]}" c 255 "${IDS[0]}"
    echo go >&3
    exec 3>&-
    wait "$client_pid"
    status=$?
    cat "$tmp/client.out"
    ;;
old-library)
    # A library of an older build, without the shim's entry points, found
    # first: the shim routes nothing through it, says so once, and the
    # program's opens of the nodes fail.  And a client built against such a
    # library (unversioned references) works with this one.
    [ -n "${QX_PRELOAD_OLD_LIBRARY:-}" ] && [ -n "${QX_PRELOAD_OLD_CALLER:-}" ] &&
        [ -n "${QX_PRELOAD_LIBRARY:-}" ] || { echo "no QX_PRELOAD_OLD_* given" >&2; exit 2; }
    LD_LIBRARY_PATH=$QX_PRELOAD_OLD_LIBRARY LD_PRELOAD=$preload timeout 60 \
        "$client" old-library "${nodes[0]}" "${IDS[0]}" 2>"$tmp/stderr"
    status=$?
    cat "$tmp/stderr"
    said=$(grep -c 'has no QXTVOINTRFC64_PRELOAD_3.1 entry points' "$tmp/stderr")
    if [ "$said" -ne 1 ]; then
        echo "FAIL the shim said $said times that the library lacks its entry points, wanted once"
        status=1
    fi
    if grep -q '^old library: .* reached' "$tmp/stderr"; then
        echo "FAIL the shim routed a call through a library without its entry points"
        status=1
    fi
    LD_LIBRARY_PATH=$QX_PRELOAD_LIBRARY timeout 60 "$QX_PRELOAD_OLD_CALLER" "${nodes[0]}" "${IDS[0]}" || status=1
    ;;
ctl)
    # A program of the library's own (qxhealthctl, given as EXEC) under the
    # shim: its qxOpenRequest, qxIoctlRequest and qxCloseRequest are as ever.
    [ -n "$tool" ] || { echo "no qxhealthctl given" >&2; exit 2; }
    out=$(LD_PRELOAD=$preload timeout 60 "$tool" ioctl "${nodes[0]}" 0x80405101 2>&1)
    status=$?
    echo "$out"
    first=$(printf '%02x %02x %02x' $((IDS[0] & 255)) $(((7 + IDS[0]) & 255)) $(((14 + IDS[0]) & 255)))
    if [ "$status" -ne 0 ] || ! grep -q "^  0000  $first " <<<"$out"; then
        echo "FAIL qxhealthctl under the shim: status $status, wanted a first line starting $first"
        status=1
    else
        echo "ok qxhealthctl's own library calls under the shim"
    fi
    ;;
tool)
    [ -n "$tool" ] || { echo "no exec tool given" >&2; exit 2; }
    fail=0
    # Usage errors, and a program that is not there.
    "$tool" >/dev/null 2>&1
    [ $? -eq 2 ] || { echo "FAIL exec without a program: want status 2"; fail=1; }
    "$tool" -- >/dev/null 2>&1
    [ $? -eq 2 ] || { echo "FAIL exec -- without a program: want status 2"; fail=1; }
    "$tool" -- "$tmp/no-such-program" >/dev/null 2>&1
    [ $? -eq 127 ] || { echo "FAIL exec of a missing program: want status 127"; fail=1; }
    touch "$tmp/not-executable"
    "$tool" -- "$tmp/not-executable" >/dev/null 2>&1
    [ $? -eq 126 ] || { echo "FAIL exec of a file that cannot run: want status 126"; fail=1; }
    usage=$("$tool" --help)
    grep -q '^Usage: qxhealthctl exec' <<<"$usage" || { echo "FAIL exec --help"; fail=1; }
    # The shim comes first; the user's LD_PRELOAD follows, once.
    user_preload=${runtimes:+${runtimes// /:}}
    got=$(LD_PRELOAD="${user_preload}$shim" "$tool" -- "$client" print-preload)
    want="$(readlink -f "$shim")${user_preload:+:${user_preload%:}}"
    [ "$got" = "$want" ] || { echo "FAIL LD_PRELOAD under exec: '$got', wanted '$want'"; fail=1; }
    # The checks of the payload group, through the tool, with the user's
    # preload (a sanitizer runtime in such a build) kept.
    LD_PRELOAD=${user_preload%:} timeout 60 "$tool" -- "$client" payload "${nodes[0]}" "${IDS[0]}" || fail=1
    [ "$fail" -eq 0 ] && echo "ok qxhealthctl exec"
    status=$fail
    ;;
*)
    LD_PRELOAD=$preload QX_TEST_DIR=$tmp timeout 60 \
        "$client" "$group" "${nodes[0]}" "${IDS[0]}" "${nodes[1]}" "${IDS[1]}"
    status=$?
    ;;
esac
[ -n "$driver_pid" ] && stop
[ "$status" -eq 0 ] || echo "the $group checks failed (status $status)"
exit "$status"
