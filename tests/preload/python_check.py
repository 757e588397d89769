# SPDX-License-Identifier: MIT
"""Python's own os.open and fcntl.ioctl under the preload shim: an
interpreter that nobody here wrote opens a routed node, makes ioctls in each
direction and closes it.

Usage: python3 python_check.py NODE ID
Exit status 0 when every check passed, 1 otherwise.
"""
import errno
import fcntl
import os
import stat
import struct
import sys

failures = 0


def check(ok, what):
    global failures
    print(("ok " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures += 1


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
QT_STATS = ioc(IOC_READ, 13, 16)


def main():
    node, ident = sys.argv[1], int(sys.argv[2])
    fd = os.open(node, os.O_RDWR)
    st, by_path = os.fstat(fd), os.stat(node)
    check(stat.S_ISCHR(st.st_mode) and st.st_rdev == by_path.st_rdev, "os.fstat: the node")

    buf = bytearray(64)
    r = fcntl.ioctl(fd, QT_FILL, buf, True)
    check(r == 0 and list(buf) == [(i * 7 + ident) & 0xFF for i in range(64)],
          "fcntl.ioctl _IOR into a bytearray")

    data = bytes(range(100, 164))
    r = fcntl.ioctl(fd, QT_STORE, data)
    check(r == data, "fcntl.ioctl _IOW of bytes: nothing comes back into them")
    check(bytes(fcntl.ioctl(fd, QT_FETCH, bytes(64))) == data, "_IOR of bytes: the kept payload")

    got = fcntl.ioctl(fd, QT_REVERSE, bytes(range(64)))
    check(got == bytes(range(63, -1, -1)), "_IOWR of bytes: reversed")

    check(fcntl.ioctl(fd, QT_VALUE, 4321) == 4321, "_IO with an integer: the driver's status")
    try:
        fcntl.ioctl(fd, QT_FAIL, errno.ENOTTY)
        check(False, "a status of -ENOTTY raises")
    except OSError as e:
        check(e.errno == errno.ENOTTY, "a status of -ENOTTY raises OSError(ENOTTY)")
    try:
        fcntl.ioctl(fd, QT_AFTER, bytearray(16), True)
        check(False, "output outside the range raises")
    except OSError as e:
        check(e.errno == errno.EFAULT, "output outside the range raises OSError(EFAULT)")

    try:
        os.read(fd, 1)
        check(False, "os.read on the routed descriptor fails")
    except OSError as e:
        check(e.errno == errno.EINVAL, "os.read on the routed descriptor of a driver without read: EINVAL")

    copy = os.dup(fd)
    os.close(fd)
    opens, closes, _, _ = struct.unpack("4i", fcntl.ioctl(copy, QT_STATS, bytes(16)))
    check(closes == 0, "os.dup keeps the open after os.close of the original")
    os.close(copy)
    try:
        fcntl.ioctl(copy, QT_FILL, bytearray(64), True)
        check(False, "ioctl after os.close fails")
    except OSError as e:
        check(e.errno == errno.EBADF, "ioctl after os.close: EBADF")

    fd = os.open(node, os.O_RDONLY)
    opens2, closes2, _, _ = struct.unpack("4i", fcntl.ioctl(fd, QT_STATS, bytes(16)))
    check(opens2 == opens + 1 and closes2 == closes + 1, "the driver saw one close for the dup'ed open")
    os.close(fd)

    with open(os.devnull, "rb") as f:
        check(len(f.read()) == 0, "an unrouted open() still works")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
