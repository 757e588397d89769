#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Debian packages of a build, made with CPack and checked as a machine
# would get them: their names, versions and dependencies, what each holds
# (and that no file is in two), then all three put into a fresh root (dpkg
# --root --unpack as root, dpkg -x otherwise), where the C and C++ consumers
# of tests/install build against the -dev package through pkg-config and
# find_package and run on the runtime package, and the tools package's
# qxhealthctl and manual pages work.
#
#   run.sh --build-dir=DIR [--source-dir=DIR] [--out=DIR] [--cc=cc] [--cxx=c++]
#          [--c-flags=..] [--generator=Ninja]
#
# --out keeps the packages in DIR.  Exit 0: passed; 77: skipped (a tool is
# missing, or the build is instrumented); anything else: failed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="" source_dir="" out="" generator="" c_flags=""
cc="${CC:-cc}" cxx="${CXX:-c++}"
for a in "$@"; do
    case "$a" in
    --build-dir=*) build_dir="${a#*=}" ;;
    --source-dir=*) source_dir="${a#*=}" ;;
    --out=*) out="${a#*=}" ;;
    --cc=*) cc="${a#*=}" ;;
    --cxx=*) cxx="${a#*=}" ;;
    --c-flags=*) c_flags="${a#*=}" ;;
    --generator=*) generator="${a#*=}" ;;
    *) echo "run.sh: unknown argument $a" >&2; exit 2 ;;
    esac
done
[ -n "$build_dir" ] || { echo "run.sh: --build-dir is required" >&2; exit 2; }
build_dir="$(cd "$build_dir" && pwd)"
[ -n "$source_dir" ] || source_dir="$(cd "$here/../.." && pwd)"

skip() { echo "SKIP: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg pkg-config cmake; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ "$c_flags" != *-fsanitize=* ]] || skip "packages are made from plain builds; this one is instrumented ($c_flags)"
[ -f "$build_dir/CPackConfig.cmake" ] || { echo "FAIL: $build_dir has no CPackConfig.cmake"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/qxdeb.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

part() { sed -n "s/^#define QX_VERSION_$1 \\([0-9][0-9]*\\)\$/\\1/p" "$source_dir/include/qxtvointrfc.h"; }
major=$(part MAJOR)
version="$major.$(part MINOR).$(part PATCH)-1"
arch="$(dpkg --print-architecture)"
prefix="$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")"
[ -n "$prefix" ] || prefix=/usr
man_built=0
[ -f "$build_dir/man/qxtvointrfc.3" ] && man_built=1

# ---- make them ----------------------------------------------------------------
if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$tmp/debs" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
fi
runtime=libqxtvointrfc64-$major dev=libqxtvointrfc64-dev tools=qxtvointrfc-tools python=python3-qxtvointrfc
packages=($runtime $dev $tools)
grep -q '"python"' "$build_dir/CPackConfig.cmake" && packages+=($python)
declare -A deb
for p in "${packages[@]}"; do
    a=$arch
    [ "$p" = $python ] && a=all
    deb[$p]="$tmp/debs/${p}_${version}_${a}.deb"
    if [ -f "${deb[$p]}" ]; then pass "made $(basename "${deb[$p]}")"; else fail "no $(basename "${deb[$p]}")"; fi
done
[ $failures -eq 0 ] || { ls -l "$tmp/debs"; exit 1; }
if [ -n "$out" ]; then
    mkdir -p "$out"
    cp "${deb[@]}" "$out/"
fi

# ---- control fields -----------------------------------------------------------
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
expect_field() { # package field extended-regex
    local got
    got="$(field "$1" "$2")"
    if grep -Eq -- "$3" <<<"$got"; then pass "$1 $2: $got"; else fail "$1 $2 is '$got', not /$3/"; fi
}
for p in "${packages[@]}"; do
    expect_field $p Package "^$p\$"
    expect_field $p Version "^${version//./\\.}\$"
    if [ $p = $python ]; then expect_field $p Architecture '^all$'; else expect_field $p Architecture "^$arch\$"; fi
done
expect_field $runtime Depends '(^|, )libc6 .*libstdc\+\+6'
expect_field $runtime Section '^libs$'
expect_field $dev Depends "(^|, )$runtime \\(= ${version//./\\.}\\)"
expect_field $tools Depends "(^|, )$runtime \\(= ${version//./\\.}\\)"
if dpkg-deb --ctrl-tarfile "${deb[$runtime]}" | tar -xO ./shlibs 2>/dev/null |
    grep -q "^libqxtvointrfc64 $major $runtime"; then
    pass "$runtime has a shlibs file for libqxtvointrfc64.so.$major"
else
    fail "$runtime has no shlibs line 'libqxtvointrfc64 $major $runtime ...'"
fi
if dpkg-deb --ctrl-tarfile "${deb[$runtime]}" | tar -xO ./triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig'; then
    pass "$runtime runs ldconfig through a trigger"
else
    fail "$runtime has no ldconfig trigger"
fi

# ---- contents: what each must hold and must not -------------------------------
for p in "${packages[@]}"; do
    dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$tmp/$p.files"
done
holds() { # package extended-regex what
    if grep -Eq -- "$2" "$tmp/$1.files"; then pass "$1 holds $3"; else fail "$1 lacks $3"; fi
}
lacks() { # package extended-regex what
    if grep -Eq -- "$2" "$tmp/$1.files"; then fail "$1 holds $3: $(grep -E -- "$2" "$tmp/$1.files" | tr '\n' ' ')"; else pass "$1 holds no $3"; fi
}
lib='lib(/[a-z0-9_-]+)?'
holds $runtime "/$lib/libqxtvointrfc64\\.so\\.$major\$" "the SONAME link"
holds $runtime "/$lib/libqxtvointrfc64\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+\$" "the library"
holds $runtime "share/doc/$runtime/copyright\$" "its copyright file"
holds $runtime "/$lib/libqxtvointrfc64-preload\\.so\$" "the preload shim"
lacks $runtime '(include/|libqxtvointrfc64\.so$|bin/|pkgconfig|cmake/|share/man/)' "development or tool file"
holds $dev 'include/qxtvointrfc\.h$' "the header"
holds $dev "/$lib/libqxtvointrfc64\\.so\$" "the .so link"
holds $dev 'pkgconfig/qxtvointrfc64\.pc$' "the pkg-config file"
holds $dev 'cmake/qxtvointrfc64/qxtvointrfc64Config\.cmake$' "the CMake package"
holds $dev "share/doc/$dev/copyright\$" "its copyright file"
lacks $dev '(\.so\.[0-9]|bin/)' "library or tool file"
holds $tools 'bin/qxhealthctl$' "qxhealthctl"
holds $tools "share/doc/$tools/copyright\$" "its copyright file"
lacks $tools '(include/|libqxtvointrfc64\.so)' "library or development file"
if [ -n "${deb[$python]:-}" ]; then
    expect_field $python Depends "(^|, )$runtime \\(>= ${version//./\\.}\\), python3"
    holds $python 'python3(\.[0-9]+)?/dist-packages/qxtvointrfc\.py$' "the module"
    holds $python "share/doc/$python/copyright\$" "its copyright file"
    lacks $python '(\.so|bin/|include/)' "library, tool or development file"
fi
if [ $man_built = 1 ]; then
    holds $dev 'share/man/man3/qxtvointrfc\.3$' "qxtvointrfc(3)"
    holds $dev 'share/man/man3/qxOpenRequest\.3$' "the call pages"
    holds $tools 'share/man/man1/qxhealthctl\.1$' "qxhealthctl(1)"
else
    echo "note: the manual pages were not built (no scdoc), so no package holds them"
fi
twice="$(sort "$tmp"/*.files | uniq -d)"
[ -z "$twice" ] && pass "no file is in two packages" || fail "files in two packages: $twice"

# ---- a fresh root -------------------------------------------------------------
root="$tmp/root"
mkdir -p "$root"
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; then
    # A dpkg database of its own: dpkg unpacks the three as one set, and
    # would refuse a file that two of them hold.  (Configuring would run
    # ldconfig, which a root without a system lacks; nothing else is left.)
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    if dpkg --root="$root" --force-depends --unpack "${deb[@]}" >"$tmp/dpkg.log" 2>&1; then
        pass "dpkg --root unpacked the ${#packages[@]} packages"
    else
        cat "$tmp/dpkg.log"
        fail "dpkg --root --unpack"
    fi
else
    for p in "${packages[@]}"; do dpkg-deb -x "${deb[$p]}" "$root"; done
    pass "dpkg-deb -x put the ${#packages[@]} packages in the root (not root: no dpkg database)"
fi
libdir="$(dirname "$(find "$root$prefix" -name qxtvointrfc64.pc -print -quit)")"
libdir="${libdir%/pkgconfig}"
[ -f "$libdir/libqxtvointrfc64.so.$major" ] || { fail "no library in the root"; exit 1; }

run_consumer() { # label binary
    local resolved
    resolved="$(LD_LIBRARY_PATH="$libdir" ldd "$2" | awk '$1 == "libqxtvointrfc64.so.'"$major"'" {print $3}')"
    case "$resolved" in
    "$root"/*) ;;
    *) fail "$1 loads libqxtvointrfc64.so.$major from '${resolved:-nowhere}', not the root"; return ;;
    esac
    if LD_LIBRARY_PATH="$libdir" timeout 60 "$2"; then pass "$1 ran on the runtime package"; else fail "$1 exited $?"; fi
}

# pkg-config, looking at the root only.
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs qxtvointrfc64)"
if "$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$source_dir/tests/install/consumer.c" \
    -o "$tmp/consumer_c" "${pc_flags[@]}"; then
    pass "consumer.c built against $dev with pkg-config (${pc_flags[*]})"
    run_consumer "consumer.c (pkg-config)" "$tmp/consumer_c"
else
    fail "consumer.c does not build against $dev"
fi
if "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic "$source_dir/tests/install/consumer.cc" \
    -o "$tmp/consumer_cc" "${pc_flags[@]}"; then
    pass "consumer.cc built against $dev with pkg-config"
    run_consumer "consumer.cc (pkg-config)" "$tmp/consumer_cc"
else
    fail "consumer.cc does not build against $dev"
fi
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

# find_package, as a project of its own.
cmake_args=(-S "$source_dir/tests/install" -B "$tmp/cmake-build"
    -DCMAKE_PREFIX_PATH="$root$prefix" -DQX_STAGED_PREFIX="$root"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
[ -n "$generator" ] && cmake_args+=(-G "$generator")
if cmake "${cmake_args[@]}" >"$tmp/cmake.log" 2>&1 && cmake --build "$tmp/cmake-build" >>"$tmp/cmake.log" 2>&1; then
    pass "find_package project built against $dev"
    run_consumer "consumer.c (find_package)" "$tmp/cmake-build/consumer_c"
    run_consumer "consumer.cc (find_package)" "$tmp/cmake-build/consumer_cc"
else
    cat "$tmp/cmake.log"
    fail "the find_package project does not build against $dev"
fi

# The Python package, on the runtime package's library.
if [ -n "${deb[$python]:-}" ] && command -v python3 >/dev/null; then
    module_dir="$(dirname "$(find "$root$prefix" -name qxtvointrfc.py -print -quit)")"
    if got="$(PYTHONPATH="$module_dir" PYTHONDONTWRITEBYTECODE=1 QXTVOINTRFC_LIBRARY="$libdir/libqxtvointrfc64.so.$major" \
        python3 -c 'import qxtvointrfc as q; print("%d.%d.%d" % q.VERSION); q.register_client(7); q.unregister(7)' 2>&1)" &&
        [ "$got" = "${version%-1}" ]; then
        pass "$python: the module loads the runtime package's library ($got)"
    else
        fail "$python: $got"
    fi
fi

# The tools package.
ctl="$root$prefix/bin/qxhealthctl"
got="$(LD_LIBRARY_PATH="$libdir" "$ctl" --version 2>&1 || true)"
[ "$got" = "qxhealthctl ${version%-1}" ] && pass "$tools: $got" || fail "$tools: qxhealthctl --version says '$got'"
# Its exec command finds the runtime package's shim beside the library.
shim="$(readlink -f "$libdir/libqxtvointrfc64-preload.so" 2>/dev/null || true)"
got="$(LD_LIBRARY_PATH="$libdir" "$ctl" exec -- sh -c 'printf %s "$LD_PRELOAD"' 2>&1 || true)"
[ -n "$shim" ] && [ "$got" = "$shim" ] && pass "$tools: qxhealthctl exec preloads $runtime's shim" ||
    fail "$tools: qxhealthctl exec preloads '$got', not the runtime package's shim"
if [ $man_built = 1 ] && command -v man >/dev/null; then
    for page in "3 qxOpenRequest" "1 qxhealthctl"; do
        # shellcheck disable=SC2086
        if MANWIDTH=80 man --warnings -M "$root$prefix/share/man" $page 2>"$tmp/man.err" | grep -q '^NAME' &&
            [ ! -s "$tmp/man.err" ]; then
            pass "man $page from the root"
        else
            fail "man $page from the root: $(cat "$tmp/man.err")"
        fi
    done
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all package checks passed"
