#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# apt-install.sh PACKAGE... [--optional PACKAGE...] - installs with apt-get,
# as root, those of the packages that are not installed yet, and prints one
# line per step: apt-get's and dpkg's own output goes to a log, shown only
# when a step fails.  Used by tools/test.sh, examples/demo.sh and .ci/run.
#
# Packages after --optional are left out, with a note, when the machine's
# package lists do not know them (another release, another distribution);
# an unknown package before it is an error.
#
# Another process holding the package manager's locks (apt-get, dpkg,
# unattended-upgrades on a freshly booted machine) is waited for, with a
# line that names it, for at most QX_APT_LOCK_WAIT seconds (60; 0 fails at
# once); then the install fails, naming the holder again, rather than
# waiting without end or failing with half of apt-get's lines.
#
# Environment, for the tests: QX_APT_GET (apt-get), QX_APT_LOCKS (the lock
# files, blank-separated).
#
# Exit status: 0 when everything asked for is installed (or was already);
# 1 when something failed.
set -euo pipefail

apt_get=${QX_APT_GET:-apt-get}
locks=${QX_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
wait_max=${QX_APT_LOCK_WAIT:-60}
[[ "$wait_max" =~ ^[0-9]+$ ]] || { echo "apt-install.sh: QX_APT_LOCK_WAIT=$wait_max is not a number of seconds" >&2; exit 1; }

required=() optional=()
into=required
for a in "$@"; do
    if [ "$a" = --optional ]; then into=optional; continue; fi
    if [ $into = required ]; then required+=("$a"); else optional+=("$a"); fi
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in ${required[@]+"${required[@]}"} ${optional[@]+"${optional[@]}"}; do
    installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

log="$(mktemp "${TMPDIR:-/tmp}/qx-apt.XXXXXX")"
trap 'rm -f "$log"' EXIT
failed() {
    echo "    apt-get's last lines:" >&2
    tail -n 15 "$log" | sed 's/^/    | /' >&2
    echo "apt-install.sh: $*" >&2
    exit 1
}

# The process that holds one of the locks, as "PID (NAME) on FILE", from the
# kernel's table of POSIX locks (dpkg and apt take theirs with fcntl); empty
# when none is held.
holder() {
    local file inode pid
    for file in $locks; do
        [ -e "$file" ] || continue
        inode=$(stat -c %i "$file")
        # "1: POSIX  ADVISORY  WRITE 1234 fe:00:5375296 0 EOF"
        pid=$(awk -v inode="$inode" '$2 == "POSIX" || $2 == "OFDLCK" {
                n = split($6, dev, ":"); if (dev[n] == inode && $5 > 0) { print $5; exit } }' /proc/locks 2>/dev/null)
        if [ -n "$pid" ] && [ "$pid" != $$ ]; then
            echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone)) on $file"
            return
        fi
    done
}
wait_for_locks() {
    local who waited=0
    who=$(holder)
    [ -n "$who" ] || return 0
    if [ "$wait_max" -eq 0 ]; then
        echo "apt-install.sh: the package manager is busy: process $who; not installing ${missing[*]}" >&2
        echo "    (QX_APT_LOCK_WAIT=SECONDS waits for it)" >&2
        exit 1
    fi
    echo "    the package manager is busy: process $who; waiting up to $wait_max s (QX_APT_LOCK_WAIT)"
    while [ -n "$who" ] && [ $waited -lt "$wait_max" ]; do
        sleep 1
        waited=$((waited + 1))
        who=$(holder)
    done
    if [ -n "$who" ]; then
        echo "apt-install.sh: the package manager is still busy after $wait_max s: process $who;" \
            "not installing ${missing[*]}" >&2
        exit 1
    fi
    echo "    the package manager is free again after $waited s"
}
# Every apt-get waits for a lock taken between the look above and its own
# start, within the same bound, instead of failing at once.
apt() { DEBIAN_FRONTEND=noninteractive "$apt_get" -o DPkg::Lock::Timeout="$wait_max" "$@" >>"$log" 2>&1; }

echo "==> installing ${missing[*]} (apt-get)"
start=$SECONDS
wait_for_locks
apt update -q || failed "apt-get update failed"

# Packages the lists do not know: an error for a required one, a note for
# an optional one.
known() { "$apt_get" -s install --no-install-recommends "$1" >/dev/null 2>&1; }
wanted=()
for p in "${missing[@]}"; do
    if known "$p"; then
        wanted+=("$p")
    elif [[ " ${optional[*]-} " == *" $p "* ]]; then
        echo "    $p: not in this machine's package lists; left out (its tests skip)"
    else
        failed "$p is not in this machine's package lists"
    fi
done
[ ${#wanted[@]} -gt 0 ] || exit 0
wait_for_locks
apt install -y -q --no-install-recommends "${wanted[@]}" || failed "apt-get install ${wanted[*]} failed"
echo "    installed ${#wanted[@]} package(s) in $((SECONDS - start)) s"
