#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a stress program (and the server processes it starts) under
# valgrind's memcheck; any error or leak fails the run.
#   valgrind.sh <program> [args...]
set -euo pipefail
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: skipped"
  exit 77
fi
# Sanitizer builds cannot run under valgrind.
# (nm's output is taken whole first: grep -q would close the pipe early.)
symbols=$(nm -D "$1" 2>/dev/null || true)
if grep -q -E '__asan_init|__tsan_init' <<<"$symbols"; then
  echo "sanitizer build: skipped under valgrind"
  exit 77
fi
# Valgrind before 3.20 cannot read the DWARF 5 that clang writes by default;
# memcheck runs on the g++ build.
comment=$(readelf -p .comment "$1" 2>/dev/null || true)
if grep -q clang <<<"$comment" && ! valgrind --version | grep -qE 'valgrind-3\.(2[0-9]|[3-9][0-9])'; then
  echo "clang build and $(valgrind --version): skipped under valgrind"
  exit 77
fi
exec valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --trace-children=yes --child-silent-after-fork=no \
  --track-fds=no "$@"
