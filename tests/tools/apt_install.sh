#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# tools/apt-install.sh against a stand-in apt-get and lock files of its own
# (nothing touches the machine's package manager): a lock held by another
# process is named and waited for within QX_APT_LOCK_WAIT, or fails at once
# with 0; packages the lists do not know are an error when required and a
# note when optional; apt-get's own lines show only when it fails.
set -euo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/apt-install.sh"
command -v perl >/dev/null || { echo "skipped: no perl to hold a lock"; exit 77; }
work="$(mktemp -d)"
holder_pid=
trap '[ -z "$holder_pid" ] || kill $holder_pid 2>/dev/null; rm -rf "$work"' EXIT

# apt-get as the script calls it: -s install NAME knows every name but
# qx-unknown-*; install fails for qx-broken; each call is logged.
cat >"$work/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$QX_STUB_LOG"
case " $* " in
*" -s install "*qx-unknown*) exit 100 ;;
*" -s install "*) exit 0 ;;
*" install "*qx-broken*) echo "E: qx-broken has unmet dependencies"; exit 100 ;;
esac
echo "Selecting previously unselected package $*"
echo "Unpacking ... Setting up ..."
STUB
chmod +x "$work/apt-get"
lock="$work/lock-frontend"
: >"$lock"
export QX_APT_GET="$work/apt-get" QX_APT_LOCKS="$work/absent $lock" QX_STUB_LOG="$work/calls"

# Holds a POSIX write lock on the file, as dpkg does, for $1 seconds.
hold() {
    perl -e 'use Fcntl; open(my $f, "+<", $ARGV[0]) or die; my $s = pack("s s l l i", F_WRLCK, 0, 0, 0, 0); fcntl($f, F_SETLK, $s) or die "lock: $!"; print "locked\n"; $| = 1; sleep $ARGV[1];' \
        "$lock" "$1" >"$work/held" &
    holder_pid=$!
    for _ in $(seq 100); do grep -q locked "$work/held" 2>/dev/null && return; sleep 0.05; done
    echo "FAIL: the lock holder did not start"; exit 1
}
release() { [ -z "$holder_pid" ] || kill $holder_pid 2>/dev/null || true; [ -z "$holder_pid" ] || wait $holder_pid 2>/dev/null || true; holder_pid=; }

failures=0
# case: name | lock (none, keep, 1s) | QX_APT_LOCK_WAIT | packages | exit | wanted in output | unwanted in output | apt-get calls
cases=(
    "busy, no wait|keep|0|qx-a|1|package manager is busy: process HOLDER (perl)|Unpacking|"
    "busy past the wait|keep|2|qx-a|1|still busy after 2 s: process HOLDER (perl)|Unpacking|"
    "freed while waited for|1s|20|qx-a|0|free again|Unpacking|install -y"
    "free, quiet on success|none|60|qx-a qx-b|0|installed 2 package(s)|Selecting|-o DPkg::Lock::Timeout=60 install -y -q --no-install-recommends qx-a qx-b"
    "unknown optional|none|60|qx-a --optional qx-unknown-c|0|qx-unknown-c: not in this machine's package lists; left out|Unpacking|install -y -q --no-install-recommends qx-a"
    "unknown required|none|60|qx-unknown-a|1|qx-unknown-a is not in this machine's package lists||"
    "install fails|none|60|qx-broken|1|qx-broken has unmet dependencies||install -y"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name held wait packages want_status want unwanted calls <<<"$c"
    : >"$work/calls"
    case "$held" in keep) hold 60 ;; 1s) hold 1 ;; esac
    want=${want//HOLDER/$holder_pid}
    status=0
    # shellcheck disable=SC2086
    out="$(QX_APT_LOCK_WAIT=$wait timeout 60 bash "$script" $packages 2>&1)" || status=$?
    release
    ok=1
    [ "$status" = "$want_status" ] || { echo "FAIL: $name: exit $status, not $want_status"; ok=0; }
    grep -qF -- "$want" <<<"$out" || { echo "FAIL: $name: no line with \"$want\""; ok=0; }
    if [ -n "$unwanted" ] && grep -qF -- "$unwanted" <<<"$out"; then echo "FAIL: $name: apt-get's own lines shown"; ok=0; fi
    if [ -n "$calls" ]; then
        grep -qF -- "$calls" "$work/calls" || { echo "FAIL: $name: apt-get was not called with \"$calls\""; ok=0; }
    elif [ "$want_status" = 1 ] && [ "$held" = keep ] && [ -s "$work/calls" ]; then
        echo "FAIL: $name: apt-get was called while the lock was held: $(cat "$work/calls")"; ok=0
    fi
    if [ $ok = 1 ]; then echo "ok: $name"; else failures=$((failures + 1)); printf '%s\n' "$out" | sed 's/^/    | /'; fi
done
[ $failures -eq 0 ] && echo "all cases passed"
