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
# programs), and counts FAILURES.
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
trap 'rm -rf "$WORK"' EXIT
chmod 755 "$WORK"

blocks_build() {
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

    awk -v dir="$WORK" '
        /^```c[[:space:]]*$/ { n++; file = sprintf("%s/block-%d.c", dir, n); inside = 1; next }
        /^```/ && inside { inside = 0; close(file); next }
        inside { print > file }
    ' "$DOC"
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
