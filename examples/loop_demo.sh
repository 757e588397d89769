#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The loopback sample driver (examples/zelhealth_loop.c), read, written and
# polled through qxhealthctl.  As root, from the top of a built tree:
#   ./examples/loop_demo.sh [BUILD_DIR]      (default build/default)
set -eu -o pipefail
build=${1:-build/default}
loop=$build/examples/zelhealth_loop
ctl=$build/tools/qxhealthctl
[ -x "$loop" ] && [ -x "$ctl" ] || { echo "build first: cmake --workflow --preset default" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "the driver makes a device node: run as root" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/qxloop.XXXXXX")
node=$dir/zelhealth-loop
"$loop" "$node" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 250); do [ -e "$node" ] && break; sleep 0.02; done
step() { echo; echo "\$ qxhealthctl $*"; "$ctl" "$@"; }
step poll "$node"
step write "$node" 68656c6c6f0a
step poll "$node"
step read "$node"
echo; echo "a read of the empty loop waits for the next write:"
"$ctl" read "$node" &
reader=$!
sleep 0.5
step write "$node" 776f726c640a
wait $reader
