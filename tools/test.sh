#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# test.sh [PRESET...] - the whole test suite, from a fresh clone.
# test.sh --install-only [PRESET|STEP...] - only what they need, installed.
#
# Installs what a Debian or Ubuntu machine lacks for the build and its tests
# (as root, with tools/apt-install.sh; as another user it prints the command
# to run and stops, or goes on without the packages whose tests then skip),
# then runs `cmake --workflow --preset PRESET` for each PRESET: configure,
# build, and the whole suite under ctest, every test in a network namespace
# of its own (tests/netns.sh).  Without arguments the preset is "default"
# (g++); the others are clang, asan and tsan.  With --install-only nothing
# is built; besides the presets it knows the steps of .ci/run that need
# more: release (the Release builds with g++ and clang), packages (the
# Debian packages' check) and fuzz (the libFuzzer targets: clang and its
# runtime libraries).
#
# Exit status 0 when every workflow passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

install_only=0
if [ "${1:-}" = --install-only ]; then
    install_only=1
    shift
fi
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

# Without these nothing builds.
required=(cmake ninja-build g++ libgtest-dev pkgconf)
# Without these some tests skip: memcheck (valgrind), the manual pages
# (scdoc builds them, man-db renders them in their test), the static probes
# (systemtap-sdt-dev's header; binutils' readelf finds them), the Python
# binding (python3), the counted system calls (strace) and the clock demo
# (hwclock, in util-linux-extra since Debian 12).
optional=(valgrind scdoc man-db systemtap-sdt-dev binutils python3 strace util-linux-extra)
# clang's sanitizer and fuzzer runtimes: a package of their own since
# Debian 12 (libclang-rt-14-dev, and libclang-rt-dev for the default clang);
# part of clang's own packages before.
clang_runtime=(libclang-rt-dev)
for p in "${presets[@]}"; do
    case "$p" in
    clang | release) required+=(clang) ;;
    fuzz) required+=(clang) optional+=("${clang_runtime[@]}") ;;
    default | asan | tsan | packages) ;;
    *)
        if [ $install_only = 1 ]; then
            echo "test.sh: unknown preset or step '$p' (default, clang, asan, tsan, release, packages, fuzz)" >&2
        else
            echo "test.sh: unknown preset '$p' (default, clang, asan, tsan)" >&2
        fi
        exit 2
        ;;
    esac
    if [ $install_only = 0 ] && [[ "$p" =~ ^(release|packages|fuzz)$ ]]; then
        echo "test.sh: '$p' is a step of .ci/run, not a preset (--install-only knows it)" >&2
        exit 2
    fi
done

# Each package once, whichever presets and steps asked for it.
dedup() { printf '%s\n' "$@" | awk '!seen[$0]++'; }
mapfile -t required < <(dedup "${required[@]}")
mapfile -t optional < <(dedup "${optional[@]}")

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing_required=() missing_optional=()
if command -v dpkg-query >/dev/null 2>&1; then
    for p in "${required[@]}"; do installed "$p" || missing_required+=("$p"); done
    for p in "${optional[@]}"; do installed "$p" || missing_optional+=("$p"); done
else
    # Not a Debian system: look for the programs instead.
    for tool in cmake ninja c++ cc pkg-config; do
        command -v "$tool" >/dev/null 2>&1 || missing_required+=("$tool")
    done
    if [ ${#missing_required[@]} -gt 0 ]; then
        echo "test.sh: missing ${missing_required[*]}, and GoogleTest's headers and libraries" >&2
        exit 1
    fi
fi

missing=(${missing_required[@]+"${missing_required[@]}"} ${missing_optional[@]+"${missing_optional[@]}"})
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        tools/apt-install.sh ${missing_required[@]+"${missing_required[@]}"} \
            --optional ${missing_optional[@]+"${missing_optional[@]}"}
    elif [ ${#missing_required[@]} -gt 0 ]; then
        echo "test.sh: this machine lacks ${missing[*]}; install them as root with:" >&2
        echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    else
        echo "==> without ${missing_optional[*]} some tests skip; to run them too, as root:"
        echo "    apt-get install --no-install-recommends ${missing_optional[*]}"
    fi
fi
[ $install_only = 0 ] || exit 0

echo "==> $(tests/netns.sh --describe)"
for p in "${presets[@]}"; do
    echo "==> cmake --workflow --preset $p"
    cmake --workflow --preset "$p"
done
