# SPDX-License-Identifier: MIT
"""A program that uses a device through Python's own os.open and
fcntl.ioctl, for record and replay to be tried on: it prints what each call
gave, so that a run against the driver and a run against its recording can
be compared line by line.

Usage: python3 ioctls.py NODE [changed|close-record-fd|stay FILE]
  changed          asks QT_STORE with other bytes (the program "changed its
                   questions")
  close-record-fd  closes the recording's descriptor first and opens a file of
                   its own, which takes that number: the file must stay empty
  stay FILE        after the close, stays until FILE exists (30 s at most), so
                   that a monitor still finds the process to name it
"""
import fcntl
import os
import sys
import time


def ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("Q") << 8) | number


IOC_WRITE, IOC_READ = 1, 2
QT_FILL = ioc(IOC_READ, 1, 64)
QT_STORE = ioc(IOC_WRITE, 2, 64)
QT_FETCH = ioc(IOC_READ, 3, 64)
QT_REVERSE = ioc(IOC_READ | IOC_WRITE, 4, 64)
QT_VALUE = ioc(0, 5, 0)
QT_FAIL = ioc(0, 6, 0)
QT_AFTER = ioc(IOC_READ, 7, 16)
QT_PARTIAL = ioc(IOC_READ, 12, 64)
QT_STATS = ioc(IOC_READ, 13, 16)


def call(name, fd, cmd, arg):
    try:
        result = fcntl.ioctl(fd, cmd, arg)
        shown = result.hex() if isinstance(result, bytes) else str(result)
        if isinstance(arg, bytearray):
            shown += " buffer " + arg.hex()
        print(f"{name}: {shown}")
    except OSError as e:
        print(f"{name}: errno {e.errno}")


def main():
    node = sys.argv[1]
    mode = sys.argv[2] if len(sys.argv) > 2 else ""
    own = None
    if mode == "close-record-fd":
        number = int(os.environ["QX_RECORD_FD"].split(":")[0])
        os.close(number)
        own = os.environ["QX_OWN_FILE"]
        got = os.open(own, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        if got != number:
            print(f"the file got descriptor {got}, not {number}")
            return 1
    fd = os.open(node, os.O_RDWR)
    call("fill", fd, QT_FILL, bytes(64))
    stored = bytes(range(1, 65)) if mode != "changed" else bytes(range(2, 66))
    call("store", fd, QT_STORE, stored)
    call("fetch", fd, QT_FETCH, bytes(64))
    call("reverse", fd, QT_REVERSE, bytearray(range(64)))
    call("value", fd, QT_VALUE, 1234)
    call("fail", fd, QT_FAIL, 22)
    call("partial", fd, QT_PARTIAL, bytearray(b"\x11" * 64))
    call("after", fd, QT_AFTER, bytearray(16))
    call("stats", fd, QT_STATS, bytes(16))
    os.close(fd)
    print("closed")
    if mode == "stay":
        deadline = time.monotonic() + 30
        while not os.path.exists(sys.argv[3]) and time.monotonic() < deadline:
            time.sleep(0.01)
    if own is not None:
        size = os.stat(own).st_size
        print(f"own file: {size} bytes")
    return 0


sys.exit(main())
