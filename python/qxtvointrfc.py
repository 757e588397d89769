# SPDX-License-Identifier: MIT
"""libqxtvointrfc64 from Python: character-device drivers served from user space.

A thin layer over the C library through ctypes, with nothing beyond the
standard library.  Every call of the C header is here:

  Server(id, open=..., close=..., ioctl=...)   qxRegisterInterface(REGISTER_SERVER)
  register_client(id), unregister(id)          qxRegisterInterface(REGISTER_CLIENT),
                                               qxUnRegisterInterface
  open_request, ioctl_request, close_request   qxOpenRequest, qxIoctlRequest,
                                               qxCloseRequest
  copy_from_client, copy_to_client             qxCopyFromClient, qxCopyToClient
  make_device_node, remove_device_node         qxMakeDeviceNode, qxRemoveDeviceNode
  Server(..., read=, write=, poll=)            qxSetStreamOps
  notify_ready(id)                             qxNotifyReady
  read_request, write_request, poll_request    qxReadRequest, qxWriteRequest,
                                               qxPollRequest

and the ioctl codes of <linux/ioctl.h>: _IO, _IOR, _IOW, _IOWR build one,
_IOC_DIR, _IOC_TYPE, _IOC_NR, _IOC_SIZE take one apart.

A call that fails raises OSError (or the subclass Python picks for the errno,
such as ConnectionRefusedError or TimeoutError) with the errno the library
left.  A status that a server's operation answered comes back as a number,
never as an exception.  Operations follow the kernel's convention: 0 or a
positive result for success, a negative errno (-errno.EINVAL) for a
failure; the library's own answers are 22 for an operation not provided and
13 for a sender the node does not admit.

Operations are Python callables, run on the interface's receive thread (with
the GIL), one request at a time.  An operation that raises answers its
request with -errno.EIO, after the traceback is printed.

The library is loaded from the path in $QXTVOINTRFC_LIBRARY, else the one
installed with this module (cmake --install writes where it lies), else as
libqxtvointrfc64.so.3 from the usual places.
"""

import ctypes
import errno
import os
import sys
import traceback

__all__ = [
    "REGISTER_CLIENT", "REGISTER_SERVER", "MAX_PAYLOAD", "VERSION",
    "Server", "register_client", "unregister",
    "open_request", "ioctl_request", "close_request",
    "copy_from_client", "copy_to_client",
    "make_device_node", "remove_device_node",
    "notify_ready", "read_request", "write_request", "poll_request",
    "_IO", "_IOR", "_IOW", "_IOWR", "_IOC", "_IOC_DIR", "_IOC_TYPE", "_IOC_NR", "_IOC_SIZE",
    "_IOC_NONE", "_IOC_WRITE", "_IOC_READ",
]

REGISTER_CLIENT = 1
REGISTER_SERVER = 2
MAX_PAYLOAD = 4096
VERSION = (3, 2, 0)  # the version of the C header this module follows

# ---- ioctl codes, as <linux/ioctl.h> builds them -------------------------------
# dir (2 bits) << 30 | size (14 bits) << 16 | type (8 bits) << 8 | nr (8 bits).

_IOC_NONE, _IOC_WRITE, _IOC_READ = 0, 1, 2


def _size_of(size):
    """An argument's size: a number of bytes, a ctypes type or instance, or a
    struct.Struct (anything with .size)."""
    if isinstance(size, int):
        return size
    if hasattr(size, "size") and isinstance(size.size, int):
        return size.size
    return ctypes.sizeof(size)


def _IOC(direction, type, nr, size):  # noqa: N802,A002 - the C names
    """The code of direction (_IOC_NONE, _IOC_WRITE, _IOC_READ or both),
    type (a number or one character, as 'z'), nr and the argument's size."""
    type = ord(type) if isinstance(type, (str, bytes)) else type  # noqa: A001
    size = _size_of(size)
    if not (0 <= direction <= 3 and 0 <= type <= 0xff and 0 <= nr <= 0xff and 0 <= size < 1 << 14):
        raise ValueError("ioctl code out of range: dir %r, type %r, nr %r, size %r" % (direction, type, nr, size))
    return (direction << 30) | (size << 16) | (type << 8) | nr


def _IO(type, nr):  # noqa: N802,A002
    """A code without an argument."""
    return _IOC(_IOC_NONE, type, nr, 0)


def _IOR(type, nr, size):  # noqa: N802,A002
    """A code whose argument the driver fills (output only)."""
    return _IOC(_IOC_READ, type, nr, size)


def _IOW(type, nr, size):  # noqa: N802,A002
    """A code whose argument the driver reads (input only)."""
    return _IOC(_IOC_WRITE, type, nr, size)


def _IOWR(type, nr, size):  # noqa: N802,A002
    """A code whose argument goes in and comes back changed."""
    return _IOC(_IOC_READ | _IOC_WRITE, type, nr, size)


def _IOC_DIR(code):  # noqa: N802
    return (code >> 30) & 3


def _IOC_TYPE(code):  # noqa: N802
    return (code >> 8) & 0xff


def _IOC_NR(code):  # noqa: N802
    return code & 0xff


def _IOC_SIZE(code):  # noqa: N802
    return (code >> 16) & 0x3fff


# Set by cmake --install: the library's path relative to this file, so that
# an install under any prefix loads its own library without ldconfig.
_INSTALLED_LIBRARY = None


def _library():
    named = os.environ.get("QXTVOINTRFC_LIBRARY")
    if named:
        return named
    if _INSTALLED_LIBRARY is not None:
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _INSTALLED_LIBRARY)
        if os.path.exists(beside):
            return beside
    return "libqxtvointrfc64.so.3"


_lib = ctypes.CDLL(_library(), use_errno=True)

_OPEN_CLOSE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)
_IOCTL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_uint32, ctypes.c_uint64)


_TRANSFER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_int)


class _InterfaceOps(ctypes.Structure):
    _fields_ = [("open", _OPEN_CLOSE), ("close", _OPEN_CLOSE),
                ("reserved", ctypes.c_void_p), ("ioctl", _IOCTL)]


class _InterfaceStreamOps(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("read", _TRANSFER), ("write", _TRANSFER), ("poll", _OPEN_CLOSE)]


def _declare(name, restype, *argtypes):
    function = getattr(_lib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


_register = _declare("qxRegisterInterface", ctypes.c_int, ctypes.c_int, ctypes.POINTER(_InterfaceOps), ctypes.c_int)
_unregister = _declare("qxUnRegisterInterface", ctypes.c_int, ctypes.c_int)
_open = _declare("qxOpenRequest", ctypes.c_int, ctypes.c_char_p, ctypes.c_int)
_ioctl = _declare("qxIoctlRequest", ctypes.c_int, ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32)
_close = _declare("qxCloseRequest", ctypes.c_int, ctypes.c_int)
_copy_from = _declare("qxCopyFromClient", ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
_copy_to = _declare("qxCopyToClient", ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)
_make_node = _declare("qxMakeDeviceNode", ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int)
_remove_node = _declare("qxRemoveDeviceNode", ctypes.c_int, ctypes.c_char_p)
_set_streams = _declare("qxSetStreamOps", ctypes.c_int, ctypes.c_int, ctypes.POINTER(_InterfaceStreamOps))
_notify = _declare("qxNotifyReady", ctypes.c_int, ctypes.c_int)
_read = _declare("qxReadRequest", ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32)
_write = _declare("qxWriteRequest", ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32)
_poll = _declare("qxPollRequest", ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int)


def _error(call, number, what=""):
    number = number or errno.EIO
    return OSError(number, "%s%s: %s" % (call, what, os.strerror(number)))


def _checked(call, function, *args, what=""):
    """Calls function; -1 with an errno set raises, anything else returns."""
    ctypes.set_errno(0)
    result = function(*args)
    number = ctypes.get_errno()
    if result == -1 and number != 0:
        raise _error(call, number, what)
    return result


def _path(path):
    return os.fsencode(path)


# ---- servers ------------------------------------------------------------------

def _operation(function, kind):
    """Wraps a Python callable as an operation that never lets an exception
    into the library."""
    def call(*args):
        try:
            result = function(*args)
            return 0 if result is None else int(result)
        except BaseException:  # noqa: B902 - whatever it is, the request gets an answer
            sys.stderr.write("qxtvointrfc: the %s operation raised; answering -EIO\n" % kind)
            traceback.print_exc()
            return -errno.EIO
    return call


class Server:
    """Serves interface `id` in this process with Python operations.

    open(id) and close(id) return a status (None counts as 0);
    ioctl(id, cmd, arg) returns one too, and moves payload with
    copy_from_client(id, arg, n) and copy_to_client(id, arg, data).
    An operation left out (None) is answered with 22 (EINVAL) by the library.

    With `node`, the server also makes that device node for the id once it
    is registered (make_device_node, then chmod to `mode` whatever the
    umask; needs root), and removes it at close: clients open it with
    open_request.  Use as a context manager, or call close() to unregister.

    A registration refused because another endpoint serves the id raises
    OSError(EADDRINUSE); `qxhealthctl ping ID` names its process and user.

    With any of `read`, `write` and `poll`, the id is also read, written and
    polled (qxSetStreamOps): read(id, address, length, flags) stages up to
    length bytes with copy_to_client(id, address, data) and returns how many
    (0: end of file) or -errno (-errno.EAGAIN: nothing now); write(id,
    address, length, flags) takes them with copy_from_client and returns how
    many, or -errno; poll(id) returns the readiness (select.POLLIN ...).  Call
    notify_ready(id) when the readiness may have changed.
    """

    def __init__(self, id, open=None, close=None, ioctl=None, node=None, mode=0o666,  # noqa: A002 - the C names
                 read=None, write=None, poll=None):
        self.id = id
        self.node = node
        self._registered = False
        # The callbacks and the table must outlive the registration.
        self._callbacks = (
            _OPEN_CLOSE(_operation(open, "open")) if open else _OPEN_CLOSE(),
            _OPEN_CLOSE(_operation(close, "close")) if close else _OPEN_CLOSE(),
            _IOCTL(_operation(ioctl, "ioctl")) if ioctl else _IOCTL(),
        )
        self._ops = _InterfaceOps(self._callbacks[0], self._callbacks[1], None, self._callbacks[2])
        ctypes.set_errno(0)
        result = _register(id, ctypes.byref(self._ops), REGISTER_SERVER)
        number = ctypes.get_errno()
        if result == errno.EEXIST:
            raise FileExistsError(errno.EEXIST, "qxRegisterInterface(%d): this process has registered it" % id)
        if result != 0:
            number = number or errno.EADDRINUSE
            what = "(%d)" % id
            if number == errno.EADDRINUSE:
                what += " (another endpoint serves the id; `qxhealthctl ping %d` names it)" % id
            raise _error("qxRegisterInterface", number, what)
        self._registered = True
        if read or write or poll:
            self._stream_callbacks = (
                _TRANSFER(_operation(read, "read")) if read else _TRANSFER(),
                _TRANSFER(_operation(write, "write")) if write else _TRANSFER(),
                _OPEN_CLOSE(_operation(poll, "poll")) if poll else _OPEN_CLOSE(),
            )
            self._streams = _InterfaceStreamOps(ctypes.sizeof(_InterfaceStreamOps), *self._stream_callbacks)
            if _set_streams(id, ctypes.byref(self._streams)) != 0:
                number = ctypes.get_errno()
                self.close()
                raise _error("qxSetStreamOps", number, "(%d)" % id)
        if node is not None:
            try:
                make_device_node(node, id, mode)
                os.chmod(node, mode)  # mknod took the umask off
            except BaseException:
                self.node = None
                self.close()
                raise

    def close(self):
        """Unregisters the id (stops the receive thread) and removes the node
        it made.  Not from an operation."""
        if self._registered:
            _unregister(self.id)
            self._registered = False
        if self.node is not None:
            remove_device_node(self.node)
            self.node = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def register_client(id):  # noqa: A002
    """Registers `id` in the client role (as qxOpenRequest does for a node),
    so that ioctl_request and close_request on the number reach its server."""
    result = _checked("qxRegisterInterface", _register, id, None, REGISTER_CLIENT, what="(%d)" % id)
    if result == errno.EEXIST:
        raise FileExistsError(errno.EEXIST, "qxRegisterInterface(%d): this process has registered it" % id)
    if result != 0:
        raise _error("qxRegisterInterface", ctypes.get_errno() or errno.EADDRINUSE, "(%d)" % id)


def unregister(id):  # noqa: A002
    """qxUnRegisterInterface: always succeeds."""
    _unregister(id)


# ---- clients ------------------------------------------------------------------

def open_request(path, flags=os.O_RDWR):
    """qxOpenRequest.  Returns the id (an interface path) or a descriptor
    (any other path); a nonzero open status of the server comes back as it
    is.  Raises OSError when the call fails."""
    return _checked("qxOpenRequest", _open, _path(path), flags, what="(%r)" % os.fsdecode(path))


def ioctl_request(fd, cmd, data=b"", size=None):
    """qxIoctlRequest.  Sends `data` (at most MAX_PAYLOAD bytes) and returns
    (status, output): the server's status, and the argument buffer of
    max(size, len(data)) bytes after the call, with what the server stored.
    Without `size`, a code with the read direction (_IOR, _IOWR) gets the
    size it declares.  Raises OSError when the exchange fails."""
    data = bytes(data)
    if size is None and _IOC_DIR(cmd & 0xffffffff) & _IOC_READ:
        size = _IOC_SIZE(cmd & 0xffffffff)
    area = max(len(data), size or 0)
    buffer = ctypes.create_string_buffer(data, area) if area else None
    cmd &= 0xffffffff
    status = _checked("qxIoctlRequest", _ioctl, fd, cmd, buffer, len(data), what="(%d, 0x%08x)" % (fd, cmd))
    return status, buffer.raw if buffer is not None else b""


def close_request(fd):
    """qxCloseRequest.  Returns the server's close status (or close's result).
    Raises OSError when the exchange fails."""
    return _checked("qxCloseRequest", _close, fd, what="(%d)" % fd)


def read_request(fd, length=MAX_PAYLOAD):
    """qxReadRequest: up to `length` bytes (at most MAX_PAYLOAD in one call),
    b"" at end of file.  Waits while the driver has nothing, unless the open
    was O_NONBLOCK (then BlockingIOError).  Raises OSError on failure."""
    buffer = ctypes.create_string_buffer(max(length, 1))
    count = _checked("qxReadRequest", _read, fd, buffer, length, what="(%d)" % fd)
    return buffer.raw[:count]


def write_request(fd, data):
    """qxWriteRequest: returns how many bytes of `data` the driver took."""
    data = bytes(data)
    buffer = ctypes.create_string_buffer(data, max(len(data), 1))
    return _checked("qxWriteRequest", _write, fd, buffer, len(data), what="(%d)" % fd)


def poll_request(fd, events, timeout_ms=-1):
    """qxPollRequest: the ready events of `events` (POLLERR and POLLHUP
    always count), 0 at the timeout (-1 waits for ever)."""
    return _checked("qxPollRequest", _poll, fd, events, timeout_ms, what="(%d)" % fd)


def notify_ready(id):  # noqa: A002
    """qxNotifyReady: the clients waiting on `id` ask again.  Any thread."""
    _checked("qxNotifyReady", _notify, id, what="(%d)" % id)


# ---- payload copies, from an operation ------------------------------------------

def copy_from_client(id, address, length):  # noqa: A002
    """qxCopyFromClient: the first `length` bytes of the request's payload."""
    buffer = ctypes.create_string_buffer(max(length, 1))
    if _copy_from(id, buffer, ctypes.c_void_p(address), length) != 0:
        raise OSError(errno.EINVAL, "qxCopyFromClient(%d, %d bytes): refused" % (id, length))
    return buffer.raw[:length]


def copy_to_client(id, address, data):  # noqa: A002
    """qxCopyToClient: stages `data` in the reply, for the client to store at
    `address`."""
    data = bytes(data)
    buffer = ctypes.create_string_buffer(data, max(len(data), 1))
    if _copy_to(id, ctypes.c_void_p(address), buffer, len(data)) != 0:
        raise OSError(errno.EINVAL, "qxCopyToClient(%d, %d bytes): refused" % (id, len(data)))


# ---- nodes --------------------------------------------------------------------

def make_device_node(path, minor, mode=0o666):
    """qxMakeDeviceNode: char (minor | 0xff00), mode less the umask; needs
    the privilege to make nodes.  Raises OSError with mknod's errno."""
    result = _make_node(_path(path), minor, mode)
    if result != 0:
        raise OSError(result, "qxMakeDeviceNode(%r): %s" % (os.fsdecode(path), os.strerror(result)))


def remove_device_node(path):
    """qxRemoveDeviceNode: removes whatever is at path."""
    _remove_node(_path(path))
