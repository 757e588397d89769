#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release), runs all of them on every CPU and on CPUs
# 0-1 (round trips beside the blocking and the both-sides-poll raw
# ping-pongs and a shared-memory floor, the fast path (qx_shm, as root),
# open/close, K pairs and M clients (1-65 on one interface), 256 interfaces
# in one process (registration, idle memory and wake-ups),
# a mid-rate caller, a caller every 1 ms, a cgroup quota of one CPU, memory),
# counts allocations and system calls per round trip, times the preload
# shim's ioctl beside qxIoctlRequest (bench/preload.sh), and rewrites the
# figures in docs/BENCHMARKS.md, the plot docs/bench-rtt.svg and the figures
# of README.md.  One command:
#
#   bench/run.sh
#
# Environment: QXBENCH_BUILD_DIR (default build/bench), QXBENCH_REPS
# (repetitions per figure, default 21; scaling makes a third as many),
# QXBENCH_MS (measured window per figure and repetition, default 120).  A
# full run takes about 6 minutes on 15 CPUs; the two-CPU pass is left out
# where there are only two.  The quota case needs root (it makes a cgroup
# and removes it) and is skipped, with the reason, without.
# Missing Debian packages are installed when running as root (the plot is
# drawn with python3-matplotlib, and left as it stands without it); the FUSE
# figures need root and /dev/fuse and are skipped, with the reason, without.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QXBENCH_BUILD_DIR:-$ROOT/build/bench}
REPS=${QXBENCH_REPS:-21}
MS=${QXBENCH_MS:-120}
OUT=$BUILD/bench-results

say() { printf 'bench/run.sh: %s\n' "$*" >&2; }

# ---- packages ----
packages=(cmake ninja-build g++ pkg-config python3 python3-matplotlib libfuse3-dev fuse3 libzmq3-dev liburing-dev strace util-linux)
if command -v dpkg-query >/dev/null; then
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        if [[ $(id -u) == 0 ]]; then
            say "installing ${missing[*]}"
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
                say "could not install some of ${missing[*]}; their benchmarks are skipped"
        else
            say "missing ${missing[*]} (not root, not installing); their benchmarks are skipped"
        fi
    fi
fi

# ---- build ----
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQX_BUILD_BENCHMARKS=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_EXAMPLES=OFF -DQX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target qxbench qxbench_count qxbench_ids
BIN=$BUILD/bench/qxbench
COUNTER=$BUILD/bench/libqxbench_count.so

# A FUSE daemon killed mid-run leaves its mount behind; take such mounts down.
cleanup() {
    awk '$2 ~ "^/tmp/qxbench-fuse-" {print $2}' /proc/mounts 2>/dev/null | while read -r m; do
        umount -l "$m" 2>/dev/null || true
        rmdir "$m" 2>/dev/null || true
    done
}
trap cleanup EXIT

rm -rf "$OUT"
mkdir -p "$OUT"

{
    lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket|Socket\(s\)|CPU max MHz|L1d|L2|L3|Hypervisor vendor)' || true
    echo "nproc: $(nproc)"
    echo "kernel: $(uname -srm)"
    free -h | awk 'NR==2 {print "memory: " $2}'
    echo "compiler: $(c++ --version | head -1)"
    echo "build: Release (-O3 -DNDEBUG), library and benchmarks"
} >"$OUT/machine.txt"

# ---- the benchmarks, on every CPU and on two ----
say "all CPUs ($(nproc)): $REPS repetitions of ${MS} ms"
"$BIN" all --reps "$REPS" --ms "$MS" --label all >"$OUT/all.jsonl"
if (($(nproc) > 2)); then
    say "CPUs 0-1"
    taskset -c 0,1 "$BIN" all --reps "$REPS" --ms "$MS" --label cores2 >"$OUT/cores2.jsonl"
fi

# ---- 256 interfaces in one server process ----
say "256 interfaces in one process"
ids=("all CPUs ($(nproc))=$OUT/ids-all.txt")
"$BUILD/bench/qxbench_ids" 256 2 >"$OUT/ids-all.txt"
if (($(nproc) > 2)); then
    taskset -c 0,1 "$BUILD/bench/qxbench_ids" 256 2 >"$OUT/ids-cores2.txt"
    ids+=("CPUs 0-1=$OUT/ids-cores2.txt")
fi

# ---- allocations and socket calls per message, at full speed ----
say "counted calls (LD_PRELOAD counter)"
count() { # impl payload [prefix...]
    local impl=$1 payload=$2
    shift 2
    LD_PRELOAD=$COUNTER "$@" "$BIN" count --impl "$impl" --payload "$payload" --n 20000 >>"$OUT/counts.jsonl" ||
        say "counted calls ${impl} ${payload} B failed"
}
for c in qx:0 qx:64 qx:4096 qx_shm:64 qx_shm:4096 raw:64 raw_cred:64 raw_spin:64 raw_poll:64 raw_poll_cred:64 qx_openclose:0 zmq:64 zmq:4096; do
    count "${c%%:*}" "${c##*:}"
done
if (($(nproc) > 2)); then
    count qx 0 taskset -c 0,1
    count qx 4096 taskset -c 0,1
fi

# ---- system calls per message: two counted traces, N1 and N2 trips ----
if command -v strace >/dev/null; then
    say "counted traces"
    trace() { # case impl payload n [prefix...]
        local name=$1 impl=$2 payload=$3 n=$4
        shift 4
        strace -f -qq -o "$OUT/strace-$name.log" "$@" "$BIN" count --impl "$impl" --payload "$payload" --n "$n" \
            >"$OUT/strace-$name.json"
    }
    for c in qx:64 qx:4096 qx_shm:64 raw:64; do
        impl=${c%%:*} payload=${c##*:}
        trace "${impl}_${payload}B-small" "$impl" "$payload" 1000
        trace "${impl}_${payload}B-big" "$impl" "$payload" 6000
    done
    # As an ordinary user: the reply's credentials are then checked against
    # this process's own effective uid.
    if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
        nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        if trace "qx_64B_unprivileged-small" qx 64 1000 "${nobody[@]}" &&
            trace "qx_64B_unprivileged-big" qx 64 6000 "${nobody[@]}"; then :; else
            say "unprivileged trace failed"
            rm -f "$OUT"/strace-qx_64B_unprivileged-*
        fi
    fi
fi

# ---- the preload shim beside qxIoctlRequest, on every CPU and on two ----
say "the preload shim"
preload_ok=0
if QXBENCH_BUILD_DIR="$BUILD" "$ROOT/bench/preload.sh" >"$OUT/preload.txt" 2>"$OUT/preload.err"; then
    preload_ok=1
else
    say "the preload shim's benchmark failed: $OUT/preload.err"
    rm -f "$OUT/preload.txt"
fi

# Debian's interpreter, the one python3-matplotlib installs for, before
# another python3 that PATH may find first.
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)
"$PYTHON" "$ROOT/bench/report.py" "$OUT" "$ROOT/docs/BENCHMARKS.md" "$ROOT/docs/bench-rtt.svg" "$ROOT/README.md"
if ((preload_ok)); then
    "$PYTHON" "$ROOT/bench/preload_report.py" "$OUT/preload.txt" "$ROOT/docs/BENCHMARKS.md"
fi
"$PYTHON" "$ROOT/bench/ids_report.py" "$ROOT/docs/BENCHMARKS.md" "${ids[@]}"
say "results in $OUT"
