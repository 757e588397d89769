# SPDX-License-Identifier: MIT
"""The Python binding, end to end: a server of Python operations in another
process (this file run as `serve ID MODE`), and this process as its client.
Run with the standard runner: python3 -m unittest test_qxtvointrfc"""

import errno
import os
import random
import select
import subprocess
import sys
import tempfile
import threading
import unittest

import qxtvointrfc as qx

IS_ROOT = os.geteuid() == 0 and open("/proc/self/uid_map").read().split() == ["0", "0", "4294967295"]


# ---- the server process -----------------------------------------------------------

def serve(id_, mode):
    """Serves id_ with Python operations until standard input ends; prints
    "ready" once registered.  MODE "full" provides every operation, "none"
    none of them."""
    opens = []

    def on_open(i):
        opens.append(i)
        return 0

    def on_ioctl(i, cmd, arg):
        if cmd == 1:  # reverse the input in place
            data = qx.copy_from_client(i, arg, 64)
            qx.copy_to_client(i, arg, data[::-1])
            return 0
        if cmd == 2:  # answer with the number of opens so far
            return len(opens)
        if cmd == 3:
            raise RuntimeError("an operation that fails")
        if cmd == 4:  # a copy bigger than a payload is refused
            try:
                qx.copy_from_client(i, arg, qx.MAX_PAYLOAD + 1)
            except OSError as e:
                return 100 + e.errno
            return 0
        return -errno.ENOTTY

    loop = bytearray()

    def on_read(i, address, length, flags):
        if not loop:
            return -errno.EAGAIN
        data = bytes(loop[:length])
        del loop[:length]
        qx.copy_to_client(i, address, data)
        return len(data)

    def on_write(i, address, length, flags):
        loop.extend(qx.copy_from_client(i, address, length))
        qx.notify_ready(i)
        return length

    def on_poll(i):
        return (select.POLLIN if loop else 0) | select.POLLOUT

    try:
        if mode == "loop":
            server = qx.Server(id_, open=on_open, close=lambda i: 0, read=on_read, write=on_write, poll=on_poll)
        elif mode == "full":
            server = qx.Server(id_, open=on_open, close=lambda i: 0, ioctl=on_ioctl)
        else:
            server = qx.Server(id_)
    except OSError as e:
        print("error %d" % e.errno, flush=True)
        return 1
    with server:
        print("ready", flush=True)
        sys.stdin.read()
    return 0


# ---- the tests ------------------------------------------------------------------

class Peer:
    """This file run as a server process on a free id."""

    def __init__(self, mode="full"):
        for _ in range(50):
            self.id = random.randint(100, 250)
            self.process = subprocess.Popen([sys.executable, __file__, "serve", str(self.id), mode],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            # "ready", or "error N" and the end; ctest's time-out guards a hang.
            line = self.process.stdout.readline().strip()
            if line == "ready":
                return
            self.stop()
        raise RuntimeError("no server started: %s" % line)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(30)
        self.process.stdout.close()
        return self.process.returncode


class ServerAndClient(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        qx.register_client(self.peer.id)

    def tearDown(self):
        qx.unregister(self.peer.id)
        self.assertEqual(self.peer.stop(), 0)

    def test_ioctl_moves_the_payload_both_ways(self):
        status, out = qx.ioctl_request(self.peer.id, 1, bytes(range(64)))
        self.assertEqual(status, 0)
        self.assertEqual(out, bytes(range(64))[::-1])

    def test_statuses_pass_through_and_failing_operations_answer_eio(self):
        cases = [(2, 0), (3, -errno.EIO), (4, 100 + errno.EINVAL), (99, -errno.ENOTTY)]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                status, _ = qx.ioctl_request(self.peer.id, cmd, b"x")
                self.assertEqual(status, want)

    def test_failed_exchanges_raise_with_errno(self):
        with self.assertRaises(OSError) as too_long:
            qx.ioctl_request(self.peer.id, 1, bytes(qx.MAX_PAYLOAD + 1))
        self.assertEqual(too_long.exception.errno, errno.EINVAL)
        self.peer.stop()
        with self.assertRaises(OSError) as gone:
            qx.ioctl_request(self.peer.id, 1, b"x")
        self.assertIn(gone.exception.errno, (errno.ECONNREFUSED, errno.ETIMEDOUT))

    def test_registering_twice_raises_file_exists(self):
        with self.assertRaises(FileExistsError):
            qx.register_client(self.peer.id)


class Streams(unittest.TestCase):
    """read, write and poll against a loopback driver of Python operations."""

    def setUp(self):
        self.peer = Peer("loop")
        qx.register_client(self.peer.id)

    def tearDown(self):
        qx.unregister(self.peer.id)
        self.assertEqual(self.peer.stop(), 0)

    def test_what_is_written_comes_back(self):
        self.assertEqual(qx.poll_request(self.peer.id, select.POLLIN, 0), 0)
        self.assertEqual(qx.write_request(self.peer.id, b"hello"), 5)
        self.assertEqual(qx.poll_request(self.peer.id, select.POLLIN | select.POLLOUT, 0),
                         select.POLLIN | select.POLLOUT)
        self.assertEqual(qx.read_request(self.peer.id, 3), b"hel")
        self.assertEqual(qx.read_request(self.peer.id), b"lo")

    def test_a_blocking_read_is_woken_by_a_write(self):
        got = []
        reader = threading.Thread(target=lambda: got.append(qx.read_request(self.peer.id, 16)))
        reader.start()
        reader.join(0.3)
        self.assertTrue(reader.is_alive(), "a read of an empty loop waits")
        self.assertEqual(qx.write_request(self.peer.id, b"ping"), 4)
        reader.join(10)
        self.assertEqual(got, [b"ping"])

    def test_a_server_without_them_refuses(self):
        other = Peer("full")
        try:
            qx.register_client(other.id)
            with self.assertRaises(OSError) as caught:
                qx.read_request(other.id, 1)
            self.assertEqual(caught.exception.errno, errno.EINVAL)
            qx.unregister(other.id)
        finally:
            other.stop()


class Registration(unittest.TestCase):
    def test_an_id_served_elsewhere_cannot_be_served_here(self):
        peer = Peer()
        try:
            with self.assertRaises(OSError):
                qx.Server(peer.id)
        finally:
            self.assertEqual(peer.stop(), 0)

    def test_missing_operations_answer_22(self):
        peer = Peer("none")
        try:
            qx.register_client(peer.id)
            self.assertEqual(qx.ioctl_request(peer.id, 1, b"x")[0], errno.EINVAL)
        finally:
            qx.unregister(peer.id)
            self.assertEqual(peer.stop(), 0)

    def test_copies_outside_an_operation_are_refused(self):
        with qx.Server(random.randint(100, 250)) as server:
            with self.assertRaises(OSError):
                qx.copy_from_client(server.id, 0x1000, 4)
            with self.assertRaises(OSError):
                qx.copy_to_client(server.id, 0x1000, b"abcd")

    def test_other_paths_go_to_the_system(self):
        with tempfile.NamedTemporaryFile() as f:
            fd = qx.open_request(f.name, os.O_RDONLY)
            self.assertGreaterEqual(fd, 0)
            self.assertEqual(qx.close_request(fd), 0)
        with self.assertRaises(FileNotFoundError):
            qx.open_request("/nonexistent/qxtvointrfc-test", os.O_RDONLY)


@unittest.skipUnless(IS_ROOT, "making device nodes needs root")
class Nodes(unittest.TestCase):
    def test_a_node_leads_the_client_to_the_server(self):
        peer = Peer()
        with tempfile.TemporaryDirectory() as folder:
            node = os.path.join(folder, "zelhealth%d" % peer.id)
            try:
                old = os.umask(0)
                try:
                    qx.make_device_node(node, peer.id, 0o640)
                finally:
                    os.umask(old)
                st = os.stat(node)
                self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev), st.st_mode & 0o7777),
                                 (255, peer.id, 0o640))
                fd = qx.open_request(node)
                self.assertEqual(fd, peer.id)
                self.assertEqual(qx.ioctl_request(fd, 2)[0], 1)  # the server counted this open
                self.assertEqual(qx.close_request(fd), 0)
            finally:
                qx.remove_device_node(node)
                self.assertEqual(peer.stop(), 0)
            self.assertFalse(os.path.lexists(node))

    def test_a_refused_mknod_raises_its_errno(self):
        with self.assertRaises(FileNotFoundError):
            qx.make_device_node("/nonexistent/zelhealth1", 1)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        sys.exit(serve(int(sys.argv[2]), sys.argv[3]))
    unittest.main()
