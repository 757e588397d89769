#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# test.sh [PRESET...] - the whole test suite, from a fresh clone.
#
# Installs what a Debian or Ubuntu machine lacks for the build and its tests
# (as root, with apt-get; as another user it prints the command to run and
# stops, or goes on without the packages whose tests then skip), then runs
# `cmake --workflow --preset PRESET` for each PRESET: configure, build, and
# the whole suite under ctest, every test in a network namespace of its own
# (tests/netns.sh).  Without arguments the preset is "default" (g++); the
# others are clang, asan and tsan.
#
# Exit status 0 when every workflow passed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

# Without these nothing builds.
required=(cmake ninja-build g++ libgtest-dev pkgconf)
# Without these some tests skip: memcheck (valgrind), the manual pages
# (scdoc builds them, man-db renders them in their test), the static probes
# (systemtap-sdt-dev's header; binutils' readelf finds them).
optional=(valgrind scdoc man-db systemtap-sdt-dev binutils)
for p in "${presets[@]}"; do
    case "$p" in
    clang) required+=(clang) ;;
    default | asan | tsan) ;;
    *)
        echo "test.sh: unknown preset '$p' (default, clang, asan, tsan)" >&2
        exit 2
        ;;
    esac
done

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
        echo "==> installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    elif [ ${#missing_required[@]} -gt 0 ]; then
        echo "test.sh: this machine lacks ${missing[*]}; install them as root with:" >&2
        echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    else
        echo "==> without ${missing_optional[*]} some tests skip; to run them too, as root:"
        echo "    apt-get install --no-install-recommends ${missing_optional[*]}"
    fi
fi

echo "==> $(tests/netns.sh --describe)"
for p in "${presets[@]}"; do
    echo "==> cmake --workflow --preset $p"
    cmake --workflow --preset "$p"
done
