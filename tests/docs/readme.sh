#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The C code blocks of README.md, as a reader copies them: each is built
# against a staged install of this build (blocks.sh).  With
# --run, each server block (one that registers REGISTER_SERVER) is then
# started as root under the usual umask, every other block is run against it
# as an unprivileged user, and the server is stopped with SIGTERM and, in a
# second round, SIGINT: it must exit 0 and leave no node behind.  The run
# happens in a mount namespace of its own with a fresh /tmp, so the fixed
# node path of the README meets no other run; where unshare -m is refused
# (or QX_DOCS_NO_MOUNT_NS=1 asks for it), the blocks' /tmp/zelhealth paths
# move into a folder of the run's own instead.  The Python blocks must
# parse; with --run the server block makes its node and the client block
# runs against it as nobody (blocks.sh, python_blocks).
#
#   readme.sh --build-dir=DIR [--source-dir=DIR] [--config=CFG] [--run]
#             [--cc=cc] [--c-flags=..] [--link-flags=..]
#
# Exit 0: all passed; 77: skipped (a tool or root is missing); else failed.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/blocks.sh"
DOC="$source_dir/README.md"
mount_ns=1
if [ $run = 1 ]; then
    really_root || skip "the README's server makes a device node, which needs root"
    for tool in unshare setpriv mount mkfifo; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
    # Where no mount namespace gives the run a /tmp of its own, the blocks'
    # /tmp/zelhealth... paths are moved into a folder of the run's own.
    if [ "${QX_DOCS_NO_MOUNT_NS:-0}" = 1 ]; then
        mount_ns=0
        echo "note: QX_DOCS_NO_MOUNT_NS=1: the node paths move into a folder of this run's own"
    elif ! unshare -m true 2>/dev/null; then
        mount_ns=0
        echo "note: no mount namespace (unshare -m refused): the node paths move into a folder of this run's own"
    fi
    [ $mount_ns = 1 ] || blocks_node_dir
fi

blocks_build
if [ $run = 0 ]; then
    python_blocks 0
    finish
fi
[ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed; nothing run"; exit 1; }
servers=() clients=()
for program in "${BUILT[@]}"; do
    if grep -q REGISTER_SERVER "$program.c"; then servers+=("$program"); else clients+=("$program"); fi
done
[ ${#servers[@]} -gt 0 ] || { echo "FAIL: no block serves an id (REGISTER_SERVER)"; exit 1; }

# ---- run, in a mount namespace with a /tmp of its own ------------------------------
# The node is the first /tmp/zelhealth... path that the server's block names.
# The build may itself lie under /tmp, which the tmpfs hides: the files are
# named relative to WORK, the working directory across the mount.
rel() { local p; for p in "$@"; do printf '%s ' "${p#"$WORK"/}"; done; }
QX_LIB="$(rel "$LIBDIR")"; export QX_LIB="${QX_LIB% }" QX_SERVERS="$(rel "${servers[@]}")" QX_CLIENTS="$(rel "${clients[@]}")"
cd "$WORK"
if [ $mount_ns = 1 ]; then
    run_in=(unshare -m -- env QX_TMP=/tmp QX_MOUNT=1)
else
    run_in=(env QX_TMP="$BLOCKS_NODE_DIR" QX_MOUNT=0)
fi
"${run_in[@]}" bash -euo pipefail -c '
    if [ "$QX_MOUNT" = 1 ]; then
        mount --make-rprivate / 2>/dev/null || true
        mount -t tmpfs -o mode=1777 qxreadme /tmp
    fi
    # The unprivileged client may not reach the build tree (under /root, say):
    # the programs and the library go where every user can.
    mkdir -m 755 "$QX_TMP/.qxreadme"
    cp -a "$QX_LIB"/libqxtvointrfc64.so* $QX_SERVERS $QX_CLIENTS "$QX_TMP/.qxreadme/"
    QX_LIB=$QX_TMP/.qxreadme
    umask 022
    failures=0
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    pass() { echo "ok: $*"; }
    for built in $QX_SERVERS; do
        server=$QX_TMP/.qxreadme/$(basename "$built")
        node="$(grep -o "$QX_TMP/zelhealth[A-Za-z0-9_.-]*" "$built.c" | head -n1)"
        [ -n "$node" ] || { fail "$(basename "$server") names no node under $QX_TMP"; continue; }
        for sig in TERM INT; do
            # A background job of a script starts with SIGINT ignored; the
            # server gets the default disposition a terminal would give it.
            LD_LIBRARY_PATH="$QX_LIB" env --default-signal=INT,TERM "$server" & pid=$!
            # Bounds in wall time: on a loaded machine a try takes longer
            # than its sleep.
            deadline=$((SECONDS + 30))
            while [ "$SECONDS" -lt "$deadline" ]; do
                [ -c "$node" ] && [ "$(stat -c %a "$node")" = 666 ] && break
                kill -0 $pid 2>/dev/null || break
                sleep 0.05
            done
            if [ ! -c "$node" ]; then
                fail "$(basename "$server") made no node $node"
                kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null || true; continue
            fi
            mode="$(stat -c %a "$node")"
            [ "$mode" = 666 ] && pass "node $node is 0666 under umask 022" ||
                fail "node $node is 0$mode under umask 022, not 0666"
            for built_client in $QX_CLIENTS; do
                client=$QX_TMP/.qxreadme/$(basename "$built_client")
                status=0
                out="$(setpriv --reuid=65534 --regid=65534 --clear-groups \
                       env LD_LIBRARY_PATH="$QX_LIB" timeout 30 "$client" 2>&1)" || status=$?
                [ $status -eq 0 ] && pass "$(basename "$client") ran as nobody: $out" ||
                    fail "$(basename "$client") as nobody exited $status: $out"
            done
            kill -$sig $pid
            deadline=$((SECONDS + 30))
            while [ "$SECONDS" -lt "$deadline" ]; do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
            if kill -0 $pid 2>/dev/null; then
                fail "$(basename "$server") still runs 30 s after SIG$sig"
                kill -KILL $pid
            fi
            status=0
            wait $pid || status=$?
            [ $status -eq 0 ] && pass "$(basename "$server") exited 0 on SIG$sig" ||
                fail "$(basename "$server") exited $status on SIG$sig"
            [ -e "$node" ] && fail "$node left behind after SIG$sig" || pass "$node removed on SIG$sig"
        done
    done
    exit $((failures != 0))
' || FAILURES=$((FAILURES + 1))
cd - >/dev/null

# The Python blocks: the server makes its node, the client runs as nobody.
[ -n "${BLOCKS_NODE_DIR:-}" ] || blocks_node_dir
python_blocks 1
finish
