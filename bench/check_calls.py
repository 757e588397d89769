#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that a round trip through the library allocates nothing and makes
no system call but a send and receives, on each side.

    check_calls.py QXBENCH LIBQXBENCH_COUNT [--user UID]

1. qxbench count under the LD_PRELOAD counter, payloads 0, 64 and 4096:
   over the difference of runs of N1 and N2 round trips, no allocation in
   the client or the server process (state made once, at the first
   request, is in both runs alike) and one send per round trip on each
   side; in each run at least one receive per round trip.
2. Two counted traces (strace -f -ttt) of N1 and N2 round trips of 64
   bytes; the difference over N2 - N1 leaves what one round trip costs.  On
   the client and on the server's receive thread, any system call other
   than sendto, sendmsg, recvfrom, recvmsg, recvmmsg and recv fails the
   check.  The poll's looks at what it may spend (a thread's schedstat every
   10 ms at most, the cgroup's quota and a thread's affinity once a second
   at most) are made by the clock, not per round trip: they are told apart
   by the file or the call, and checked against their own interval instead.

--user runs both processes under that uid (needs root and setpriv); the
client is then registered directly, with no device node owner to trust.
Exits 0 when all holds, 1 when something does not (each finding printed),
77 when the check cannot run here.  Python standard library only.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
ALLOWED = {"sendto", "sendmsg", "recvfrom", "recvmsg", "recvmmsg", "recv"}
# Before each request leaves on the datagrams, the client checks that its
# endpoint's number still refers to its own socket (one getsockopt of
# SO_COOKIE): the program may have closed it, or put a descriptor of its own
# there, behind the library's back.
CLIENT_ALLOWED = {"getsockopt": 1.0}

# The looks the poll makes by the clock: the files (or the call) and the
# shortest time between two looks of one thread (schedstat, affinity) or of
# one process (the quota, shared by its threads), less a tenth for the
# time between the clock's reading and the call.
THREAD_TIMES = ("/proc/thread-self/schedstat", 0.010)
QUOTA = 1.0
AFFINITY = 1.0

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(?:<\.\.\. ([a-z_0-9]+) resumed>(.*)|([a-z_0-9]+)\((.*))$")
RESULT = re.compile(r"=\s+(-?\d+)")
PATH = re.compile(r'^[A-Z_]+,\s+"([^"]*)"')
FD = re.compile(r"^(\d+)[,)\s]")


def clock_kind(call, args):
    """Which look by the clock a call opens or is, with its interval and
    whether the interval holds per thread; None for any other call."""
    if call == "sched_getaffinity":
        return ("affinity", AFFINITY, True)
    if call == "openat":
        m = PATH.match(args)
        if m and m.group(1) == THREAD_TIMES[0]:
            return ("thread times", THREAD_TIMES[1], True)
        if m and (m.group(1) == "/proc/self/cgroup" or m.group(1).startswith("/sys/fs/cgroup/")):
            return ("quota", QUOTA, False)
    return None


def read_trace(log, ids):
    """Per role, per system call, the calls of one counted trace that are
    not looks by the clock; and the faults of those looks (two looks of a
    kind closer than its interval)."""
    client, server = ids["client_pid"], ids["server_pid"]
    counts, faults = {}, []
    first = None
    pending = {}   # tid -> (call, args, clock kind) of an unfinished call
    clock_fds = {}  # (process, fd) of a file opened for a look
    last = {}      # (scope, kind) -> time of the last look
    for line in open(log):
        m = LINE.match(line.rstrip("\n"))
        if not m:
            continue
        tid, at = int(m.group(1)), float(m.group(2))
        if first is None:
            first = tid
        if tid == client:
            role = "client"
        elif tid == server:
            role = "server main thread"
        elif tid == first:
            role = "orchestrator"
        else:
            role = "server serving thread"
        process = "client" if role == "client" else role if role == "orchestrator" else "server"
        if m.group(3) is not None:  # the end of an unfinished call
            call, args, kind = pending.pop(tid, (m.group(3), "", None))
            rest = m.group(4)
        else:
            call, args = m.group(5), m.group(6)
            kind = clock_kind(call, args)
            rest = args
            if "<unfinished ...>" in args:
                pending[tid] = (call, args, kind)
                _count(counts, role, call, kind, clock_fds, process, args)
                if kind:
                    _look(last, faults, role, tid, process, kind, at)
                continue
            _count(counts, role, call, kind, clock_fds, process, args)
            if kind:
                _look(last, faults, role, tid, process, kind, at)
        result = RESULT.search(rest)
        if kind and call == "openat" and result and int(result.group(1)) >= 0:
            clock_fds[(process, int(result.group(1)))] = True
        if call == "close":
            fd = FD.match(args)
            if fd:
                clock_fds.pop((process, int(fd.group(1))), None)
    return counts, faults


def _count(counts, role, call, kind, clock_fds, process, args):
    fd = FD.match(args)
    if kind or (fd and (process, int(fd.group(1))) in clock_fds):
        return  # a look by the clock, or a call on a file opened for one
    counts.setdefault(role, {}).setdefault(call, 0)
    counts[role][call] += 1


def _look(last, faults, role, tid, process, kind, at):
    name, interval, per_thread = kind
    key = (tid if per_thread else process, name)
    previous = last.get(key)
    if name == "quota" and previous is not None and at - previous < 0.05:
        return  # one reading of the quota opens several files at once
    if previous is not None and at - previous < 0.9 * interval:
        faults.append(f"the {role} looked at its {name} {1e3 * (at - previous):.2f} ms after the last look "
                      f"(at most every {1e3 * interval:.0f} ms)")
    last[key] = at


def run(cmd, env=None):
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True, timeout=120).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    args = sys.argv[1:]
    user = None
    if "--user" in args:
        i = args.index("--user")
        user = args[i + 1]
        del args[i:i + 2]
    qxbench, counter = args[:2]
    prefix = []
    if user is not None:
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            print(f"check_calls: skipped: --user {user} needs root and setpriv")
            return SKIP
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    faults = []

    env = dict(os.environ, LD_PRELOAD=counter)
    for payload in (0, 64, 4096):
        # Two runs, N1 and N2 round trips: the difference leaves what the
        # round trips cost, without what connecting once does (the client
        # asks the kernel's socket diagnostics about the server's socket
        # before its first send).
        small, big = (run(prefix + [qxbench, "count", "--impl", "qx", "--payload", str(payload), "--n", str(n)], env)
                      for n in (1000, 5000))
        trips = big["n"] - small["n"]
        for side in ("client", "server"):
            a, c = small[side], big[side]
            if c is None or a is None:
                print("check_calls: skipped: the LD_PRELOAD counter was not loaded")
                return SKIP
            per = {k: (c[k] - a[k]) / trips for k in c}
            print(f"{payload:5d} B {side}: " + ", ".join(f"{k} {v:.3f}" for k, v in per.items()))
            if c["allocs"] != a["allocs"]:
                faults.append(f"{payload} B: {c['allocs'] - a['allocs']} allocations in the {side} "
                              f"over {trips} round trips")
            if c["sends"] - a["sends"] != trips:
                faults.append(f"{payload} B: {c['sends'] - a['sends']} sends in the {side} for {trips} round trips")
            # Each run on its own: how often a poll tries varies from run to
            # run, so the difference of two runs tells nothing of receives.
            for run_counts, n in ((a, small["n"]), (c, big["n"])):
                if run_counts["recvs"] < n:
                    faults.append(f"{payload} B: {run_counts['recvs']} receives in the {side} for {n} round trips")

    if shutil.which("strace") is None:
        print("check_calls: no strace; system calls not checked")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            counts = {}
            for n in (500, 3000):
                log = os.path.join(tmp, f"trace-{n}.log")
                ids = run(["strace", "-f", "-qq", "-ttt", "-o", log] + prefix +
                          [qxbench, "count", "--impl", "qx", "--payload", "64", "--n", str(n)])
                counts[n], looks = read_trace(log, ids)
                faults.extend(f"{n} round trips: {f}" for f in looks)
        for role in ("client", "server serving thread"):
            a, b = counts[500].get(role, {}), counts[3000].get(role, {})
            for call in sorted(set(a) | set(b)):
                per = (b.get(call, 0) - a.get(call, 0)) / 2500
                if abs(per) < 0.01:
                    continue
                print(f"   64 B {role}: {call} {per:.3f} per round trip")
                if call not in ALLOWED and not (role == "client" and per <= CLIENT_ALLOWED.get(call, 0) + 0.01):
                    faults.append(f"64 B: the {role} calls {call} {per:.3f} times per round trip")

    for f in faults:
        print("FAULT: " + f)
    print(f"check_calls{' as uid ' + user if user else ''}: {'failed' if faults else 'passed'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
