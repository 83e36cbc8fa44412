"""Appending ("ab"): the output of a path is the extension's Append (the file
layer's append: the old bytes and the new members published whole, or
nothing); a file object's old bytes are checked by the library's rule before
any member is written to it."""

import io
import os
import stat

from . import _narvo
from ._error import NarvoError, NarvoMemoryError

__all__ = ["EndingCheck", "check_append_object", "open_append"]


def _named(error, name):
    return error.with_filename(name) if isinstance(name, (str, bytes)) else error


class EndingCheck:
    """Refuses a new table whose rows end otherwise than the old file's
    (`old`: 1 CR LF, 0 LF, -1 either) at the write that brings its first line
    end, before any member of it is made (a member holds its first line
    end); the library's rule decides (_narvo.check_join)."""

    def __init__(self, old):
        self._old = old
        self._last = -1  # the byte before the data seen so far (-1: none)

    def see(self, view):
        """Looks at the next bytes of the new table (a memoryview of bytes);
        raises NarvoError at the first line end when it may not follow."""
        if self._old < 0 or view.nbytes == 0:
            return
        crlf = _narvo.first_row_ending(self._last, view)
        if crlf < 0:
            self._last = view[view.nbytes - 1]
            return
        old, self._old = self._old, -1
        _narvo.check_join(old, crlf)


def open_append(path):
    """The output of mode "ab" for `path` (_narvo.Append) and the
    EndingCheck of the old file's rows."""
    target = _narvo.Append(path)
    return target, EndingCheck(target.ending)


def _reads_and_seeks(fp):
    """Whether the file object `fp` reads and seeks (a wrapper's readable()
    may answer for a file opened for writing alone: a read of nothing
    tells)."""
    try:
        return bool(fp.readable() and fp.seekable()) and fp.read(0) is not None
    except (AttributeError, OSError, ValueError):
        return False


def check_append_object(fp):
    """The EndingCheck for appending to the file object `fp`, after its old
    bytes were checked by the library's rule (NarvoError, nothing written,
    when more members may not follow them). They are read through the
    object when it can read and seek (it is then left at its end, where the
    new members go), else through its descriptor (a regular file reopened for
    reading by /proc/self/fd); an object that offers neither (a pipe, a
    socket) and an empty file are not checked (None)."""
    name = getattr(fp, "name", None)
    name = name if isinstance(name, (str, bytes)) else None
    try:
        if _reads_and_seeks(fp):
            size = fp.seek(0, io.SEEK_END)
            if size == 0:
                return None

            def read_at(offset, n):
                fp.seek(offset)
                return fp.read(n)

            try:
                return EndingCheck(_narvo.check_members(read_at, size, True))
            finally:
                fp.seek(0, io.SEEK_END)
        try:
            fd = fp.fileno()
            st = os.fstat(fd)
        except (AttributeError, OSError, ValueError):
            return None
        if not stat.S_ISREG(st.st_mode) or st.st_size == 0:
            return None
        try:
            rd = os.open(f"/proc/self/fd/{fd}", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None  # a file this process may write but not read: not checked, as a pipe is not
        try:
            return EndingCheck(_narvo.check_members(rd, st.st_size, True))
        finally:
            os.close(rd)
    except (NarvoError, NarvoMemoryError) as e:
        raise _named(e, name) from None
