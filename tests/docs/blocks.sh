# SPDX-License-Identifier: MIT
#
# Sourced by readme.sh and deploy.sh: the C code blocks of a Markdown file,
# as a reader copies them, built against a staged install of this build
# (cmake --install into a temporary prefix, flags from its pkg-config file)
# with -Wall -Wextra -Werror.
#
# Arguments of the sourcing script:
#   --build-dir=DIR [--source-dir=DIR] [--config=CFG] [--run]
#   [--cc=cc] [--c-flags=..] [--link-flags=..] [--driver=PATH] [--client=PATH]
# Then, with DOC set to the Markdown file: blocks_build.  It sets WORK (a
# temporary folder in the build tree, removed on exit), PREFIX and LIBDIR
# (the staged install), BLOCKS (the sources, WORK/block-N.c) and BUILT (their
# programs), and counts FAILURES.  blocks_stage alone makes the staged
# install; python_blocks checks the Python blocks and, as root, runs them.
# With BLOCKS_NODE_DIR set, every "/tmp/zelhealth" in a block is taken as
# "$BLOCKS_NODE_DIR/zelhealth": a run of its own, where no mount namespace
# can give it a /tmp of its own, meets no other run's node.
set -euo pipefail

build_dir="" source_dir="" config="" run=0 driver="" client=""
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
    --driver=*) driver="${a#*=}" ;;
    --client=*) client="${a#*=}" ;;
    *) echo "$(basename "$0"): unknown argument $a" >&2; exit 2 ;;
    esac
done
[ -n "$build_dir" ] || { echo "$(basename "$0"): --build-dir is required" >&2; exit 2; }
build_dir="$(cd "$build_dir" && pwd)"
[ -n "$source_dir" ] || source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

FAILURES=0
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
pass() { echo "ok: $*"; }
finish() {
    [ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed"; exit 1; }
    echo "all checks passed"
    exit 0
}
# Root with root's powers: uid 0 in the machine's own user namespace.
really_root() { [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; }

for tool in pkg-config cmake; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

# In the build tree rather than /tmp, which a run may cover with its own.
WORK="$(mktemp -d "$build_dir/doc-blocks.XXXXXX")"
NODE_TMP=""
trap 'rm -rf "$WORK" ${NODE_TMP:+"$NODE_TMP"}' EXIT
chmod 755 "$WORK"

# A folder of this run's own under /tmp, which every user may enter, for
# BLOCKS_NODE_DIR.
blocks_node_dir() {
    [ -n "$NODE_TMP" ] || { NODE_TMP="$(mktemp -d /tmp/qxblocks.XXXXXX)"; chmod 755 "$NODE_TMP"; }
    BLOCKS_NODE_DIR=$NODE_TMP
}

# The fenced blocks of LANGUAGE in DOC, as WORK/PREFIX-N.EXT.
blocks_extract() {
    local language=$1 prefix=$2 ext=$3
    awk -v dir="$WORK" -v language="$language" -v prefix="$prefix" -v ext="$ext" -v to="${BLOCKS_NODE_DIR:-}" '
        $0 ~ "^```" language "[[:space:]]*$" { n++; file = sprintf("%s/%s-%d.%s", dir, prefix, n, ext); inside = 1; next }
        /^```/ && inside { inside = 0; close(file); next }
        inside { if (to != "") gsub("/tmp/zelhealth", to "/zelhealth"); print > file }
    ' "$DOC"
}

blocks_stage() {
    [ -z "${PREFIX:-}" ] || return 0
    local install_args=(--install "$build_dir" --prefix "$WORK/prefix")
    [ -n "$config" ] && install_args+=(--config "$config")
    if ! cmake "${install_args[@]}" >"$WORK/install.log" 2>&1; then
        cat "$WORK/install.log"
        echo "FAIL: cmake --install into the staged prefix"
        exit 1
    fi
    PREFIX="$WORK/prefix"
    local pc
    pc="$(find "$PREFIX" -name qxtvointrfc64.pc -print -quit)"
    [ -n "$pc" ] || { echo "FAIL: no qxtvointrfc64.pc was installed"; exit 1; }
    LIBDIR="$(dirname "$(dirname "$pc")")"
}

blocks_build() {
    blocks_stage
    local pc_flags cflags_a ldflags_a c_link_extra=()
    read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" PKG_CONFIG_LIBDIR="$LIBDIR/pkgconfig" \
        pkg-config --cflags --libs qxtvointrfc64)"
    read -r -a cflags_a <<<"$c_flags"
    read -r -a ldflags_a <<<"$link_flags"
    # clang's C driver leaves out the C++ half of its sanitizer runtimes,
    # which a library built with -fsanitize=undefined calls into.
    if [[ "$link_flags" == *-fsanitize=* ]] && "$cc" -dM -E -x c /dev/null 2>/dev/null | grep -q '__clang__'; then
        c_link_extra=(-fsanitize-link-c++-runtime -lstdc++)
    fi

    blocks_extract c block c
    BLOCKS=() BUILT=()
    local src name first
    for src in "$WORK"/block-*.c; do
        [ -e "$src" ] || break
        BLOCKS+=("$src")
    done
    [ ${#BLOCKS[@]} -gt 0 ] || { echo "FAIL: ${DOC#"$source_dir"/} has no C code block"; exit 1; }
    echo "${DOC#"$source_dir"/} has ${#BLOCKS[@]} C code block(s)"
    for src in "${BLOCKS[@]}"; do
        name="$(basename "$src" .c)"
        first="$(grep -v -e '^#' -e '^[[:space:]]*$' "$src" | head -n1 | cut -c1-50)"
        if "$cc" -Wall -Wextra -Werror ${cflags_a[@]+"${cflags_a[@]}"} "$src" -o "$WORK/$name" \
            "${pc_flags[@]}" ${ldflags_a[@]+"${ldflags_a[@]}"} ${c_link_extra[@]+"${c_link_extra[@]}"}; then
            pass "$name builds ($first...)"
            BUILT+=("$WORK/$name")
        else
            fail "$name does not build:"
            cat -n "$src"
        fi
    done
}

# The Python blocks of DOC: each must compile; with RUN=1 (root, a plain
# build: python3 carries no sanitizer runtime) they run against the staged
# install, as a reader runs them.  A block that makes a qx.Server is started
# as root under umask 022 with its standard input on a pipe; once its node
# (the first /tmp/zelhealth... path it names, moved by BLOCKS_NODE_DIR, which
# must be set) is there with mode 0666, every other block runs as nobody and
# must exit 0; then the pipe is closed, and the server must exit 0 and leave
# no node behind.
python_blocks() {
    local run=$1 src n=0 servers=() clients=()
    command -v python3 >/dev/null || { echo "note: python3 is missing; the Python blocks of ${DOC#"$source_dir"/} are not checked"; return 0; }
    blocks_extract python py py
    for src in "$WORK"/py-*.py; do
        [ -e "$src" ] || break
        n=$((n + 1))
        if python3 -c 'import ast, sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])' "$src" 2>"$WORK/py.err"; then
            pass "$(basename "$src") parses"
        else
            fail "$(basename "$src") does not parse: $(cat "$WORK/py.err")"
            continue
        fi
        if grep -q 'qx\.Server(' "$src"; then servers+=("$src"); else clients+=("$src"); fi
    done
    [ $n -gt 0 ] || { fail "${DOC#"$source_dir"/} has no Python block"; return 0; }
    [ "$run" = 1 ] || return 0
    if [[ "$link_flags" == *-fsanitize=* ]]; then echo "note: an instrumented library; the Python blocks are not run"; return 0; fi
    local base=$BLOCKS_NODE_DIR module
    module="$(find "$PREFIX" -name qxtvointrfc.py -print -quit)"
    [ -n "$module" ] || { fail "no qxtvointrfc.py in the staged install"; return 0; }
    # Where nobody can read the module, the library and the blocks (the
    # build tree may be under /root, which only root may enter).
    mkdir -p -m 755 "$base/.py"
    cp "$module" "$LIBDIR"/libqxtvointrfc64.so* "$base/.py/"
    local env=(env PYTHONPATH="$base/.py" PYTHONDONTWRITEBYTECODE=1 QXTVOINTRFC_LIBRARY="$base/.py/libqxtvointrfc64.so.3")
    local server client node pid status out
    for server in "${servers[@]}"; do
        node="$(grep -o "$base/zelhealth[A-Za-z0-9_.-]*" "$server" | head -n1)"
        [ -n "$node" ] || { fail "$(basename "$server") names no node under /tmp"; continue; }
        rm -f "$WORK/stdin"
        mkfifo "$WORK/stdin"
        (umask 022; exec "${env[@]}" python3 "$server" <"$WORK/stdin" >"$WORK/server.out" 2>&1) & pid=$!
        exec 7>"$WORK/stdin"
        for _ in $(seq 300); do
            [ -c "$node" ] && [ "$(stat -c %a "$node")" = 666 ] && break
            kill -0 $pid 2>/dev/null || break
            sleep 0.05
        done
        if [ -c "$node" ] && [ "$(stat -c %a "$node")" = 666 ]; then
            pass "$(basename "$server") made $node, mode 0666 under umask 022"
            for client in "${clients[@]}"; do
                cp "$client" "$base/.py/"
                status=0
                out="$(setpriv --reuid=65534 --regid=65534 --clear-groups "${env[@]}" timeout 60 \
                    python3 "$base/.py/$(basename "$client")" 2>&1)" || status=$?
                [ $status -eq 0 ] && pass "$(basename "$client") ran as nobody: $out" ||
                    fail "$(basename "$client") as nobody exited $status: $out"
            done
        else
            fail "$(basename "$server") made no node $node with mode 0666: $(cat "$WORK/server.out")"
        fi
        exec 7>&-
        for _ in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
        kill -0 $pid 2>/dev/null && { fail "$(basename "$server") still runs 10 s after its input ended"; kill -KILL $pid; }
        status=0
        wait $pid || status=$?
        [ $status -eq 0 ] && pass "$(basename "$server") exited 0 when its input ended" ||
            fail "$(basename "$server") exited $status: $(cat "$WORK/server.out")"
        [ -e "$node" ] && fail "$node left behind" || pass "$node removed"
    done
}
