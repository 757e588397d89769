#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reliability campaign: builds the library and the stress programs (g++,
# preset default) and the fuzzers (clang, build/clang with
# -DQX_BUILD_FUZZERS=ON), runs the full load, fault, leak, memcheck and fuzz
# runs, and writes their figures into docs/RELIABILITY.md between the
# "figures" markers.  Logs go to build/reliability/.
#
#   tests/stress/reliability.sh            # the full campaign
#   EXCHANGES=200000 FUZZ_SECONDS=60 tests/stress/reliability.sh   # a shorter one
#   NO_DOC=1 tests/stress/reliability.sh   # leave docs/RELIABILITY.md alone
#
# Exits 0 when every run met its checks.
set -uo pipefail
cd "$(dirname "$0")/../.."

EXCHANGES=${EXCHANGES:-1000000}
CLIENTS=${CLIENTS:-16}
THREADS=${THREADS:-4}
IDS=${IDS:-8}
FUZZ_SECONDS=${FUZZ_SECONDS:-300}
JOBS=${JOBS:-4}
out=build/reliability
doc=docs/RELIABILITY.md
mkdir -p "$out"
rm -f "$out"/*.log "$out"/figures "$out"/results

echo "=== build (default, clang with fuzzers)"
cmake --preset default >"$out/build.log" 2>&1 &&
  cmake --build build/default -j "$JOBS" >>"$out/build.log" 2>&1 &&
  cmake --preset clang -DQX_BUILD_FUZZERS=ON >>"$out/build.log" 2>&1 &&
  cmake --build build/clang -j "$JOBS" --target qx_fuzz_server_request qx_fuzz_client_reply \
    >>"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }
bin=build/default/tests

failed=0
# run NAME COMMAND...
run() {
  local name=$1 rc
  shift
  echo "=== $name: $*"
  local t0=$SECONDS
  "$@" >"$out/$name.log" 2>&1
  rc=$?
  local verdict
  if [ $rc -eq 0 ]; then verdict=passed; else verdict="FAILED (exit $rc)"; failed=1; fi
  grep '^FIGURE ' "$out/$name.log" >>"$out/figures" || true
  grep -E '^(FAIL|# )' "$out/$name.log" | sed 's/^/    /' || true
  printf '%s|%s|%ss\n' "$name" "$verdict" $((SECONDS - t0)) >>"$out/results"
  echo "    $verdict in $((SECONDS - t0)) s"
}

run load "$bin/qx_load" --clients="$CLIENTS" --threads="$THREADS" --ids="$IDS" \
  --exchanges="$EXCHANGES" --timeout=1200
run faults "$bin/qx_faults" --waiters=8 --rounds=10 --flood-exchanges=20000 --storm-ops=5000
run leaks "$bin/qx_leaks" --open-cycles=10000 --register-cycles=1000
run valgrind tests/stress/valgrind.sh "$bin/qx_e2e" --exchanges=500

# The fuzzers, side by side.  New inputs go to build/clang/tests/fuzz-corpus.
fuzz() {
  local target=$1 work=build/clang/tests/fuzz-corpus/$1
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build/clang/tests/qx_fuzz_"$target" -max_total_time="$FUZZ_SECONDS" -max_len=8300 -timeout=90 \
    -print_final_stats=1 "$work" tests/fuzz/corpus/"$target" >"$out/fuzz_$target.log" 2>&1
}
echo "=== fuzz: $FUZZ_SECONDS s each, side by side"
t0=$SECONDS
fuzz server_request & p1=$!
fuzz client_reply & p2=$!
for target in server_request client_reply; do
  if [ "$target" = server_request ]; then wait $p1; else wait $p2; fi
  rc=$?
  log=$out/fuzz_$target.log
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')
  corpus=$(ls build/clang/tests/fuzz-corpus/"$target" tests/fuzz/corpus/"$target" | grep -vc ':$' || true)
  {
    echo "FIGURE fuzz $target.seconds $FUZZ_SECONDS s"
    echo "FIGURE fuzz $target.runs ${runs:-0} count"
    echo "FIGURE fuzz $target.runs_per_second ${rate:-0} 1/s"
    echo "FIGURE fuzz $target.edges_covered ${cov:-0} count"
    echo "FIGURE fuzz $target.corpus_files $corpus count"
  } >>"$out/figures"
  if [ $rc -eq 0 ]; then verdict=passed; else verdict="FAILED (exit $rc)"; failed=1; fi
  printf '%s|%s|%ss\n' "fuzz_$target" "$verdict" $((SECONDS - t0)) >>"$out/results"
  echo "    fuzz $target: $verdict, ${runs:-0} runs"
done

# ---- the figures into the document ------------------------------------------
if [ -z "${NO_DOC:-}" ] && [ -f "$doc" ]; then
  table=$out/table.md
  {
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -sr)," \
      "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo);" \
      "net.unix.max_dgram_qlen $(cat /proc/sys/net/unix/max_dgram_qlen 2>/dev/null || echo '?');" \
      "load $CLIENTS clients x $THREADS threads over $IDS ids; fuzzers $FUZZ_SECONDS s each."
    echo
    echo "| run | result | wall time |"
    echo "|---|---|---|"
    awk -F'|' '{printf "| %s | %s | %s |\n", $1, $2, $3}' "$out/results"
    echo
    echo "| program | figure | value | unit |"
    echo "|---|---|---|---|"
    awk '{printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5}' "$out/figures"
  } >"$table"
  awk -v table="$table" '
    /<!-- figures:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- figures:end -->/ { skip = 0 }
    !skip { print }
  ' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
  echo "=== figures written to $doc"
fi

if [ $failed -ne 0 ]; then echo "reliability: some runs FAILED"; exit 1; fi
echo "reliability: every run passed its checks"
