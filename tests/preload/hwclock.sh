#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The stock hwclock(8) against the sample clock driver, through the preload
# shim, as examples/rtc_demo.sh runs it: on a real node (root), through the
# symbolic-link road, and as a user who may not make nodes (nobody).
# Usage: hwclock.sh node|link|unprivileged RTC-DEMO BUILD-DIR
set -u -o pipefail
mode=$1 demo=$2 build=$3
# As root, in a network namespace of its own: the driver's ids are then
# nobody else's, and no other test's ids are its.
if [ "$(id -u)" -eq 0 ] && [ -z "${QX_PRELOAD_NETNS:-}" ] && command -v unshare >/dev/null &&
    unshare -n true 2>/dev/null; then
    QX_PRELOAD_NETNS=1 exec unshare -n bash "$0" "$@"
fi
skip() {
    echo "SKIP: $*"
    exit 77
}
PATH=$PATH:/usr/sbin:/sbin command -v hwclock >/dev/null || [ "$(id -u)" -eq 0 ] ||
    skip "hwclock is not installed (Debian: util-linux-extra), and this user cannot install it"

# An instrumented shim's code cannot run before its sanitizer has started,
# and hwclock's libcap-ng calls open from its constructor, before that.
shim=$build/src/preload/libqxtvointrfc64-preload.so
needs=$(ldd "$shim" 2>/dev/null)
if grep -Eq 'lib(asan|tsan|ubsan)\.so' <<<"$needs"; then
    skip "a sanitizer build's shim cannot be preloaded into hwclock (libcap-ng opens a file before the sanitizer starts)"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxhwclock.XXXXXX") || exit 1
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out
case $mode in
node)
    [ "$(id -u)" -eq 0 ] || skip "making a node needs root (the link and unprivileged runs cover this user)"
    QX_BUILD_DIR=$build bash "$demo" >"$out" 2>&1
    ;;
link)
    QX_BUILD_DIR=$build QX_DEMO_ROAD=link bash "$demo" >"$out" 2>&1
    ;;
unprivileged)
    [ "$(id -u)" -eq 0 ] || skip "needs root to become an unprivileged user (the link run covers this user)"
    command -v setpriv >/dev/null || skip "setpriv is not installed"
    # hwclock is installed first, as root, when it is missing.
    PATH=$PATH:/usr/sbin:/sbin command -v hwclock >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            util-linux-extra; } >/dev/null 2>&1
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    "${as_nobody[@]}" test -x "$build/examples/zelhealth_rtc" -a -r "$demo" 2>/dev/null ||
        skip "user 65534 cannot reach the build in $build"
    mkdir -m 1777 "$tmp/t"
    "${as_nobody[@]}" env TMPDIR="$tmp/t" QX_BUILD_DIR="$build" bash "$demo" >"$out" 2>&1
    ;;
esac
status=$?
cat "$out"
if [ "$status" -ne 0 ] && grep -q 'found no interface id that is free' "$out"; then
    skip "no device's minor leads to a free id"
fi
[ "$status" -eq 0 ] || { echo "FAIL: rtc_demo.sh exit status $status"; exit 1; }
grep -q '^==> rtc demo finished' "$out" || { echo "FAIL: the demo did not finish"; exit 1; }
if [ "$mode" != node ]; then
    grep -q 'takes the road through a symbolic link' "$out" || { echo "FAIL: not the link road"; exit 1; }
fi
echo "ok: hwclock ($mode)"
