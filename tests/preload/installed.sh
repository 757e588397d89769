#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shim as a user gets it: installed with cmake --install into a
# temporary prefix beside the library, exporting only the C library names
# it takes over, finding the library beside itself, and routing the payload
# checks from there.
# Usage: installed.sh BUILD-DIR DRIVER CLIENT
set -u -o pipefail
build=$1 driver=$2 client=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qxpreload-install.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
shim=$(find "$prefix" -name libqxtvointrfc64-preload.so)
[ -n "$shim" ] || { echo "FAIL: libqxtvointrfc64-preload.so is not installed"; exit 1; }
[ -e "$(dirname "$shim")/libqxtvointrfc64.so.3" ] || { echo "FAIL: the shim is not beside the library"; exit 1; }
echo "ok installed at ${shim#"$prefix"/}"

want="__open64_2 __open_2 __openat64_2 __openat_2 __poll_chk __ppoll_chk __read_chk close close_range closefrom dup dup2 dup3 epoll_create epoll_create1 epoll_ctl epoll_pwait epoll_pwait2 epoll_wait fclose fcntl fcntl64 ioctl isatty open open64 openat openat64 poll ppoll pselect read readv select tcdrain tcflow tcflush tcgetattr tcsendbreak tcsetattr write writev"
got=$(nm -D --defined-only "$shim" | awk '{ print $3 }' | sort | tr '\n' ' ')
[ "${got% }" = "$want" ] || { echo "FAIL: exports '$got', wanted '$want'"; exit 1; }
echo "ok it exports the C library names it takes over, and nothing else"

needs=$(ldd "$shim")
grep -q "libqxtvointrfc64.so.3 => $(dirname "$shim")/libqxtvointrfc64.so.3" <<<"$needs" ||
    { echo "FAIL: the shim does not find the library beside it:"; echo "$needs"; exit 1; }
echo "ok it finds the library beside itself"

bash "$here/run.sh" payload "$shim" "$driver" "$client"
