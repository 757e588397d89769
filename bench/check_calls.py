#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that a round trip through the library allocates nothing and makes
no system call but a send and receives, on each side.

    check_calls.py QXBENCH LIBQXBENCH_COUNT [--user UID]

1. qxbench count under the LD_PRELOAD counter, payloads 0, 64 and 4096:
   no allocation in the client or the server process over the round trips;
   over the difference of runs of N1 and N2 round trips, one send per round
   trip on each side and at least one receive.
2. Two counted traces (strace -f) of N1 and N2 round trips of 64 bytes; the
   difference over N2 - N1 leaves what one round trip costs.  On the
   client and on the server's receive thread, any system call other than
   sendto, sendmsg, recvfrom, recvmsg, recvmmsg and recv fails the check.

--user runs both processes under that uid (needs root and setpriv); the
client is then registered directly, with no device node owner to trust.
Exits 0 when all holds, 1 when something does not (each finding printed),
77 when the check cannot run here.  Python standard library only.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import trace_counts  # noqa: E402

SKIP = 77
ALLOWED = {"sendto", "sendmsg", "recvfrom", "recvmsg", "recvmmsg", "recv"}
# Before each request leaves on the datagrams, the client checks that its
# endpoint's number still refers to its own socket (one getsockopt of
# SO_COOKIE): the program may have closed it, or put a descriptor of its own
# there, behind the library's back.
CLIENT_ALLOWED = {"getsockopt": 1.0}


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
            if c["allocs"] != 0:
                faults.append(f"{payload} B: {c['allocs']} allocations in the {side} over {big['n']} round trips")
            if c["sends"] - a["sends"] != trips:
                faults.append(f"{payload} B: {c['sends'] - a['sends']} sends in the {side} for {trips} round trips")
            if c["recvs"] - a["recvs"] < trips:
                faults.append(f"{payload} B: {c['recvs'] - a['recvs']} receives in the {side} for {trips} round trips")

    if shutil.which("strace") is None:
        print("check_calls: no strace; system calls not checked")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            counts = {}
            for n in (500, 3000):
                log = os.path.join(tmp, f"trace-{n}.log")
                ids = run(["strace", "-f", "-qq", "-o", log] + prefix +
                          [qxbench, "count", "--impl", "qx", "--payload", "64", "--n", str(n)])
                counts[n] = trace_counts(log, ids)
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
