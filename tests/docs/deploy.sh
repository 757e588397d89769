#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# docs/DEPLOY.md against what it describes.  Without --run (any user): the
# unit, tmpfiles.d and sysusers.d files of examples/systemd are the ones the
# page shows, systemd-analyze accepts the unit, and the page's C block builds
# against a staged install (blocks.sh).  With --run (root), in a mount
# namespace with a /run of its own:
#  - the files' road: systemd-sysusers and systemd-tmpfiles make the user and
#    the node in a fresh root; the sample driver runs as that user on that
#    node, as the unit starts it, and serves the sample client of root and
#    of another user;
#  - the page's privilege drop: the program makes its node as root and hands
#    it over, runs as the user with no capability left, serves a client of
#    root and one of the user, and removes its node on SIGTERM.
#
#   deploy.sh --build-dir=DIR --driver=PATH --client=PATH [--source-dir=DIR]
#             [--config=CFG] [--run] [--cc=cc] [--c-flags=..] [--link-flags=..]
#
# Exit 0: all passed; 77: skipped (a tool or root is missing); else failed.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/blocks.sh"
DOC="$source_dir/docs/DEPLOY.md"
files="$source_dir/examples/systemd"
unit="$files/zelhealth-driver.service"
tmpfiles="$files/tmpfiles.d/zelhealth.conf"
sysusers="$files/sysusers.d/zelhealth.conf"

[ -z "$driver" ] || driver="$(realpath "$driver")"
[ -z "$client" ] || client="$(realpath "$client")"
if [ $run = 1 ]; then
    really_root || skip "the road of the page makes device nodes and changes users, which needs root"
    for tool in unshare setpriv mount systemd-sysusers systemd-tmpfiles python3; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    unshare -m true 2>/dev/null || skip "no mount namespace for a private /run (unshare -m refused)"
    [ -x "$driver" ] && [ -x "$client" ] || { echo "FAIL: --driver and --client must name the sample programs"; exit 1; }
fi

blocks_build
[ ${#BUILT[@]} -eq 1 ] || fail "wanted one C block (the privilege drop), built ${#BUILT[@]}"

if [ $run = 0 ]; then
    # ---- the files are the page's ------------------------------------------------
    awk -v dir="$WORK" '
        /^```ini[[:space:]]*$/ { n++; file = sprintf("%s/shown-%d.ini", dir, n); inside = 1; printf "" > file; next }
        /^```/ && inside { inside = 0; close(file); next }
        inside { print > file }
    ' "$DOC"
    for f in "$unit" "$tmpfiles" "$sysusers"; do
        grep -v 'SPDX-License-Identifier' "$f" >"$WORK/file.ini"
        shown=0
        for s in "$WORK"/shown-*.ini; do
            [ -e "$s" ] && cmp -s "$s" "$WORK/file.ini" && shown=1
        done
        [ $shown = 1 ] && pass "DEPLOY.md shows ${f#"$source_dir"/} as it is" ||
            fail "DEPLOY.md does not show ${f#"$source_dir"/} as it is"
    done
    # ---- systemd accepts the unit --------------------------------------------
    if command -v systemd-analyze >/dev/null && [ -x "$driver" ]; then
        mkdir -p "$WORK/units"
        sed "s|^ExecStart=[^ ]*|ExecStart=$driver|" "$unit" >"$WORK/units/zelhealth-driver.service"
        if out="$(cd "$WORK/units" && systemd-analyze verify --man=no ./zelhealth-driver.service 2>&1)" && [ -z "$out" ]; then
            pass "systemd-analyze verify accepts the unit"
        else
            fail "systemd-analyze verify: $out"
        fi
    else
        echo "note: systemd-analyze is not installed; the unit is not verified"
    fi
    finish
fi
[ "$FAILURES" -eq 0 ] || { echo "$FAILURES check(s) failed; nothing run"; exit 1; }

# ---- the road, in a mount namespace with a /run of its own --------------------------
# Every program runs from there too: the users it runs as may not reach the
# build tree (under /root, say).
export QX_DROP="${BUILT[0]}" QX_LIB="$LIBDIR" QX_CTL="$PREFIX/bin/qxhealthctl" QX_DRIVER="$driver" \
    QX_CLIENT="$client" QX_SYSUSERS="$sysusers" QX_TMPFILES="$tmpfiles"
unshare -m -- bash -euo pipefail -c '
    mount --make-rprivate / 2>/dev/null || true
    mount -t tmpfs -o mode=755 qxdeploy /run
    failures=0
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    pass() { echo "ok: $*"; }
    bin=/run/.qxdeploy
    mkdir -m 755 $bin
    cp -a "$QX_LIB"/libqxtvointrfc64.so* "$QX_DROP" "$QX_CTL" "$QX_DRIVER" "$QX_CLIENT" $bin/
    export LD_LIBRARY_PATH=$bin
    drop=$bin/$(basename "$QX_DROP") ctl=$bin/qxhealthctl
    driver=$bin/$(basename "$QX_DRIVER") client=$bin/$(basename "$QX_CLIENT")
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

    # The files: sysusers.d and tmpfiles.d in a fresh root, and the driver as
    # the unit starts it (the user, no groups, the existing node).
    root=/run/.qxroot
    mkdir -p $root/etc
    systemd-sysusers --root=$root "$QX_SYSUSERS" >/run/sysusers.log 2>&1 || { cat /run/sysusers.log; fail "systemd-sysusers"; }
    systemd-tmpfiles --create --root=$root "$QX_TMPFILES" >/run/tmpfiles.log 2>&1 || { cat /run/tmpfiles.log; fail "systemd-tmpfiles --create"; }
    uid="$(awk -F: "\$1 == \"zelhealth\" {print \$3}" $root/etc/passwd)"
    gid="$(awk -F: "\$1 == \"zelhealth\" {print \$4}" $root/etc/passwd)"
    node=$root/run/zelhealth/zelhealth42
    [ -n "$uid" ] && pass "systemd-sysusers made the user zelhealth ($uid:$gid)" || fail "no user zelhealth"
    got="$(stat -c "%F %t:%T %a %u:%g" $node 2>/dev/null || echo missing)"
    [ "$got" = "character special file ff:2a 666 $uid:$gid" ] && pass "systemd-tmpfiles made the node: $got" ||
        fail "the node is "$got", not "character special file ff:2a 666 $uid:$gid""
    [ "$(stat -c %u $root/run/zelhealth)" = "$uid" ] && pass "/run/zelhealth belongs to the driver'"'"'s user" ||
        fail "/run/zelhealth belongs to $(stat -c %u $root/run/zelhealth)"
    if [ -n "$uid" ] && [ -c $node ]; then
        setpriv --reuid="$uid" --regid="$gid" --clear-groups env --default-signal=INT,TERM \
            "$driver" --existing-node $node >/run/driver.log 2>&1 &
        pid=$!
        for _ in $(seq 250); do grep -q "^\[driver\] ready:" /run/driver.log && break; sleep 0.02; done
        grep -q "^\[driver\] ready:" /run/driver.log && pass "the sample driver serves the node as uid $uid" ||
            { cat /run/driver.log; fail "the sample driver did not get ready as uid $uid"; }
        for who in root nobody; do
            if [ $who = root ]; then as=(); else as=("${as_nobody[@]}"); fi
            status=0
            ${as[@]+"${as[@]}"} timeout 60 "$client" $node >/run/client.log 2>&1 || status=$?
            [ $status -eq 0 ] && grep -q "every step answered as expected" /run/client.log &&
                pass "the sample client of $who is served" ||
                { cat /run/client.log; fail "the sample client of $who exited $status"; }
        done
        kill -TERM $pid
        status=0
        wait $pid || status=$?
        [ $status -eq 0 ] && pass "the sample driver exited 0 on SIGTERM" || fail "the sample driver exited $status on SIGTERM"
    fi

    # The page'"'"'s privilege drop, for the user nobody.
    node=/run/zelhealth/zelhealth42
    mkdir /run/zelhealth                       # the d line, for the user nobody
    chown 65534:65534 /run/zelhealth
    env --default-signal=INT,TERM "$drop" nobody >/run/drop.log 2>&1 &
    pid=$!
    for _ in $(seq 250); do "$ctl" ping 42 >/dev/null 2>&1 && break; sleep 0.02; done
    "$ctl" ping 42 >/dev/null 2>&1 || { cat /run/drop.log; fail "the drop program does not serve id 42"; }
    got="$(stat -c "%t:%T %a %u" $node 2>/dev/null || echo missing)"
    [ "$got" = "ff:2a 666 65534" ] && pass "its node is 255:42, 0666, owned by nobody" || fail "its node is $got"
    status_of() { awk -v key="$1:" "\$1 == key { \$1 = \"\"; sub(/^ /, \"\"); print }" /proc/$pid/status; }
    [ "$(status_of Uid)" = "65534 65534 65534 65534" ] && pass "it runs as nobody (real, effective, saved, fs)" ||
        fail "its uids are $(status_of Uid)"
    [ "$(status_of Gid)" = "65534 65534 65534 65534" ] && pass "in nobody'"'"'s group" || fail "its gids are $(status_of Gid)"
    [ "$(status_of CapPrm)" = 0000000000000000 ] && [ "$(status_of CapEff)" = 0000000000000000 ] &&
        pass "with no capability left" || fail "capabilities left: $(status_of CapPrm)"
    for who in root nobody; do
        if [ $who = root ]; then as=(); else as=("${as_nobody[@]}"); fi
        if out="$(${as[@]+"${as[@]}"} timeout 60 "$ctl" ioctl $node 1 2>&1)"; then
            pass "a client of $who is served"
        else
            fail "a client of $who: $out"
        fi
    done
    kill -TERM $pid
    status=0
    wait $pid || status=$?
    [ $status -eq 0 ] && pass "it exited 0 on SIGTERM" || { cat /run/drop.log; fail "it exited $status on SIGTERM"; }
    [ ! -e $node ] && pass "and removed its node" || fail "its node is left behind"
    exit $((failures != 0))
' || FAILURES=$((FAILURES + 1))
finish
