# SPDX-License-Identifier: MIT
"""Testing a driver from Python: the sample driver (examples/zelhealth_driver.c)
run as its own process and checked through the library's client calls, with
the standard unittest runner.

    ZELHEALTH_DRIVER=build/default/examples/zelhealth_driver \\
    PYTHONPATH=python python3 -m unittest discover -s examples/python -v

As root the driver makes a real node in a temporary folder; as another user
it serves the node that a symbolic link to /dev/null names (char 1:3, so id
3), as the demo does.  Copy this file to test a driver of your own: start
it, open its node with open_request, and compare what ioctl_request answers
with what the driver should do.
"""

import errno
import os
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import qxtvointrfc as qx

DRIVER = os.environ.get("ZELHEALTH_DRIVER", "zelhealth_driver")


# The driver's ioctl codes, as zelhealth_driver.h builds them.
SETTINGS = struct.Struct("<IIi20s")  # rate Hz, gain, offset mV, label
CHECKSUM = struct.Struct("<III")     # offset, length, crc32
SET_SETTINGS = qx._IOW("z", 1, SETTINGS)
GET_SETTINGS = qx._IOR("z", 2, SETTINGS)
WRITE_BUFFER = qx._IOW("z", 3, 4096)
READ_BUFFER = qx._IOR("z", 4, 4096)
CHECKSUM_CMD = qx._IOWR("z", 5, CHECKSUM)


class SampleDriver(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        if os.geteuid() == 0:
            self.node = os.path.join(self.folder.name, "zelhealth42")
            args = [DRIVER, "--id", "42", self.node]
        else:
            self.node = os.path.join(self.folder.name, "zelhealth-null")
            os.symlink("/dev/null", self.node)
            args = [DRIVER, "--existing-node", self.node]
        # The driver's lines go to a file: a pipe that nobody reads would
        # fill up and stop the driver in the middle of a request.
        self.log = open(os.path.join(self.folder.name, "driver.log"), "w+")
        self.driver = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(1500):
            with open(self.log.name) as lines:
                if any(line.startswith("[driver] ready:") for line in lines):
                    break
            if self.driver.poll() is not None:
                self.fail("the driver ended with status %d before it was ready" % self.driver.returncode)
            time.sleep(0.02)
        else:
            self.fail("the driver did not get ready within 30 s")
        self.fd = qx.open_request(self.node)

    def tearDown(self):
        qx.close_request(self.fd)
        self.driver.terminate()
        self.assertEqual(self.driver.wait(30), 0)
        self.log.close()
        self.folder.cleanup()

    def test_settings_are_kept_and_bad_ones_refused(self):
        status, out = qx.ioctl_request(self.fd, GET_SETTINGS, size=SETTINGS.size)
        self.assertEqual(status, 0)
        self.assertEqual(SETTINGS.unpack(out)[:3], (100, 1, 0))
        new = SETTINGS.pack(48000, 4, -250, b"from python")
        self.assertEqual(qx.ioctl_request(self.fd, SET_SETTINGS, new)[0], 0)
        self.assertEqual(qx.ioctl_request(self.fd, GET_SETTINGS, size=SETTINGS.size)[1], new)
        for bad in (SETTINGS.pack(0, 4, 0, b"x"), SETTINGS.pack(1, 65, 0, b"x")):
            with self.subTest(settings=SETTINGS.unpack(bad)[:2]):
                self.assertEqual(qx.ioctl_request(self.fd, SET_SETTINGS, bad)[0], -errno.EINVAL)

    def test_the_buffer_and_its_checksum(self):
        data = os.urandom(4096)
        self.assertEqual(qx.ioctl_request(self.fd, WRITE_BUFFER, data)[0], 0)
        status, out = qx.ioctl_request(self.fd, READ_BUFFER, size=4096)
        self.assertEqual((status, out), (0, data))
        status, out = qx.ioctl_request(self.fd, CHECKSUM_CMD, CHECKSUM.pack(100, 1000, 0))
        self.assertEqual(status, 0)
        self.assertEqual(CHECKSUM.unpack(out), (100, 1000, zlib.crc32(data[100:1100])))

    def test_an_unknown_command_answers_enotty(self):
        self.assertEqual(qx.ioctl_request(self.fd, 0x7a63)[0], -errno.ENOTTY)


if __name__ == "__main__":
    unittest.main()
