#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# demo_by_hand.sh BUILD_DIR SOURCE_DIR: the block of docs/DEMO.md under
# "Running the pieces by hand", run as a reader pastes it line by line, as
# root: build/default is this build, the node path a folder of the run's
# own, and after the line that starts the driver in the background the run
# waits, as a reader would, until the driver says it is ready.  Every line
# must succeed, and `kill %1` must end the driver with its node removed.
set -euo pipefail
build=$1 src=$2
[ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ] ||
    { echo "SKIP: the driver makes a device node, which needs root"; exit 77; }
work="$(mktemp -d /tmp/qxdemo-hand.XXXXXX)"
trap 'rm -rf "$work"' EXIT
block="$(awk '/^## Running the pieces by hand/ { section = 1 } section && /^```sh/ { inside = 1; next }
    inside && /^```/ { exit } inside' "$src/docs/DEMO.md")"
[ -n "$block" ] || { echo "FAIL: docs/DEMO.md has no block under \"Running the pieces by hand\""; exit 1; }
script="$work/by-hand.sh"
{
    echo "set -e"
    while IFS= read -r line; do
        line="${line//\/tmp\/zelhealth/$work/zelhealth}"
        line="${line//build\/default\//$build/}"
        echo "$line"
        # A reader waits for the driver's "ready" line before the next one.
        if [[ "$line" =~ \&[[:space:]]*(#.*)?$ ]]; then
            echo 'for _ in $(seq 300); do [ -c '"$work"'/zelhealth42 ] && break; sleep 0.05; done'
        fi
    done <<<"$block"
    echo 'wait %1 || true'
    echo '[ ! -e '"$work"'/zelhealth42 ] || { echo "the node is left behind"; exit 1; }'
} >"$script"
status=0
out="$(cd "$work" && timeout 120 bash "$script" 2>&1)" || status=$?
if [ $status -eq 0 ]; then
    echo "$out" | sed 's/^/    | /' | tail -n 12
    echo "ok: the block ran, every line succeeded, and the driver left no node"
else
    echo "$out" | sed 's/^/    | /'
    echo "FAIL: the block exited $status:"
    cat -n "$script"
    exit 1
fi
