#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# process_locks_listed.sh SRC - every lock of the whole process is a
# ProcessLock, made and listed for fork() in src/core/fork.cc: no Mutex,
# pthread mutex or std::mutex of static storage anywhere else in the
# library's C++ sources (a member of a record is its owner's to put right
# after fork).  The preload shim (C, a library of its own) keeps its own.
set -euo pipefail
src=${1:?usage: process_locks_listed.sh SRC}
found=$(grep -rnE \
    '^(static |constinit |inline )*(qx::)?Mutex [A-Za-z_]+|static (constinit )?(qx::)?Mutex |std::(recursive_|timed_|shared_)?mutex|^(static |inline )*pthread_mutex_t |static pthread_mutex_t ' \
    --include='*.cc' --include='*.h' "$src" | grep -v "^$src/core/mutex.h:" || true)
if [ -n "$found" ]; then
    echo "locks of static storage that fork() does not know (make them ProcessLocks in src/core/fork.cc):"
    echo "$found"
    exit 1
fi
echo "ok: every process-wide lock is a ProcessLock"
