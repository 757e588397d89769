# SPDX-License-Identifier: MIT
"""The binding's ioctl codes (as <linux/ioctl.h> builds them), a Server that
makes its node and removes it, and the word a refused registration says.
Run with the standard runner: python3 -m unittest test_codes_and_nodes"""

import ctypes
import errno
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import qxtvointrfc as qx

IS_ROOT = os.geteuid() == 0 and open("/proc/self/uid_map").read().split() == ["0", "0", "4294967295"]


class IoctlCodes(unittest.TestCase):
    def test_codes_are_the_kernels(self):
        # Values from the kernel's own headers (linux/rtc.h, linux/fs.h,
        # asm-generic/ioctls.h), and the sample driver's (zelhealth_driver.h).
        rtc_time = struct.Struct("9i")
        cases = [
            ("RTC_RD_TIME", qx._IOR("p", 0x09, rtc_time), 0x80247009),
            ("RTC_SET_TIME", qx._IOW(ord("p"), 0x0a, rtc_time.size), 0x4024700a),
            ("RTC_UIE_ON", qx._IO("p", 0x03), 0x7003),
            ("BLKGETSIZE64", qx._IOR(0x12, 114, ctypes.c_size_t), 0x80081272),
            ("TIOCGPTN", qx._IOR("T", 0x30, ctypes.c_uint), 0x80045430),
            ("FS_IOC_GETFLAGS", qx._IOR("f", 1, ctypes.c_long), 0x80086601),
            ("GET_SETTINGS", qx._IOR(b"z", 2, struct.Struct("<IIi20s")), 0x80207a02),
            ("CHECKSUM", qx._IOWR("z", 5, 12), 0xc00c7a05),
        ]
        for name, got, want in cases:
            with self.subTest(name=name):
                self.assertEqual(got, want)
                self.assertEqual(qx._IOC(qx._IOC_DIR(want), qx._IOC_TYPE(want), qx._IOC_NR(want),
                                         qx._IOC_SIZE(want)), want)

    def test_fields_out_of_range_are_refused(self):
        for args in [("z", 256, 0), ("z", -1, 0), (256, 1, 0), ("z", 1, 1 << 14), ("z", 1, -1)]:
            with self.subTest(args=args):
                with self.assertRaises(ValueError):
                    qx._IOWR(*args)

    def test_a_read_code_gets_the_output_size_it_declares(self):
        peer = subprocess.Popen([sys.executable, "-c", SIZE_SERVER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            id_ = int(peer.stdout.readline())
            qx.register_client(id_)
            try:
                status, out = qx.ioctl_request(id_, qx._IOR("z", 7, 32))
                self.assertEqual((status, out), (0, bytes(range(32))))
            finally:
                qx.unregister(id_)
        finally:
            peer.stdin.close()
            self.assertEqual(peer.wait(30), 0)


# A server on a free id above the node range that stages the declared size.
SIZE_SERVER = """
import random, sys, qxtvointrfc as qx
def ioctl(i, cmd, arg):
    qx.copy_to_client(i, arg, bytes(range(qx._IOC_SIZE(cmd))))
    return 0
for _ in range(50):
    try:
        server = qx.Server(random.randint(100000, 999999), ioctl=ioctl)
        break
    except OSError:
        pass
with server:
    print(server.id, flush=True)
    sys.stdin.read()
"""

CLIENT = """
import sys, qxtvointrfc as qx
fd = qx.open_request(sys.argv[1])
status, out = qx.ioctl_request(fd, 1, b"ab")
print(fd, status, out.decode())
qx.close_request(fd)
"""


@unittest.skipUnless(IS_ROOT, "making device nodes needs root")
class ServerNodes(unittest.TestCase):
    def test_a_server_makes_its_node_whatever_the_umask_and_removes_it(self):
        with tempfile.TemporaryDirectory() as folder:
            node = os.path.join(folder, "zelhealth-py")
            old = os.umask(0o077)
            try:
                for _ in range(20):
                    try:
                        server = qx.Server(random.randint(100, 250), open=lambda i: 0, close=lambda i: 0,
                                           ioctl=lambda i, c, a: 7, node=node)
                        break
                    except OSError as e:
                        if e.errno != errno.EADDRINUSE:
                            raise
            finally:
                os.umask(old)
            with server:
                st = os.stat(node)
                self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev), st.st_mode & 0o7777),
                                 (255, server.id, 0o666))
                out = subprocess.run([sys.executable, "-c", CLIENT, node], capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout.split()[:2], [str(server.id), "7"])
            self.assertFalse(os.path.lexists(node))

    def test_a_node_that_cannot_be_made_unregisters_again(self):
        id_ = random.randint(100000, 999999)
        with self.assertRaises(OSError):
            qx.Server(id_, node="/nonexistent-folder/zelhealth-py")
        with qx.Server(id_):  # registrable again: nothing was left
            pass


class RefusedRegistration(unittest.TestCase):
    def test_an_id_served_elsewhere_says_who_to_ask(self):
        with qx.Server(random.randint(100000, 999999)) as first:
            out = subprocess.run([sys.executable, "-c",
                                  "import sys, qxtvointrfc as qx\n"
                                  "try:\n    qx.Server(int(sys.argv[1]))\n"
                                  "except OSError as e:\n    print(e.errno, e)\n", str(first.id)],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("%d " % errno.EADDRINUSE), out.stdout)
        self.assertIn("qxhealthctl ping %d" % first.id, out.stdout)


if __name__ == "__main__":
    unittest.main()
