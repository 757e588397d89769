#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the preload shim costs: builds the benchmarks (Release, build/bench)
# and runs qxbench_preload on every CPU and on CPUs 0-1.
#
#   bench/preload.sh
#
# Environment: QXBENCH_BUILD_DIR (default build/bench), QXBENCH_BLOCKS
# (default 15), QXBENCH_ITERATIONS (calls per block, default 20000).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QXBENCH_BUILD_DIR:-$ROOT/build/bench}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQX_BUILD_BENCHMARKS=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_EXAMPLES=OFF -DQX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target qxbench_preload qxtvointrfc64-preload
args=("$BUILD/src/preload/libqxtvointrfc64-preload.so" --blocks "${QXBENCH_BLOCKS:-15}"
    --iterations "${QXBENCH_ITERATIONS:-20000}")
echo "## all CPUs ($(nproc))"
"$BUILD/bench/qxbench_preload" "${args[@]}"
if [ "$(nproc)" -gt 2 ] && command -v taskset >/dev/null; then
    echo "## CPUs 0-1"
    taskset -c 0,1 "$BUILD/bench/qxbench_preload" "${args[@]}"
fi
