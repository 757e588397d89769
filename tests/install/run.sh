#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build of the library into a temporary prefix, as a packager
# would stage it, checks what landed there (files, links, SONAME, exported
# symbols, dependencies), then builds the consumers in this folder against
# the staged copy -- consumer.c (and consumer.cc) through pkg-config, both
# through find_package -- and runs them.  The temporary prefix is removed on
# exit.
#
#   run.sh --build-dir=DIR [--source-dir=DIR] [--config=CFG] [--libdir=lib]
#          [--cc=gcc] [--cxx=g++] [--c-flags=..] [--cxx-flags=..]
#          [--link-flags=..] [--generator=Ninja]
#
# The flags are the ones the library was built with: a sanitizer build needs
# the consumers compiled and linked with the same -fsanitize options.
# Exit 0: all passed; 77: skipped (a tool is missing); anything else: failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="" source_dir="" config="" libdir="" generator=""
cc="${CC:-cc}" cxx="${CXX:-c++}" c_flags="" cxx_flags="" link_flags=""
for a in "$@"; do
  case "$a" in
    --build-dir=*) build_dir="${a#*=}" ;;
    --source-dir=*) source_dir="${a#*=}" ;;
    --config=*) config="${a#*=}" ;;
    --libdir=*) libdir="${a#*=}" ;;
    --cc=*) cc="${a#*=}" ;;
    --cxx=*) cxx="${a#*=}" ;;
    --c-flags=*) c_flags="${a#*=}" ;;
    --cxx-flags=*) cxx_flags="${a#*=}" ;;
    --link-flags=*) link_flags="${a#*=}" ;;
    --generator=*) generator="${a#*=}" ;;
    *) echo "run.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done
[ -n "$build_dir" ] || { echo "run.sh: --build-dir is required" >&2; exit 2; }
[ -n "$source_dir" ] || source_dir="$(cd "$here/../.." && pwd)"

for tool in pkg-config nm readelf cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

# clang links the C++ half of its static sanitizer runtimes (which a C++
# library built with -fsanitize=undefined calls into) only when its driver
# links C++; a C program that links such a library asks for it, and for the
# C++ runtime library that half needs.
c_link_extra=()
if [[ "$link_flags" == *-fsanitize=* ]] &&
   "$cc" -dM -E -x c /dev/null 2>/dev/null | grep -q '__clang__'; then
  c_link_extra=(-fsanitize-link-c++-runtime -lstdc++)
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/qxinstall.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

# ---- stage the install ----------------------------------------------------
install_args=(--install "$build_dir" --prefix "$prefix")
[ -n "$config" ] && install_args+=(--config "$config")
if ! cmake "${install_args[@]}" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install into the staged prefix"
  exit 1
fi
if [ -z "$libdir" ]; then
  pc="$(find "$prefix" -name qxtvointrfc64.pc -print -quit)"
  [ -n "$pc" ] || { echo "FAIL: no qxtvointrfc64.pc was installed"; exit 1; }
  libdir="$(dirname "$(dirname "${pc#"$prefix"/}")")"
fi
lib="$prefix/$libdir"
echo "staged into $prefix (libdir $libdir)"

# ---- what landed ----------------------------------------------------------
real="$lib/libqxtvointrfc64.so.3.2.0"
if [ -f "$real" ] && [ ! -L "$real" ]; then pass "real file libqxtvointrfc64.so.3.2.0"
else fail "$real is missing or not a regular file"; fi
for link in libqxtvointrfc64.so.3 libqxtvointrfc64.so; do
  if [ -L "$lib/$link" ] && [ "$(readlink -f "$lib/$link")" = "$(readlink -f "$real")" ]; then
    pass "$link -> $(readlink "$lib/$link")"
  else
    fail "$lib/$link is not a symbolic link to libqxtvointrfc64.so.3.2.0"
  fi
done
if cmp -s "$prefix/include/qxtvointrfc.h" "$source_dir/include/qxtvointrfc.h"; then
  pass "include/qxtvointrfc.h installed"
else
  fail "include/qxtvointrfc.h missing or differs from the source tree's"
fi
[ -f "$real" ] || { echo "$failures check(s) failed"; exit 1; }

# The public calls in the base node, the preload shim's private entry
# points in a node of their own (src/libqxtvointrfc.map); the nodes' names
# are the only other (absolute) symbols.
expected_symbols="qxCloseRequest@@QXTVOINTRFC64_3.0
qxCopyFromClient@@QXTVOINTRFC64_3.0
qxCopyToClient@@QXTVOINTRFC64_3.0
qxGetRequester@@QXTVOINTRFC64_3.0
qxIoctlRequest@@QXTVOINTRFC64_3.0
qxMakeDeviceNode@@QXTVOINTRFC64_3.0
qxNotifyReady@@QXTVOINTRFC64_3.2
qxOpenRequest@@QXTVOINTRFC64_3.0
qxPollRequest@@QXTVOINTRFC64_3.2
qxPreloadClose@@QXTVOINTRFC64_PRELOAD_3.1
qxPreloadIoctl@@QXTVOINTRFC64_PRELOAD_3.1
qxPreloadOpen@@QXTVOINTRFC64_PRELOAD_3.1
qxPreloadPoll@@QXTVOINTRFC64_PRELOAD_3.3
qxPreloadRead@@QXTVOINTRFC64_PRELOAD_3.3
qxPreloadWaitBegin@@QXTVOINTRFC64_PRELOAD_3.4
qxPreloadWaitEnd@@QXTVOINTRFC64_PRELOAD_3.4
qxPreloadWaitTake@@QXTVOINTRFC64_PRELOAD_3.4
qxPreloadWrite@@QXTVOINTRFC64_PRELOAD_3.3
qxReadRequest@@QXTVOINTRFC64_3.2
qxRegisterInterface@@QXTVOINTRFC64_3.0
qxRemoveDeviceNode@@QXTVOINTRFC64_3.0
qxSetStreamOps@@QXTVOINTRFC64_3.2
qxUnRegisterInterface@@QXTVOINTRFC64_3.0
qxWriteRequest@@QXTVOINTRFC64_3.2"
symbols="$(nm -D --defined-only --with-symbol-versions "$real" | awk '$2 != "A" {print $NF}' | LC_ALL=C sort)"
if [ "$symbols" = "$expected_symbols" ]; then
  pass "exports exactly the fifteen calls and the shim's nine, each in its version node"
else
  fail "exported symbols differ from the fifteen calls and the shim's nine:"
  diff <(echo "$expected_symbols") <(echo "$symbols") || true
fi
if nm -D --defined-only "$real" | awk '$2 != "A" {print $2}' | grep -qv '^T$'; then
  fail "an exported symbol is not a function in .text"
fi
if nm -D --defined-only "$real" | awk '$2 == "A" {print $NF}' | grep -qv '^QXTVOINTRFC64_'; then
  fail "an absolute symbol that is not a version node's name"
fi
for name in qxPreloadOpen qxPreloadIoctl qxPreloadClose qxPreloadRead qxPreloadWrite qxPreloadPoll; do
  if grep -q "$name" "$prefix/include/qxtvointrfc.h" 2>/dev/null; then
    fail "$name is in the public header"
  fi
done

dynamic="$(readelf -d "$real")"
if grep -q 'Library soname: \[libqxtvointrfc64.so.3\]' <<<"$dynamic"; then
  pass "SONAME libqxtvointrfc64.so.3"
else
  fail "SONAME is not libqxtvointrfc64.so.3: $(grep SONAME <<<"$dynamic" || echo none)"
fi
if grep -Eq '\(NEEDED\).*\[libstdc\+\+\.so\.[0-9]+\]' <<<"$dynamic"; then
  pass "libstdc++ is a NEEDED shared dependency"
else
  fail "libstdc++ is not a NEEDED dependency (linked statically?)"
fi
if grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic"; then
  fail "the installed library carries an RPATH/RUNPATH: $(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
fi
# Named export nodes, the shim's after the base one; a program built before
# they had names holds unversioned references, which bind to the base node's
# default definitions (tests/preload/old_caller.c runs one).
defined="$(readelf -V "$real" | sed -n '/Version definition section/,/Version needs section/p' |
  grep -o 'QXTVOINTRFC64_[^ ]*' | tr '\n' ' ')"
if [ "$defined" = "QXTVOINTRFC64_3.0 QXTVOINTRFC64_PRELOAD_3.1 QXTVOINTRFC64_3.0 QXTVOINTRFC64_3.2 QXTVOINTRFC64_3.0 QXTVOINTRFC64_PRELOAD_3.3 QXTVOINTRFC64_3.2 QXTVOINTRFC64_PRELOAD_3.4 QXTVOINTRFC64_PRELOAD_3.3 " ]; then
  pass "version nodes QXTVOINTRFC64_3.0, QXTVOINTRFC64_PRELOAD_3.1, QXTVOINTRFC64_3.2, QXTVOINTRFC64_PRELOAD_3.3 and QXTVOINTRFC64_PRELOAD_3.4, each after the one it follows"
else
  fail "the version nodes are not QXTVOINTRFC64_3.0, QXTVOINTRFC64_PRELOAD_3.1, QXTVOINTRFC64_3.2, QXTVOINTRFC64_PRELOAD_3.3 and QXTVOINTRFC64_PRELOAD_3.4: $defined"
fi

# ---- the consumers --------------------------------------------------------
# Runs a consumer, after making sure that it loads the staged library.
run_consumer() { # label binary [env...]
  local label="$1" bin="$2"
  shift 2
  local resolved
  resolved="$(env "$@" ldd "$bin" | awk '$1 == "libqxtvointrfc64.so.3" {print $3}')"
  if [ "$(readlink -f "$resolved" 2>/dev/null)" != "$(readlink -f "$real")" ]; then
    fail "$label loads libqxtvointrfc64.so.3 from '${resolved:-nowhere}', not the staged prefix"
    return
  fi
  if env "$@" timeout 60 "$bin"; then
    pass "$label ran"
  else
    fail "$label exited $?"
  fi
}

# Through pkg-config, looking at the staged prefix only.
export PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig"
if ! pkg-config --exists 'qxtvointrfc64 >= 3.0.0'; then
  fail "pkg-config does not find qxtvointrfc64 >= 3.0.0 in $PKG_CONFIG_PATH"
else
  pass "pkg-config qxtvointrfc64 $(pkg-config --modversion qxtvointrfc64)"
  read -r -a pc_flags <<<"$(pkg-config --cflags --libs qxtvointrfc64)"
  echo "pkg-config --cflags --libs: ${pc_flags[*]}"
  # The flags must name the staged copy: a .pc that still points at the
  # configured prefix would compile against whatever lies there.
  header_ok=0 libdir_ok=0
  for f in "${pc_flags[@]}"; do
    case "$f" in
      -I*) [ "$(readlink -f "${f#-I}/qxtvointrfc.h" 2>/dev/null)" = "$(readlink -f "$prefix/include/qxtvointrfc.h")" ] && header_ok=1 ;;
      -L*) [ "$(readlink -f "${f#-L}" 2>/dev/null)" = "$(readlink -f "$lib")" ] && libdir_ok=1 ;;
    esac
  done
  if [ $header_ok = 1 ] && [ $libdir_ok = 1 ]; then
    pass "pkg-config flags point into the staged prefix"
  else
    fail "pkg-config flags do not point into the staged prefix $prefix: the .pc says" \
      "'$(grep -m1 '^prefix=' "$lib/pkgconfig/qxtvointrfc64.pc")', fixed when it was configured" \
      "instead of following the install prefix"
  fi
  if [ $header_ok = 1 ] && [ $libdir_ok = 1 ]; then
    read -r -a cflags_a <<<"$c_flags"
    read -r -a cxxflags_a <<<"$cxx_flags"
    read -r -a ldflags_a <<<"$link_flags"
    if "$cc" -std=c11 -Wall -Wextra -Werror -pedantic "${cflags_a[@]}" \
        "$here/consumer.c" -o "$tmp/consumer_c_pc" "${pc_flags[@]}" "${ldflags_a[@]}" \
        ${c_link_extra[@]+"${c_link_extra[@]}"}; then
      pass "consumer.c built with $cc and pkg-config"
      run_consumer "consumer.c (pkg-config)" "$tmp/consumer_c_pc" LD_LIBRARY_PATH="$lib"
    else
      fail "consumer.c does not build with $cc -std=c11 -pedantic and pkg-config"
    fi
    if "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic "${cxxflags_a[@]}" \
        "$here/consumer.cc" -o "$tmp/consumer_cc_pc" "${pc_flags[@]}" "${ldflags_a[@]}"; then
      pass "consumer.cc built with $cxx and pkg-config"
      run_consumer "consumer.cc (pkg-config)" "$tmp/consumer_cc_pc" LD_LIBRARY_PATH="$lib"
    else
      fail "consumer.cc does not build with $cxx -std=c++17 and pkg-config"
    fi
  fi
fi
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

# Through find_package, as a separate project.
cmake_args=(-S "$here" -B "$tmp/cmake-build"
  -DCMAKE_PREFIX_PATH="$prefix" -DQX_STAGED_PREFIX="$prefix"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  -DCMAKE_C_FLAGS="$c_flags" -DCMAKE_CXX_FLAGS="$cxx_flags"
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
  -DQX_C_EXTRA_LINK="$(IFS=';'; echo ${c_link_extra[@]+"${c_link_extra[*]}"})")
[ -n "$generator" ] && cmake_args+=(-G "$generator")
if cmake "${cmake_args[@]}" >"$tmp/cmake-configure.log" 2>&1 &&
   cmake --build "$tmp/cmake-build" >"$tmp/cmake-build.log" 2>&1; then
  grep -- '-- qxtvointrfc64' "$tmp/cmake-configure.log" || true
  pass "find_package project built"
  # No LD_LIBRARY_PATH: the imported target's location is in the build rpath.
  run_consumer "consumer.cc (find_package)" "$tmp/cmake-build/consumer_cc"
  run_consumer "consumer.c (find_package)" "$tmp/cmake-build/consumer_c"
else
  cat "$tmp/cmake-configure.log" "$tmp/cmake-build.log" 2>/dev/null || true
  fail "the find_package project does not configure or build"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
