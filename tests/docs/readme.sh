#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The C code blocks of README.md, as a reader copies them: each is built
# against a staged install of this build (cmake --install into a temporary
# prefix, flags from its pkg-config file), with -Wall -Wextra -Werror.  With
# --run, each server block (one that registers REGISTER_SERVER) is then
# started as root under the usual umask, every other block is run against it
# as an unprivileged user, and the server is stopped with SIGTERM and, in a
# second round, SIGINT: it must exit 0 and leave no node behind.  The run
# happens in a mount namespace of its own with a fresh /tmp, so the fixed
# node path of the README meets no other run.
#
#   readme.sh --build-dir=DIR [--source-dir=DIR] [--config=CFG] [--run]
#             [--cc=cc] [--c-flags=..] [--link-flags=..]
#
# Exit 0: all passed; 77: skipped (a tool or root is missing); else failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="" source_dir="" config="" run=0
cc="${CC:-cc}" c_flags="" link_flags=""
for a in "$@"; do
    case "$a" in
    --build-dir=*) build_dir="${a#*=}" ;;
    --source-dir=*) source_dir="${a#*=}" ;;
    --config=*) config="${a#*=}" ;;
    --run) run=1 ;;
    --cc=*) cc="${a#*=}" ;;
    --c-flags=*) c_flags="${a#*=}" ;;
    --link-flags=*) link_flags="${a#*=}" ;;
    *) echo "readme.sh: unknown argument $a" >&2; exit 2 ;;
    esac
done
[ -n "$build_dir" ] || { echo "readme.sh: --build-dir is required" >&2; exit 2; }
[ -n "$source_dir" ] || source_dir="$(cd "$here/../.." && pwd)"
readme="$source_dir/README.md"

skip() { echo "SKIP: $*"; exit 77; }
for tool in pkg-config cmake; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
if [ $run = 1 ]; then
    # Root with root's powers: uid 0 in the machine's own user namespace.
    [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ] ||
        skip "the README's server makes a device node, which needs root"
    for tool in unshare setpriv mount; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
    unshare -m true 2>/dev/null || skip "no mount namespace for a private /tmp (unshare -m refused)"
fi

# clang's C driver leaves out the C++ half of its sanitizer runtimes, which a
# library built with -fsanitize=undefined calls into (as tests/install/run.sh).
c_link_extra=()
if [[ "$link_flags" == *-fsanitize=* ]] && "$cc" -dM -E -x c /dev/null 2>/dev/null | grep -q '__clang__'; then
    c_link_extra=(-fsanitize-link-c++-runtime -lstdc++)
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# In the build tree rather than /tmp, which the run covers with its own.
work="$(mktemp -d "$build_dir/readme-blocks.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

install_args=(--install "$build_dir" --prefix "$work/prefix")
[ -n "$config" ] && install_args+=(--config "$config")
if ! cmake "${install_args[@]}" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install into the staged prefix"
    exit 1
fi
pc="$(find "$work/prefix" -name qxtvointrfc64.pc -print -quit)"
[ -n "$pc" ] || { echo "FAIL: no qxtvointrfc64.pc was installed"; exit 1; }
libdir="$(dirname "$(dirname "$pc")")"
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs qxtvointrfc64)"
read -r -a cflags_a <<<"$c_flags"
read -r -a ldflags_a <<<"$link_flags"

# ---- extract: block-N.c for the N-th ```c block ------------------------------
awk -v dir="$work" '
    /^```c[[:space:]]*$/ { n++; file = sprintf("%s/block-%d.c", dir, n); inside = 1; next }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
' "$readme"
blocks=("$work"/block-*.c)
[ -e "${blocks[0]}" ] || { echo "FAIL: README.md has no C code block"; exit 1; }
echo "README.md has ${#blocks[@]} C code block(s)"

# ---- build ---------------------------------------------------------------------
servers=() clients=()
for src in "${blocks[@]}"; do
    name="$(basename "$src" .c)"
    first="$(grep -v -e '^#include' -e '^[[:space:]]*$' "$src" | head -n1 | cut -c1-50)"
    if "$cc" -Wall -Wextra -Werror ${cflags_a[@]+"${cflags_a[@]}"} "$src" -o "$work/$name" \
        "${pc_flags[@]}" ${ldflags_a[@]+"${ldflags_a[@]}"} ${c_link_extra[@]+"${c_link_extra[@]}"}; then
        pass "$name builds ($first...)"
        if grep -q REGISTER_SERVER "$src"; then servers+=("$work/$name"); else clients+=("$work/$name"); fi
    else
        fail "$name does not build:"
        cat -n "$src"
    fi
done
if [ $run = 0 ]; then
    [ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
    echo "all blocks build"
    exit 0
fi
[ $failures -eq 0 ] || { echo "$failures check(s) failed; nothing run"; exit 1; }
[ ${#servers[@]} -gt 0 ] || { echo "FAIL: no block serves an id (REGISTER_SERVER)"; exit 1; }

# ---- run, in a mount namespace with a /tmp of its own ------------------------------
# The node is the first /tmp/zelhealth... path that the server's block names.
export QX_LIB="$libdir" QX_SERVERS="${servers[*]}" QX_CLIENTS="${clients[*]}"
unshare -m -- bash -euo pipefail -c '
    mount --make-rprivate / 2>/dev/null || true
    mount -t tmpfs -o mode=1777 qxreadme /tmp
    umask 022
    failures=0
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    pass() { echo "ok: $*"; }
    for server in $QX_SERVERS; do
        node="$(grep -o "/tmp/zelhealth[A-Za-z0-9_.-]*" "$server.c" | head -n1)"
        [ -n "$node" ] || { fail "$(basename "$server") names no node under /tmp"; continue; }
        for sig in TERM INT; do
            # A background job of a script starts with SIGINT ignored; the
            # server gets the default disposition a terminal would give it.
            LD_LIBRARY_PATH="$QX_LIB" env --default-signal=INT,TERM "$server" & pid=$!
            for _ in $(seq 200); do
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
            for client in $QX_CLIENTS; do
                status=0
                out="$(setpriv --reuid=65534 --regid=65534 --clear-groups \
                       env LD_LIBRARY_PATH="$QX_LIB" timeout 30 "$client" 2>&1)" || status=$?
                [ $status -eq 0 ] && pass "$(basename "$client") ran as nobody: $out" ||
                    fail "$(basename "$client") as nobody exited $status: $out"
            done
            kill -$sig $pid
            for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
            if kill -0 $pid 2>/dev/null; then
                fail "$(basename "$server") still runs 10 s after SIG$sig"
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
' || failures=$((failures + 1))

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all README blocks build and run"
