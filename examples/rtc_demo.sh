#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# rtc_demo.sh - an unmodified stock tool drives a driver served from user
# space: util-linux's hwclock(8) reads and sets a real-time clock that
# examples/zelhealth_rtc.c serves, through the preload shim, in one command.
#
# Builds the project (into build/default) when needed, installs hwclock
# (Debian's util-linux-extra) when it is missing and this is root, starts
# the clock driver, and runs
#     qxhealthctl exec -- hwclock --show --verbose --rtc=NODE
# then, as root, sets the clock with hwclock --set and reads it back.  As
# root the node is real, in a temporary folder; a user who may not make
# device nodes gets the road through a symbolic link to an existing
# character device, whose minor gives the id.  Exit status 0 when every
# step went as expected.
#
# Environment:
#   QX_BUILD_DIR=DIR   use the programs already built in DIR; build nothing
#   QX_DEMO_ROAD=link  take the symbolic-link road even when nodes can be made
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
step() { printf '\n==> %s\n' "$*"; }
note() { printf '    %s\n' "$*"; }
fail() {
    printf 'rtc_demo: %s\n' "$*" >&2
    exit 1
}

# ---- programs -----------------------------------------------------------------

if [ -n "${QX_BUILD_DIR:-}" ]; then
    build=$QX_BUILD_DIR
else
    build=$root/build/default
    step "building: cmake --preset default && cmake --build --preset default"
    [ -f "$build/CMakeCache.txt" ] || (cd "$root" && cmake --preset default) || fail "configuring failed"
    (cd "$root" && cmake --build --preset default) || fail "the build failed"
fi
driver=$build/examples/zelhealth_rtc
ctl=$build/tools/qxhealthctl
shim=$build/src/preload/libqxtvointrfc64-preload.so
for f in "$driver" "$ctl" "$shim"; do [ -e "$f" ] || fail "$f was not built"; done

hwclock=$(PATH=$PATH:/usr/sbin:/sbin command -v hwclock)
if [ -z "$hwclock" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    step "installing hwclock (util-linux-extra)"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        util-linux-extra; } >/dev/null || fail "could not install util-linux-extra"
    hwclock=$(PATH=$PATH:/usr/sbin:/sbin command -v hwclock)
fi
[ -n "$hwclock" ] || fail "hwclock is missing; on Debian: apt-get install util-linux-extra"

# qxhealthctl exec, or the same by hand where this build's tool has no exec.
if "$ctl" exec -- true >/dev/null 2>&1; then
    run=("$ctl" exec --)
    shown="qxhealthctl exec --"
else
    run=(env "LD_PRELOAD=$shim${LD_PRELOAD:+:$LD_PRELOAD}")
    shown="LD_PRELOAD=libqxtvointrfc64-preload.so"
fi

# ---- the driver -----------------------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxrtc.XXXXXX") || fail "cannot make a temporary folder"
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
log=$tmp/driver.log

# Starts the driver with the arguments given; 0 once it serves.
start() {
    : >"$log"
    "$driver" "$@" >"$log" 2>&1 &
    driver_pid=$!
    for _ in $(seq 500); do
        grep -q '^\[rtc\] ready:' "$log" && return 0
        if ! kill -0 "$driver_pid" 2>/dev/null; then
            wait "$driver_pid"
            local status=$?
            driver_pid=
            return "$status"
        fi
        sleep 0.02
    done
    fail "the clock driver did not become ready"
}

node=$tmp/zelhealth-rtc
if [ "${QX_DEMO_ROAD:-}" != link ] && mknod "$tmp/probe" c 255 0 2>/dev/null; then
    rm -f "$tmp/probe"
    step "starting the clock driver: it registers a free id and makes $node"
    start "$node" || fail "the clock driver failed (status $?): $(cat "$log")"
else
    rm -f "$tmp/probe"
    step "this user ($(id -un)) takes the road through a symbolic link to an existing character device"
    started=
    for device in /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty /dev/ptmx; do
        [ -c "$device" ] && [ -r "$device" ] || continue
        ln -sfn "$device" "$node"
        start --existing-node "$node"
        status=$?
        [ "$status" -eq 0 ] && { started=1; note "link $node -> $device"; break; }
        [ "$status" -eq 3 ] || fail "the clock driver failed (status $status): $(cat "$log")"
    done
    [ -n "$started" ] || fail "found no interface id that is free among the devices' minors"
fi
sed 's/^/    /' "$log"

# ---- the stock tool -----------------------------------------------------------

failures=0
check() { # DESCRIPTION FILE EXTENDED-REGEX
    if grep -Eq -- "$3" "$2"; then note "ok: $1"; else
        note "FAILED: $1 (no line matching /$3/)"
        failures=$((failures + 1))
    fi
}

step "$shown hwclock --show --verbose --rtc=$node"
out=$tmp/show.out
"${run[@]}" "$hwclock" --show --verbose --noadjfile --utc --rtc="$node" >"$out" 2>&1
status=$?
sed 's/^/    | /' "$out"
[ "$status" -eq 0 ] || { note "FAILED: hwclock exit status $status"; failures=$((failures + 1)); }
check "hwclock read the clock" "$out" '^Time read from Hardware Clock: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}$'
check "and waited for its tick by reading it" "$out" 'got clock tick'

if [ "$(id -u)" -eq 0 ]; then
    step "$shown hwclock --set --date '2030-01-02 03:04:05' --rtc=$node, and --show again"
    out=$tmp/set.out
    "${run[@]}" "$hwclock" --set --date '2030-01-02 03:04:05' --noadjfile --utc --rtc="$node" >"$out" 2>&1
    status=$?
    "${run[@]}" "$hwclock" --show --verbose --noadjfile --utc --rtc="$node" >>"$out" 2>&1
    status=$((status + $?))
    sed 's/^/    | /' "$out"
    [ "$status" -eq 0 ] || { note "FAILED: hwclock exit status $status"; failures=$((failures + 1)); }
    # hwclock waits for a tick before each step, and on a busy machine the
    # two runs may take many seconds: any second of that minute from the
    # one set on is the time set, never the machine's own clock.
    check "the clock kept the time set" "$out" '^Time read from Hardware Clock: 2030/01/02 03:04:(0[5-9]|[1-5][0-9])$'
else
    step "setting the clock needs root in hwclock itself; this user only reads it"
fi

step "the driver's side"
kill -TERM "$driver_pid"
wait "$driver_pid"
driver_pid=
sed 's/^/    /' "$log"
check "the driver served the reads" "$log" '^\[rtc\] ioctl RTC_RD_TIME \(read [0-9]+\)'
check "and answered the update interrupt with -EINVAL" "$log" '^\[rtc\] ioctl RTC_UIE_ON -> -EINVAL'
check "and saw hwclock close the clock" "$log" '^\[rtc\] close id [0-9]+$'
# hwclock sets the date given plus the seconds it has run by then, as the
# read-back above allows.
[ "$(id -u)" -ne 0 ] || check "and the time set" "$log" '^\[rtc\] ioctl RTC_SET_TIME 2030-01-02 03:04:(0[5-9]|[1-5][0-9]) UTC'

if [ "$failures" -eq 0 ]; then
    step "rtc demo finished: the stock hwclock drove the user-space clock"
    exit 0
fi
step "rtc demo: $failures check(s) failed"
exit 1
