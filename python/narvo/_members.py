"""Members: a .narvo file as containers back to back, listed from its end
and decoded one after the other on a thread of their own."""

import bisect
import io
import mmap
import os
import queue
import stat
import sys
import threading
from typing import NamedTuple

from . import _narvo
from ._error import NarvoError, NarvoMemoryError

__all__ = ["Member", "members"]

# A member shorter than its entry in the list: its bytes are cut short.
_CORRUPT = _narvo.CODES["CORRUPT"]

# Bytes of table handed over at a time by the stream of a file object that
# cannot seek (the members of a seekable file are handed over whole).
_STREAM_PIECE = 4 << 20
# Bytes of container read at a time from a file object that cannot seek.
_STREAM_INPUT = 1 << 20


class Member(NamedTuple):
    """One member of a .narvo file: a container holding a piece of the
    table that ends after a line end.

    offset: where its header starts in the file; container_size: the length
    of its header and .xz stream; original_size: the length of its piece of
    the table."""

    offset: int
    container_size: int
    original_size: int


def _named(error, name):
    return error.with_filename(name) if isinstance(name, (str, bytes)) else error


def _file_reader(fp, start):
    """reader(offset, n) -> bytes over the file object `fp`, offsets counted
    from `start`."""

    def read_at(offset, n):
        fp.seek(start + offset)
        return fp.read(n)

    return read_at


def fd_reader(fd):
    """reader(offset, n) -> bytes over the descriptor `fd` (pread)."""
    return lambda offset, n: os.pread(fd, n, offset)


file_reader = _file_reader


def list_members(read_at, size):
    """The Member records of a file of `size` bytes read through
    read_at(offset, n); NarvoError when its walk fails."""
    return [Member(*m) for m in _narvo.list_members(read_at, size)]


def members(file):
    """The members of a .narvo file as a list of Member records, in file
    order, read from the file's end (only the .xz streams' footers and
    indexes and the 26-byte headers are read; nothing is decoded).

    `file` is a path (str, bytes or os.PathLike) or a seekable binary file
    object, whose members are counted from its position. Raises NarvoError
    with the message narvo d gives for a file whose walk fails (an appended
    byte, a truncated or damaged end, a file that is not a container), or
    whose members do not join into one table (rows ending CR LF in one and
    LF in another, a member before another that ends inside a row)."""
    if isinstance(file, (str, bytes, os.PathLike)):
        name = os.fspath(file)
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC)
        try:
            size = os.fstat(fd).st_size
            found = _list_fd(fd, size, name)
            _check_joined(found, fd, size, name)
            return found
        finally:
            os.close(fd)
    start = file.tell()
    size = file.seek(0, io.SEEK_END) - start
    name = getattr(file, "name", None)
    try:
        found = _list_reader(_file_reader(file, start), size, name)
        _check_joined(found, _file_reader(file, start), size, name)
        return found
    finally:
        file.seek(start)


def _check_joined(found, source, size, name):
    """Raises NarvoError, as narvo d refuses it, for a file of the members
    `found` that do not join into one table (the library's rule, read from
    each member's first bytes through `source`, a descriptor or a reader)."""
    if len(found) < 2:
        return
    try:
        _narvo.check_members(source, size, False)
    except (NarvoError, NarvoMemoryError) as e:
        raise _named(e, name) from None


def _list_fd(fd, size, name):
    try:
        return [Member(*m) for m in _narvo.list_members(fd, size)]
    except (NarvoError, NarvoMemoryError) as e:
        raise _named(e, name) from None


def _list_reader(read_at, size, name):
    try:
        return [Member(*m) for m in _narvo.list_members(read_at, size)]
    except (NarvoError, NarvoMemoryError) as e:
        raise _named(e, name) from None


class _End:
    """The item that closes a decoder's queue: the end of the table."""


class _Decoder:
    """Decodes members on a thread of its own, one ahead of the reader.

    The thread owns the source (it alone reads the file object or the
    descriptor while it runs) and the member being decoded; the queue hands
    each decoded piece to the reader, which owns it from then on: a
    member's rows (_narvo.MemberRows: its text decoded and checked, its
    table being rebuilt into a short queue of chunks on a thread of the
    extension's) or, from a stream, bytes of table. `ahead` lets the thread
    start a piece only once the reader has taken the one before, so that at
    most two pieces exist at a time: the reader's and the next. Failures
    travel through the queue as the exception itself, after the pieces
    before them."""

    def __init__(self, produce):
        self._produce = produce
        self._queue = queue.Queue()
        self._ahead = threading.Semaphore(0)
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="narvo-decoder", daemon=True)
        self._thread.start()

    def _run(self):
        try:
            for piece in self._produce():
                self._queue.put(piece)
                self._ahead.acquire()
                if self._stop:
                    return
            self._queue.put(_End)
        except BaseException as e:  # handed to the reader, raised there
            self._queue.put(e)

    def take(self):
        """The next piece, _End at the end; raises a failure of the thread."""
        item = self._queue.get()
        self._ahead.release()
        if isinstance(item, BaseException):
            raise item
        return item

    def stop(self):
        """Ends the thread (after the piece it is decoding), waits for it and
        stops the rebuild of a member it had made."""
        self._stop = True
        self._ahead.release()
        if sys.is_finalizing():
            # At the interpreter's exit a daemon thread that wants the GIL
            # back never runs again: waiting for it would hang.
            return
        self._thread.join()
        while not self._queue.empty():
            _close_piece(self._queue.get())


def _close_piece(piece):
    """Stops the rebuild of a member's rows (nothing for other pieces)."""
    if isinstance(piece, _narvo.MemberRows):
        piece.close()


def _member_pieces(read_member, chosen, threads):
    """The rows of the members `chosen` (_narvo.MemberRows), decoded one by
    one; each member's container is released once its text is decoded."""
    for m in chosen:
        container = read_member(m)
        if len(container) != m.container_size:
            raise NarvoError(_narvo.code_text(_CORRUPT), _CORRUPT)
        rows = _narvo.member_rows(container, threads)
        del container
        yield rows


def _stream_pieces(fp, threads):
    """The table of the members read from the file object `fp` in order,
    through the library's stream, in pieces of at most _STREAM_PIECE bytes."""
    stream = _narvo.dstream(threads)
    ended = False
    pending = b""
    while True:
        if not pending and not ended:
            pending = fp.read(_STREAM_INPUT)
            if pending is None:
                raise BlockingIOError("the file object has no data ready (non-blocking)")
            if not pending:
                stream.finish()
                ended = True
        if pending:
            taken = stream.write(pending)
            pending = pending[taken:]
        while True:
            piece = stream.read(_STREAM_PIECE)
            if not piece:
                break
            yield piece
        if ended:
            return


def _mapped(fd, start, size):
    """The `size` bytes of the file `fd` from `start`, mapped read-only (b""
    for none): memory is taken only by the pages that are read."""
    if size == 0:
        return b""
    whole = mmap.mmap(fd, start + size, access=mmap.ACCESS_READ)
    return memoryview(whole)[start:] if start else whole


class MemberSource:
    """Where a reader's members come from: a path (read with pread), a
    seekable file object (seek and read) or one that cannot seek (the
    library's stream). Lists the members once, on the reader's first use."""

    def __init__(self, fp, fd, name, threads):
        self._fp = fp
        self._fd = fd
        self._name = name
        self._threads = threads
        self._start = None   # the file's start in the file object; -1: a stream
        self._size = 0
        self.members = None  # the Member records; None for a stream or one container
        self.ends = None     # the table's offset after each member

    def list(self):
        """Lists the members (once). A file whose walk fails is read as one
        container, as narvo d does, so that its refusal is the one narvo d
        gives (at the first read, before any row)."""
        if self._start is not None:
            return
        if self._fd is not None:
            self._start, self._size = 0, os.fstat(self._fd).st_size
            lister = lambda: _list_fd(self._fd, self._size, self._name)  # noqa: E731
        else:
            seekable = getattr(self._fp, "seekable", None)
            if seekable is None or not seekable():
                self._start = -1
                return
            self._start = self._fp.tell()
            self._size = self._fp.seek(0, io.SEEK_END) - self._start
            self._fp.seek(self._start)
            lister = lambda: _list_reader(_file_reader(self._fp, self._start), self._size, self._name)  # noqa: E731
        try:
            self.members = lister()
        except NarvoError:
            self.members = None
        finally:
            if self._fp is not None:
                self._fp.seek(self._start)
        if self.members is None:
            return
        try:
            source = self._fd if self._fd is not None else _file_reader(self._fp, self._start)
            _check_joined(self.members, source, self._size, self._name)
        finally:
            if self._fp is not None:
                self._fp.seek(self._start)
        total, self.ends = 0, []
        for m in self.members:
            total += m.original_size
            self.ends.append(total)

    @property
    def length(self):
        """The table's length, None when the members are not known."""
        return None if self.members is None else (self.ends[-1] if self.ends else 0)

    def member_at(self, pos):
        """The index of the member holding table offset `pos` and that
        member's first offset (0, 0 when the members are not known)."""
        if self.members is None:
            return 0, 0
        i = bisect.bisect_right(self.ends, pos)
        return i, (self.ends[i - 1] if i > 0 else 0)

    def decoder(self, first=0):
        """A decoder of the members from index `first` (without members:
        from the start)."""
        if self._start == -1:
            return _Decoder(lambda: _stream_pieces(self._fp, self._threads))
        mapped = self._mappable() if self.members is None else None
        if mapped is not None:
            # A file whose walk failed, read as one container for its
            # refusal: mapped, as narvo d maps it, so that only the pages the
            # decoder reaches are read (an appended byte is found at the
            # stream's end without reading the rest).
            fd, start = mapped

            def read_member(m):
                return _mapped(fd, start, m.container_size)
        elif self._fd is not None:
            fd = self._fd

            def read_member(m):
                return os.pread(fd, m.container_size, m.offset)
        else:
            fp, start = self._fp, self._start

            def read_member(m):
                fp.seek(start + m.offset)
                return fp.read(m.container_size)

        chosen = self.members[first:] if self.members is not None else [Member(0, self._size, 0)]
        return _Decoder(lambda: _member_pieces(read_member, chosen, self._threads))

    def _mappable(self):
        """(descriptor, start) of the regular file the source reads (a path,
        or a file object that is a plain file: io.FileIO, or a buffered
        reader over one), None for anything else."""
        if self._fd is not None:
            return self._fd, 0
        raw = getattr(self._fp, "raw", self._fp)
        if type(raw) is not io.FileIO or raw.closed:
            return None
        fd = raw.fileno()
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size < self._start + self._size:
            return None
        return fd, self._start

    @property
    def restartable(self):
        """Whether a decoder can start again (a stream is read once)."""
        return self._start != -1
