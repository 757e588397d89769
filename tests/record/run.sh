#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qxhealthctl record and replay, with unmodified programs run as a user runs
# them: Python's os.open and fcntl.ioctl (ioctls.py) against the shim's test
# driver, and util-linux hwclock against examples/zelhealth_rtc.c.
#
# Usage: run.sh GROUP QXHEALTHCTL PRELOAD_DRIVER ZELHEALTH_RTC
#   python   record a run, replay it: the same output; a changed program
#            meets EIO and replay names the request; --against a live driver
#   file     the recording is made new, mode 0600, never through a link
#   tap      a program that closes the recording's descriptor and opens a
#            file of its own on that number finds no line in its file
#   hostile  recordings that are not well formed are refused by line
#   hwclock  record hwclock --show, stop the driver, replay: the same date;
#            hwclock --set against the replay: a named mismatch
#   docs     docs/RECORD.md's regression test, as a driver author copies it,
#            with the sample clock driver
#   streams  read, write and poll through the shim with the sample loopback
#            driver (examples/zelhealth_loop.c, next to ZELHEALTH_RTC):
#            printf's write, dd's read and a poll are recorded with their
#            bytes, counts and events; a recorded write and read, replayed
#            with the driver stopped: the same output; a changed write: a
#            named mismatch; --against the live driver: no difference
#   monitor  qxhealthctl monitor shows the requests of a server to root, on
#            both roads, and nothing to another user; a hostile process name
#            is escaped; a server of the protocol's datagrams alone is sent
#            nothing; a monitor killed mid-way costs the server nothing
# Needs root (replay and the drivers make nodes); skips with 77 otherwise.
set -u -o pipefail
group=$1 ctl=$2 driver=$3 rtc=$4
here=$(cd "$(dirname "$0")" && pwd)
skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok $*"; }
[ "$(id -u)" -eq 0 ] || skip "replay and the test drivers make device nodes, which needs root"
python=$(command -v python3) || skip "no python3"
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
# A sanitizer build's shim cannot be preloaded into a program that was not
# built with the sanitizer.
shim=$(dirname "$ctl")/../src/preload/libqxtvointrfc64-preload.so
# (ldd's whole output is taken first: with pipefail, a grep -q that stops
# at the first match may leave ldd killed by SIGPIPE, and the test would run.)
if grep -Eq 'lib(asan|tsan|ubsan)\.so' <<<"$(ldd "$shim" 2>/dev/null)"; then
    skip "a sanitizer build's shim cannot be preloaded into python3 or hwclock"
fi

failures=0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxrecord.XXXXXX") || exit 1
chmod 755 "$tmp"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
node=$tmp/zelhealth-q

# Starts "$@" in the background, output in $1's log, until its log has a
# line that matches $2; the pid is left in $started.
start() {
    local log=$1 ready=$2
    shift 2
    "$@" >"$log" 2>&1 &
    started=$!
    pids+=("$started")
    # Wall time, not a count of tries: on a loaded machine each try takes
    # longer than its sleep, and a python3 driver's start alone seconds.
    local deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
        grep -q "$ready" "$log" && return 0
        kill -0 "$started" 2>/dev/null || break
        sleep 0.02
    done
    echo "did not start within 30 s: $*"
    cat "$log"
    exit 1
}
# until SECONDS COMMAND...: 0 once COMMAND succeeds, 1 when SECONDS of
# wall time pass first.
until_true() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
stop() {
    kill -TERM "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

case $group in
python)
    start "$tmp/driver.log" '^ready' "$driver" "make:$node"
    d=$started
    "$ctl" record -o "$tmp/rec" -- "$python" "$here/ioctls.py" "$node" >"$tmp/live.out" 2>&1
    [ $? -eq 0 ] || fail "the recorded run failed: $(cat "$tmp/live.out")"
    "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >"$tmp/plain.out" 2>&1
    # The stats line counts the driver's calls so far: all else is the same.
    if diff <(grep -v '^stats' "$tmp/live.out") <(grep -v '^stats' "$tmp/plain.out") >/dev/null; then
        ok "the program sees the same with and without the recording"
    else
        fail "recording changed what the program saw: $(diff "$tmp/live.out" "$tmp/plain.out")"
    fi
    # jq or Python read each line; one per call, in order.
    calls=$("$python" -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(r["call"], r["code"], r["status"], r["errno"], r["offset"], len(r["output"]) // 2, r["path"] == sys.argv[2])
' "$tmp/rec" "$node")
    expected='open 0x00000000 0 0 0 0 True
ioctl 0x80405101 0 0 0 64 True
ioctl 0x40405102 2080 0 0 0 True
ioctl 0x80405103 0 0 0 64 True
ioctl 0xc0405104 4 0 0 64 True
ioctl 0x00005105 1234 0 0 0 True
ioctl 0x00005106 -22 0 0 0 True
ioctl 0x8040510c 0 0 8 8 True
ioctl 0x80105107 None 14 0 0 True
ioctl 0x8010510d 0 0 0 16 True
close 0x00000000 0 0 0 0 True'
    [ "$calls" = "$expected" ] && ok "one line per call, as the program made them" ||
        fail "the recording's calls: $calls"
    grep -q '"input":"0102030405060708' "$tmp/rec" && ok "the input bytes are recorded" || fail "no input bytes"

    # Against the live driver that made the recording: only its counts
    # (QT_STATS, request 10) have moved on since.
    "$ctl" replay "$tmp/rec" --against "$node" >"$tmp/against.out" 2>&1
    status=$?
    if [ $status -eq 1 ] && [ "$(grep -c '^request' "$tmp/against.out")" -eq 1 ] &&
        grep -q '^request 10 (line 10 of .*ioctl 0x8010510d.*recorded status 0, output 01000000.*answered status 0' "$tmp/against.out"; then
        ok "--against names the one answer that differs"
    else
        fail "--against (status $status): $(cat "$tmp/against.out")"
    fi
    stop "$d"

    # No driver: the replay answers.
    start "$tmp/replay.log" '^replay: serving 11 ' "$ctl" replay "$tmp/rec" --node "$node"
    r=$started
    "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >"$tmp/replayed.out" 2>&1
    wait "$r"
    status=$?
    if diff "$tmp/live.out" "$tmp/replayed.out" >/dev/null; then
        ok "the replayed run gives the recorded run's output"
    else
        fail "replayed output: $(diff "$tmp/live.out" "$tmp/replayed.out")"
    fi
    [ $status -eq 0 ] && grep -q 'all 11 recorded requests came' "$tmp/replay.log" && ok "replay exits 0" ||
        fail "replay status $status: $(cat "$tmp/replay.log")"
    [ -e "$node" ] && fail "replay left its node" || ok "replay removed its node"

    # The program changed its questions: EIO in the program, and replay
    # names the request, what was recorded and what came.
    start "$tmp/replay2.log" '^replay: serving' "$ctl" replay "$tmp/rec" --node "$node"
    r=$started
    "$ctl" exec -- "$python" "$here/ioctls.py" "$node" changed >"$tmp/changed.out" 2>&1
    wait "$r"
    status=$?
    grep -qx "$(grep '^fill' "$tmp/live.out")" "$tmp/changed.out" && grep -q '^store: errno 5$' "$tmp/changed.out" &&
        ok "the first request that differs fails with EIO" || fail "changed program saw: $(cat "$tmp/changed.out")"
    if [ $status -eq 1 ] &&
        grep -q "request 3 (line 3 of .*): recorded ioctl 0x40405102 input 01020304.*; came ioctl 0x40405102 input 02030405" "$tmp/replay2.log"; then
        ok "replay exits 1 naming request 3"
    else
        fail "replay of a changed program (status $status): $(cat "$tmp/replay2.log")"
    fi

    # A request more than the recording has is a mismatch too.
    head -n 5 "$tmp/rec" >"$tmp/short"
    start "$tmp/replay3.log" '^replay: serving 5 ' "$ctl" replay "$tmp/short" --node "$node"
    r=$started
    "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >"$tmp/short.out" 2>&1
    wait "$r"
    status=$?
    [ $status -eq 1 ] && grep -q 'request 6: recorded nothing more (the recording ends); came ioctl 0x00005105 arg 0x4d2' "$tmp/replay3.log" &&
        grep -q '^value: errno 5' "$tmp/short.out" && ok "a request past the recording's end is named" ||
        fail "past the end (status $status): $(cat "$tmp/replay3.log" "$tmp/short.out")"
    ;;

file)
    start "$tmp/driver.log" '^ready' "$driver" "make:$node"
    (umask 0 && "$ctl" record -o "$tmp/rec" -- true)
    [ "$(stat -c %a "$tmp/rec")" = 600 ] && ok "made with mode 0600 under umask 0" || fail "mode $(stat -c %a "$tmp/rec")"
    echo keep >"$tmp/existing"
    "$ctl" record -o "$tmp/existing" -- true 2>"$tmp/err"
    [ $? -eq 1 ] && [ "$(cat "$tmp/existing")" = keep ] && grep -q 'File exists' "$tmp/err" &&
        ok "an existing file is refused and left alone" || fail "existing file: $(cat "$tmp/err")"
    ln -s "$tmp/target" "$tmp/link"
    "$ctl" record -o "$tmp/link" -- true 2>"$tmp/err"
    [ $? -eq 1 ] && [ ! -e "$tmp/target" ] && ok "a link is not followed (dangling)" || fail "link followed: $(cat "$tmp/err")"
    : >"$tmp/target2"
    ln -s "$tmp/target2" "$tmp/link2"
    "$ctl" record -o "$tmp/link2" -- "$python" "$here/ioctls.py" "$node" >/dev/null 2>&1
    [ $? -eq 1 ] && [ ! -s "$tmp/target2" ] && ok "a link is not followed (to a file)" || fail "link to a file followed"
    "$ctl" record -o "$tmp/none" -- /nonexistent/program 2>/dev/null
    [ $? -eq 127 ] && [ ! -e "$tmp/none" ] && ok "a program that is not found leaves no file" || fail "missing program"
    "$ctl" record -- true 2>/dev/null
    [ $? -eq 2 ] && ok "record without -o is a usage error" || fail "record without -o"
    # Children inherit the recording: a shell that runs the program.
    "$ctl" record -o "$tmp/child" -- sh -c "\"$python\" \"$here/ioctls.py\" \"$node\" >/dev/null" ||
        fail "the run through a shell failed"
    [ "$(wc -l <"$tmp/child")" -eq 11 ] && ok "a child's calls are recorded" || fail "child: $(wc -l <"$tmp/child") lines"
    ;;

tap)
    start "$tmp/driver.log" '^ready' "$driver" "make:$node"
    QX_OWN_FILE=$tmp/own "$ctl" record -o "$tmp/rec" -- "$python" "$here/ioctls.py" "$node" close-record-fd >"$tmp/out" 2>&1
    if grep -q '^own file: 0 bytes' "$tmp/out" && [ ! -s "$tmp/rec" ]; then
        ok "no line reaches a file that took the recording's descriptor number"
    else
        fail "the program's own file: $(cat "$tmp/out")"
    fi
    grep -q '^closed' "$tmp/out" && ok "the program ran on" || fail "the program: $(cat "$tmp/out")"
    # A variable that names another file, or a descriptor open for reading
    # only, records nothing and changes nothing.
    exec 7<"$tmp/out"
    QX_RECORD_FD="7:$(stat -c '%d:%i' "$tmp/out")" "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >"$tmp/out2" 2>&1
    exec 7<&-
    grep -q '^closed' "$tmp/out2" && [ "$(grep -c . "$tmp/out")" -gt 5 ] && ! grep -q '"call"' "$tmp/out" &&
        ok "a read-only descriptor gets no line" || fail "read-only descriptor"
    exec 7>>"$tmp/other"
    QX_RECORD_FD="7:1:1" "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >/dev/null 2>&1
    exec 7>&-
    [ ! -s "$tmp/other" ] && ok "a descriptor that is not the named file gets no line" || fail "wrong file written"
    ;;

hostile)
    good='{"time":1.5,"pid":1,"path":"/x","id":7,"call":"open","code":"0x00000000","input":"","status":0,"errno":0,"offset":0,"output":""}'
    cases=(
        'not json at all'
        '{"id":7,"call":"open","code":"0x0","input":"","status":0,"output":""'
        '{"id":7,"call":"open","code":"0x0","input":"","status":0,"output":"","id":8}'
        '{"id":7,"call":"seek","code":"0x0","input":"","status":0,"output":""}'
        '{"id":7,"call":"read","code":"0x1","input":"","status":2,"output":"0000"}'
        '{"id":7,"call":"write","code":"0x0","input":"00","status":1,"output":"00"}'
        '{"id":-1,"call":"open","code":"0x0","input":"","status":0,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x100000000","input":"","status":0,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"abc","status":0,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"zz","status":0,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":2147483648,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":0,"offset":4090,"output":"00000000000000"}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":0,"output":"","x":{"nested":1}}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":null,"errno":0,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":01,"output":""}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":0,"output":"","path":"a\u00"}'
        '{"id":7,"call":"ioctl","code":"0x1","input":"","status":0,"output":""} trailing'
    )
    n=0
    for c in "${cases[@]}"; do
        n=$((n + 1))
        printf '%s\n%s\n' "$good" "$c" >"$tmp/bad$n"
        "$ctl" replay "$tmp/bad$n" --node "$node" >"$tmp/out" 2>&1
        status=$?
        if [ $status -eq 1 ] && grep -q ", line 2: " "$tmp/out" && [ ! -e "$node" ]; then
            ok "refused by line: $c"
        else
            fail "case $n (status $status): $c: $(cat "$tmp/out")"
        fi
    done
    # Too long a line, and control bytes in a path that is shown.
    { printf '%s\n' "$good"; head -c 70000 /dev/zero | tr '\0' x; printf '\n'; } >"$tmp/long"
    "$ctl" replay "$tmp/long" --node "$node" >"$tmp/out" 2>&1
    [ $? -eq 1 ] && grep -q 'line 2: the line is longer' "$tmp/out" && ok "an overlong line is refused" ||
        fail "overlong line: $(cat "$tmp/out")"
    printf '%s\n' "$good" >"$tmp/good"
    "$ctl" replay "$tmp/good" --node "$tmp/a$(printf '\033')[2Jb/zelhealth" >"$tmp/out" 2>&1
    [ $? -eq 1 ] && ! grep -q "$(printf '\033')" "$tmp/out" && ok "a hostile name is shown escaped" ||
        fail "escape: $(cat -v "$tmp/out")"
    ;;

hwclock)
    hwclock=$(PATH=$PATH:/usr/sbin:/sbin command -v hwclock) ||
        skip "hwclock is not installed (Debian: util-linux-extra)"
    rtcnode=$tmp/zelhealth-rtc
    start "$tmp/rtc.log" '^\[rtc\] ready:' "$rtc" "$rtcnode"
    d=$started
    # hwclock reads the clock until its second changes (the driver has no
    # update interrupt), and the replayed hwclock must see the same change
    # within its own 1.5 s.  Begun late in a second, the recording holds a
    # short wait, which a replay on a loaded machine still serves in time.
    sleep "$(date +%N | awk '{ s = 0.75 - $1 / 1e9; if (s < 0) s += 1; printf "%.3f", s }')"
    "$ctl" record -o "$tmp/rec" -- "$hwclock" --show --rtc="$rtcnode" >"$tmp/live.out" 2>&1 ||
        fail "hwclock --show under record: $(cat "$tmp/live.out")"
    stop "$d"
    [ -e "$rtcnode" ] && fail "the clock driver left its node"
    lines=$(wc -l <"$tmp/rec")
    start "$tmp/replay.log" "^replay: serving $lines " "$ctl" replay "$tmp/rec" --node "$rtcnode"
    r=$started
    "$ctl" exec -- "$hwclock" --show --rtc="$rtcnode" >"$tmp/replayed.out" 2>&1
    wait "$r"
    status=$?
    live=$(date -u -d "$(cat "$tmp/live.out")" +%s 2>/dev/null)
    replayed=$(date -u -d "$(cat "$tmp/replayed.out")" +%s 2>/dev/null)
    if [ -n "$live" ] && [ -n "$replayed" ] && [ $((replayed - live)) -ge -1 ] && [ $((replayed - live)) -le 1 ]; then
        ok "the replay gives hwclock the recorded date: $(cat "$tmp/replayed.out")"
    else
        fail "recorded $(cat "$tmp/live.out"), replayed $(cat "$tmp/replayed.out")"
    fi
    [ $status -eq 0 ] && ok "replay exits 0 with every request made" || fail "replay: $(cat "$tmp/replay.log")"

    start "$tmp/replay2.log" '^replay: serving' "$ctl" replay "$tmp/rec" --node "$rtcnode"
    r=$started
    "$ctl" exec -- "$hwclock" --set --date "2020-01-01 00:00:00" --rtc="$rtcnode" >"$tmp/set.out" 2>&1
    hw=$?
    wait "$r"
    status=$?
    # RTC_SET_TIME, _IOW('p', 0x0a, struct rtc_time), was never recorded.
    if [ $hw -ne 0 ] && [ $status -eq 1 ] &&
        grep -Eq "request [0-9]+ \(line [0-9]+ of .*\): recorded .*; came ioctl 0x4024700a input " "$tmp/replay2.log"; then
        ok "hwclock --set meets a named mismatch: $(grep -o 'request [0-9]* (line [0-9]*' "$tmp/replay2.log")"
    else
        fail "hwclock --set (hwclock $hw, replay $status): $(cat "$tmp/set.out" "$tmp/replay2.log")"
    fi
    grep -q 'Input/output error' "$tmp/set.out" && ok "hwclock reports EIO" || fail "hwclock said: $(cat "$tmp/set.out")"
    ;;
docs)
    hwclock=$(PATH=$PATH:/usr/sbin:/sbin command -v hwclock) ||
        skip "hwclock is not installed (Debian: util-linux-extra)"
    awk '/^## A driver author/ { on = 1 } on && /^```sh$/ { copy = 1; next } copy && /^```$/ { exit } copy' \
        "$here/../../docs/RECORD.md" >"$tmp/regression.sh"
    grep -q 'regression test passed' "$tmp/regression.sh" || fail "no regression test found in docs/RECORD.md"
    mkdir "$tmp/bin"
    ln -s "$ctl" "$tmp/bin/qxhealthctl"
    ln -s "$hwclock" "$tmp/bin/hwclock"
    (cd "$tmp" && PATH=$tmp/bin:$PATH DRIVER=$rtc NODE=$tmp/zelhealth-clock GOLDEN=$tmp/golden.jsonl \
        sh "$tmp/regression.sh") >"$tmp/out" 2>&1
    status=$?
    [ $status -eq 0 ] && grep -q '^regression test passed: ' "$tmp/out" && [ -s "$tmp/golden.jsonl" ] &&
        ok "the regression test of docs/RECORD.md passes: $(tail -n 1 "$tmp/out")" ||
        fail "the regression test (status $status): $(cat "$tmp/out")"
    # It fails when the program asks something else: a golden file whose
    # first clock read wants input that hwclock never sends.
    sed '0,/"code":"0x80247009"/s/"code":"0x80247009","arg":"0x[0-9a-f]*","input":""/"code":"0x80247009","input":"01"/' \
        "$tmp/golden.jsonl" >"$tmp/changed.jsonl"
    (cd "$tmp" && PATH=$tmp/bin:$PATH DRIVER=$rtc NODE=$tmp/zelhealth-clock GOLDEN=$tmp/changed.jsonl \
        sh "$tmp/regression.sh") >"$tmp/out2" 2>&1
    status=$?
    [ $status -ne 0 ] && grep -q 'hwclock asks something else now' "$tmp/out2" &&
        grep -q 'recorded ioctl 0x80247009 input 01; came ioctl 0x80247009 input none' "$tmp/out2" &&
        ok "it names the question that changed" || fail "changed golden file (status $status): $(cat "$tmp/out2")"
    ;;

monitor)
    start "$tmp/driver.log" '^ready' "$driver" "make:$node"
    d=$started
    id=$(sed -n 's/^ready //p' "$tmp/driver.log")
    "$ctl" monitor --json "$id" >"$tmp/mon.out" 2>"$tmp/mon.err" &
    m=$!
    pids+=("$m")
    until_true 30 grep -q "monitoring id $id" "$tmp/mon.err"
    # The monitor writes its lines to standard output: a second one, for a
    # person, and one as user nobody, which the server must not report to.
    "$ctl" monitor >"$tmp/human.out" 2>"$tmp/human.err" &
    h=$!
    pids+=("$h")
    setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" monitor "$id" >"$tmp/nobody.out" 2>"$tmp/nobody.err" &
    n=$!
    pids+=("$n")
    monitors_listen() { grep -q "monitoring id $id" "$tmp/human.err" && grep -q "id $id" "$tmp/nobody.err"; }
    until_true 30 monitors_listen
    # The human monitor names a requester by its process, looked up as it
    # prints a report, and a monitor that falls behind prints after the
    # program has ended ("?"): the program stays until the monitor has shown
    # one of its calls, so that there is a process to name.
    "$ctl" exec -- "$python" "$here/ioctls.py" "$node" stay "$tmp/go" >/dev/null 2>&1 &
    first=$!
    until_true 30 grep -q "pid $first " "$tmp/human.out"
    touch "$tmp/go"
    wait "$first" || fail "the program failed under monitoring"
    ln -s "$python" "$tmp/$(printf 'py\033[2J')"
    "$ctl" exec -- "$tmp/$(printf 'py\033[2J')" "$here/ioctls.py" "$node" >/dev/null 2>&1 ||
        fail "the program with a hostile name failed"
    # The reports reach the monitors after the programs end: wait for the
    # second run's close at both (or 30 s) rather than a fixed pause.
    closes_seen() {
        [ "$(grep -c '"call":"close"' "$tmp/mon.out")" -ge 2 ] &&
            [ "$(grep -c "id $id pid.*close" "$tmp/human.out")" -ge 2 ]
    }
    until_true 30 closes_seen
    sleep 0.3
    kill -TERM "$m" "$h" "$n"
    wait "$m" "$h" "$n"
    # Lines as the request had them at the server: the ioctl whose output
    # went outside its range was answered (the client refused the reply).
    # A monitor that fell behind (the kernel queues 10 datagrams for it by
    # default) loses reports, and the next report counts them: what is
    # shown is then the expected calls less as many as were counted lost.
    expected='open 0x00000000 0 0 0 0 0
ioctl 0x80405101 0 0 0 64 0
ioctl 0x40405102 2080 0 64 0 0
ioctl 0x80405103 0 0 0 64 0
ioctl 0xc0405104 4 0 64 64 0
ioctl 0x00005105 1234 0 0 0 0
ioctl 0x00005106 -22 0 0 0 0
ioctl 0x8040510c 0 8 0 8 0
ioctl 0x80105107 0 16 0 16 0
ioctl 0x8010510d 0 0 0 16 0
close 0x00000000 0 0 0 0 0'
    seen=$("$python" -c '
import json, sys
expected = sys.argv[2].split("\n") * 2
shown, lost = [], 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    lost += r["dropped"]
    if r["call"] != "offer":
        shown.append(" ".join(str(x) for x in (r["call"], r["code"], r["status"], r["offset"],
                                               len(r["input"]) // 2, len(r["output"]) // 2, r["uid"])))
it = iter(expected)
in_order = all(any(s == e for e in it) for s in shown)
if shown == expected:
    print("all")
elif in_order and len(shown) + lost >= len(expected):
    print("lost", lost)
else:
    print("\n".join(shown), "lost", lost)
' "$tmp/mon.out" "$expected" 2>&1)
    case $seen in
    all) ok "root's monitor shows each request and reply in order" ;;
    lost*) ok "root's monitor shows the requests in order, and counts the ${seen#lost } it fell behind on" ;;
    *) fail "the monitor showed: $seen" ;;
    esac
    grep -q '"road":"region"' "$tmp/mon.out" && grep -q '"road":"datagram"' "$tmp/mon.out" &&
        ok "requests of both roads are shown" || fail "roads: $(grep -o '"road":"[a-z]*"' "$tmp/mon.out" | sort | uniq -c)"
    # (Its lines or the count of those it lost: it may fall behind too.)
    shown=$(grep -c "id $id pid" "$tmp/human.out")
    lost=$(grep -o '\[[0-9]* lost before\]' "$tmp/human.out" | tr -dc '0-9\n' | awk '{ n += $1 } END { print n + 0 }')
    [ $((shown + lost)) -ge 22 ] && grep -q "pid $first python3 uid 0: " "$tmp/human.out" &&
        ok "the human monitor shows both runs" ||
        fail "human: $(cat "$tmp/human.out")"
    if grep -q 'py\\x1b\[2J' "$tmp/human.out" && ! grep -q "$(printf '\033')" "$tmp/human.out" &&
        grep -q '"process":"py\\u001b\[2J"' "$tmp/mon.out"; then
        ok "a hostile process name is escaped"
    else
        fail "process names: $(grep -o 'pid [0-9]* [^ ]*' "$tmp/human.out" | sort -u | cat -v)"
    fi
    [ ! -s "$tmp/nobody.out" ] && grep -q "served by another user" "$tmp/nobody.err" &&
        ok "another user's monitor is told no and shown nothing" ||
        fail "nobody saw: $(cat "$tmp/nobody.out" "$tmp/nobody.err")"

    # A monitor killed without leaving: the server drops it and goes on.
    "$ctl" monitor "$id" >/dev/null 2>"$tmp/kill.err" &
    k=$!
    until_true 30 grep -q "monitoring id $id" "$tmp/kill.err"
    kill -KILL "$k"
    wait "$k" 2>/dev/null
    timeout 20 "$ctl" exec -- "$python" "$here/ioctls.py" "$node" >"$tmp/after.out" 2>&1 &&
        grep -q '^closed' "$tmp/after.out" && ok "a killed monitor costs the server nothing" ||
        fail "after a killed monitor: $(cat "$tmp/after.out")"
    stop "$d"

    # A server that speaks only the protocol's datagrams (no offer
    # endpoint): the monitor sends it nothing.
    raw=$((200 + RANDOM % 50))
    "$python" -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(("\0qxhealths" + sys.argv[1]).encode().ljust(108, b"\0"))
s.settimeout(3)
print("bound", flush=True)
try:
    data = s.recv(8192)
    print("received", len(data), flush=True)
except socket.timeout:
    print("nothing", flush=True)
' "$raw" >"$tmp/raw.out" 2>&1 &
rawpid=$!
    pids+=("$rawpid")
    until_true 30 grep -q bound "$tmp/raw.out"
    "$ctl" monitor "$raw" >/dev/null 2>&1 &
    r=$!
    "$ctl" monitor >/dev/null 2>&1 &
    r2=$!
    wait "$rawpid"
    kill -TERM "$r" "$r2"
    wait "$r" "$r2"
    grep -q '^nothing' "$tmp/raw.out" && ok "a server without an offer endpoint receives nothing" ||
        fail "the plain server got: $(cat "$tmp/raw.out")"
    ;;
streams)
    loop=$(dirname "$rtc")/zelhealth_loop
    [ -x "$loop" ] || skip "no zelhealth_loop next to $rtc"
    lnode=$tmp/zelhealth-loop
    start "$tmp/loop.log" ready "$loop" "$lnode"
    "$ctl" record -o "$tmp/w.jsonl" -- sh -c "printf hello > $lnode" || fail "record of the write failed"
    "$ctl" record -o "$tmp/p.jsonl" -- "$python" -c "
import os, select
fd = os.open('$lnode', os.O_RDONLY)
p = select.poll()
p.register(fd, select.POLLIN)
print(p.poll(5000))
os.close(fd)" >"$tmp/p.out" 2>&1 || fail "record of the poll failed: $(cat "$tmp/p.out")"
    "$ctl" record -o "$tmp/r.jsonl" -- dd if="$lnode" bs=16 count=1 status=none >"$tmp/r.out" ||
        fail "record of the read failed"
    [ "$(cat "$tmp/r.out")" = hello ] || fail "dd read '$(cat "$tmp/r.out")'"
    check() { # FILE PYTHON-CONDITION-ON-LINES WHAT
        "$python" -c "
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
calls = [l['call'] for l in lines]
sys.exit(0 if ($2) else 1)" "$1" && ok "$3" || { fail "$3"; cat "$1"; }
    }
    check "$tmp/w.jsonl" "calls == ['open', 'write', 'close'] and lines[1]['input'] == '68656c6c6f' and lines[1]['status'] == 5 and lines[1]['output'] == ''" \
        "a write is recorded with its bytes as input and its count as status"
    check "$tmp/p.jsonl" "calls == ['open', 'poll', 'close'] and lines[1]['code'] == '0x00000001' and lines[1]['status'] & 1 == 1" \
        "a poll is recorded with the events asked as code and the events ready as status"
    check "$tmp/r.jsonl" "calls == ['open', 'read', 'close'] and lines[1]['code'] == '0x00000010' and lines[1]['status'] == 5 and lines[1]['output'] == '68656c6c6f' and lines[1]['input'] == ''" \
        "a read is recorded with the length asked as code, its count as status and the bytes read as output"
    # A read of the empty loop that would wait answers -EAGAIN to a caller
    # that opened with O_NONBLOCK: the status is -errno.
    "$ctl" record -o "$tmp/e.jsonl" -- "$python" -c "
import os
fd = os.open('$lnode', os.O_RDONLY | os.O_NONBLOCK)
try:
    os.read(fd, 8)
except BlockingIOError:
    print('EAGAIN')
os.close(fd)" >"$tmp/e.out" 2>&1
    grep -q EAGAIN "$tmp/e.out" || fail "the non-blocking read did not fail with EAGAIN: $(cat "$tmp/e.out")"
    check "$tmp/e.jsonl" "calls == ['open', 'read', 'close'] and lines[1]['status'] == -11 and lines[1]['errno'] == 11 and lines[1]['output'] == ''" \
        "a failed read is recorded with -errno as status"

    prog="printf hello > $lnode && dd if=$lnode bs=16 count=1 status=none"
    "$ctl" record -o "$tmp/rw.jsonl" -- sh -c "$prog" >"$tmp/rw.live" || fail "record of write and read failed"
    "$ctl" replay "$tmp/rw.jsonl" --against "$lnode" >"$tmp/rw.against" 2>&1 && ok "--against the live loop: no difference" ||
        fail "--against the live loop: $(cat "$tmp/rw.against")"
    stop "$started"
    [ -e "$lnode" ] && fail "the loop driver left its node"
    start "$tmp/replay.log" 'replay: serving' "$ctl" replay "$tmp/rw.jsonl" --node "$lnode"
    r=$started
    "$ctl" exec -- sh -c "$prog" >"$tmp/rw.replayed" 2>&1
    wait "$r"
    rstatus=$?
    [ "$(cat "$tmp/rw.replayed")" = "$(cat "$tmp/rw.live")" ] && [ $rstatus -eq 0 ] &&
        ok "write and read replayed with no driver: the same output" ||
        fail "replayed: '$(cat "$tmp/rw.replayed")' exit $rstatus: $(cat "$tmp/replay.log")"
    start "$tmp/replay2.log" 'replay: serving' "$ctl" replay "$tmp/rw.jsonl" --node "$lnode"
    r=$started
    "$ctl" exec -- sh -c "printf hellx > $lnode" >"$tmp/rw.changed" 2>&1
    cstatus=$?
    wait "$r"
    rstatus=$?
    if [ $cstatus -ne 0 ] && [ $rstatus -eq 1 ] &&
        grep -q 'request 2 (line 2 of .*recorded write 68656c6c6f; came write 68656c6c78' "$tmp/replay2.log"; then
        ok "a changed write fails in the program and replay names it"
    else
        fail "changed write: program $cstatus '$(cat "$tmp/rw.changed")', replay $rstatus: $(cat "$tmp/replay2.log")"
    fi
    ;;
*)
    echo "unknown group $group"
    exit 2
    ;;
esac

[ $failures -eq 0 ] || {
    echo "$failures failed"
    exit 1
}
echo "all passed"
