#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# demo.sh - the whole road of an ioctl, in one command.
#
# Builds the project (cmake --preset default && cmake --build --preset
# default, into build/default) when needed, then starts the sample driver,
# runs its client against it, shows the same device through qxhealthctl,
# stops the driver and checks that nothing is left behind.  Every step
# prints what it does.  Exit status 0 when every step went as expected.
#
# As root the driver makes a real device node in a temporary folder.  A user
# who may not make device nodes gets the same road through a symbolic link
# (its name contains "zelhealth") to an existing character device, whose
# minor number then gives the interface id.
#
# Environment, for tests and for trying things out:
#   QX_BUILD_DIR=DIR   use the programs already built in DIR; build nothing
#   QX_DEMO_ROAD=link  take the symbolic-link road even when nodes can be made
set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

step() { printf '\n==> %s\n' "$*"; }
short() { printf '%s' "${1#"$root"/}"; }
note() { printf '    %s\n' "$*"; }
fail() {
    printf 'demo: %s\n' "$*" >&2
    exit 1
}

# ---- 1. build ---------------------------------------------------------------

if [ -n "${QX_BUILD_DIR:-}" ]; then
    build=$QX_BUILD_DIR
    step "using the programs built in $build"
else
    build=$root/build/default
    # A fresh Debian or Ubuntu machine gets what the build needs, when the
    # demo may install it; anywhere else it says what is missing.
    packages=(cmake ninja-build g++ libgtest-dev pkgconf)
    # One line per step; apt-get's own output only when it fails.
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        "$root/tools/apt-install.sh" "${packages[@]}" || fail "could not install ${packages[*]} (see above)"
    fi
    for tool in cmake ninja c++ cc; do
        command -v "$tool" >/dev/null 2>&1 ||
            fail "$tool is missing; on Debian or Ubuntu: apt-get install ${packages[*]}"
    done
    # One line for the build too: cmake's and the compiler's lines go to a
    # log, shown (its end) only when a step fails.
    step "building: cmake --preset default && cmake --build --preset default"
    mkdir -p "$build"
    log=$build/demo-build.log
    started=$SECONDS
    if [ ! -f "$build/CMakeCache.txt" ]; then
        (cd "$root" && cmake --preset default) >"$log" 2>&1 ||
            { tail -n 30 "$log" >&2; fail "configuring failed (the whole log: $(short "$log"))"; }
    fi
    (cd "$root" && cmake --build --preset default) >>"$log" 2>&1 ||
        { tail -n 30 "$log" >&2; fail "the build failed (the whole log: $(short "$log"))"; }
    note "built in $((SECONDS - started)) s (the build's lines: $(short "$log"))"
fi
driver=$build/examples/zelhealth_driver
client=$build/examples/zelhealth_client
ctl=$build/tools/qxhealthctl
for program in "$driver" "$client" "$ctl"; do
    [ -x "$program" ] || fail "$program was not built"
done

# ---- 2. a private folder, and a trap that leaves nothing behind ---------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxdemo.XXXXXX") || fail "cannot make a temporary folder"
driver_pid=
cleanup() {
    if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
        kill -TERM "$driver_pid" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$driver_pid" 2>/dev/null
        wait "$driver_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- 3. a real node, or the road through a link ------------------------------

road=node
if [ "${QX_DEMO_ROAD:-}" = link ]; then
    road=link
    step "QX_DEMO_ROAD=link: taking the road through a symbolic link"
elif ! mknod "$tmp/probe" c 255 0 2>"$tmp/mknod.err"; then
    road=link
    step "this user ($(id -un)) cannot make device nodes (mknod: $(sed 's/.*: //' "$tmp/mknod.err"))"
    note "so the demo takes the same road through a symbolic link to an existing"
    note "character device; the driver serves the id that the device's minor gives"
fi
rm -f "$tmp/probe" "$tmp/mknod.err"

served() { "$ctl" ping "$1" >/dev/null 2>&1; }

# Waits until the driver serves `id` from its own process (qxhealthctl list
# shows the server endpoint held by its pid) and its node is in place.
# Returns 0 when ready, or the driver's exit status when it ended.
wait_ready() {
    local id=$1 node=$2
    for _ in $(seq 500); do
        if ! kill -0 "$driver_pid" 2>/dev/null; then
            wait "$driver_pid"
            local status=$?
            driver_pid=
            return "$status"
        fi
        if [ -e "$node" ] && "$ctl" list 2>/dev/null |
            awk -v id="$id" -v pid="$driver_pid" '$1 == "server" && $2 == id && $3 == pid { found = 1 } END { exit !found }'; then
            return 0
        fi
        sleep 0.02
    done
    fail "the driver did not become ready within 10 s"
}

# Starts the driver for (id, node, extra driver flags); 0 when it serves.
start_driver() {
    local id=$1 node=$2
    shift 2
    printf '    $ %s %s\n' "$(short "$driver")" "$*"
    "$driver" "$@" &
    driver_pid=$!
    wait_ready "$id" "$node"
}

id=
node=
if [ "$road" = node ]; then
    step "starting the driver: it registers an interface id and makes its node"
    # 42 first, then other ids at random, passing over ids that another
    # process serves already.
    for candidate in 42 $(shuf -i 0-255 -n 40); do
        if served "$candidate"; then
            note "id $candidate is served by another process; trying another"
            continue
        fi
        start_driver "$candidate" "$tmp/zelhealth$candidate" --id "$candidate" "$tmp/zelhealth$candidate"
        status=$?
        if [ "$status" -eq 0 ]; then
            id=$candidate
            node=$tmp/zelhealth$candidate
            break
        fi
        [ "$status" -eq 3 ] || fail "the driver failed (exit status $status)"
        note "id $candidate was taken meanwhile; trying another"
    done
else
    step "starting the driver on a symbolic link to an existing character device"
    for device in /dev/null /dev/zero /dev/full /dev/random /dev/urandom /dev/tty /dev/ptmx; do
        [ -c "$device" ] && [ -r "$device" ] && [ -w "$device" ] || continue
        candidate=$((0x$(stat -L -c %T "$device") & 0xff))
        if served "$candidate"; then
            note "$device leads to id $candidate, which another process serves; trying another device"
            continue
        fi
        link=$tmp/zelhealth-$(basename "$device")
        ln -s "$device" "$link" || fail "cannot make the link $link"
        note "link $link -> $device (char $((0x$(stat -L -c %t "$device"))):$((0x$(stat -L -c %T "$device")))," \
            "so clients reach interface id $candidate)"
        start_driver "$candidate" "$link" --existing-node "$link"
        status=$?
        if [ "$status" -eq 0 ]; then
            id=$candidate
            node=$link
            break
        fi
        rm -f "$link"
        [ "$status" -eq 3 ] || fail "the driver failed (exit status $status)"
        note "id $candidate was taken meanwhile; trying another device"
    done
fi
[ -n "$id" ] || fail "found no interface id that is free on this machine"

# ---- 4. the client ------------------------------------------------------------

step "running the client: open, ioctls with input and output payload, close"
printf '    $ %s %s\n' "$(short "$client")" "$node"
"$client" "$node"
client_status=$?

# ---- 5. the same device through the command-line tool ----------------------

step "looking at the live interface with qxhealthctl"
printf '    $ %s list\n' "$(short "$ctl")"
"$ctl" list
list_status=$?
printf '    $ %s ping %s\n' "$(short "$ctl")" "$id"
"$ctl" ping "$id"
ping_status=$?
# 0x80207a02 is GET_SETTINGS (zelhealth_driver --help lists the codes).
printf '    $ %s ioctl %s 0x80207a02\n' "$(short "$ctl")" "$node"
"$ctl" ioctl "$node" 0x80207a02
ioctl_status=$?

# ---- 6. teardown --------------------------------------------------------------

if [ "$road" = node ]; then
    step "stopping the driver with SIGTERM: it unregisters the id and removes its node"
else
    step "stopping the driver with SIGTERM: it unregisters the id (the link is not its to remove)"
fi
pid=$driver_pid
kill -TERM "$pid"
wait "$pid"
driver_status=$?
driver_pid=

left=
if [ "$road" = node ] && [ -e "$node" ]; then left="$left node $node;"; fi
if kill -0 "$pid" 2>/dev/null; then left="$left process $pid;"; fi
if served "$id"; then
    # The endpoint went with the driver's process; a server bound under the
    # same name now is another process's.
    holder=$("$ctl" list 2>/dev/null | awk -v id="$id" '$1 == "server" && $2 == id { print $3 }')
    if [ "$holder" = "$pid" ]; then
        left="$left @qxhealths$id still bound;"
    else
        note "(id $id is served again meanwhile, by another process: pid ${holder:-unknown})"
    fi
fi
if [ -z "$left" ]; then
    if [ "$road" = node ]; then
        note "left behind: nothing (node gone, @qxhealths$id closed with the driver, driver $pid ended)"
    else
        note "left behind: nothing (@qxhealths$id closed with the driver, driver $pid ended; the link goes with the folder)"
    fi
else
    note "left behind:$left"
fi

step "summary"
note "client exit status $client_status, driver exit status $driver_status," \
    "qxhealthctl list/ping/ioctl $list_status/$ping_status/$ioctl_status"
if [ "$client_status" -eq 0 ] && [ "$driver_status" -eq 0 ] && [ "$list_status" -eq 0 ] &&
    [ "$ping_status" -eq 0 ] && [ "$ioctl_status" -eq 0 ] && [ -z "$left" ]; then
    note "demo finished: every step went as expected"
    exit 0
fi
note "demo finished: something went wrong (see above)"
exit 1
