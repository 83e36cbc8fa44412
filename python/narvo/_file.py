"""NarvoFile: a container read or written as the CSV file it holds."""

import functools
import io
import operator
import os
import stat
import threading

from . import _append, _members, _narvo
from ._error import NarvoError, NarvoMemoryError

__all__ = ["NarvoFile", "open"]

_READ, _WRITE = "r", "w"

# Table bytes gathered from small writes before they are given to the
# stream, and the most bytes of container taken from it at a time.
_WRITE_PIECE = 1 << 20
_DRAIN_PIECE = 1 << 22


def _check_options(preset, extreme, threads):
    """Raises TypeError or ValueError for options the codec does not take."""
    if isinstance(preset, bool) or not isinstance(preset, int):
        raise TypeError(f"preset must be an int, not {type(preset).__name__}")
    if not 0 <= preset <= 9:
        raise ValueError(f"preset must be from 0 to 9, not {preset}")
    if not isinstance(extreme, (bool, int)):
        raise TypeError(f"extreme must be a bool, not {type(extreme).__name__}")
    _check_threads(threads)


def _check_threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if not 0 <= threads <= 16384:
        raise ValueError(f"threads must be from 0 (one per processor) to 16384, not {threads}")


def _check_member_size(member_size):
    if isinstance(member_size, bool) or not isinstance(member_size, int):
        raise TypeError(f"member_size must be an int, not {type(member_size).__name__}")
    if member_size < 0:
        raise ValueError(f"member_size must be 0 (the default) or more, not {member_size}")


def _parse_mode(mode):
    """("r" or "w", how: "replace", "exclusive" or "append") for a binary
    mode; ValueError otherwise."""
    if mode in ("r", "rb"):
        return _READ, None
    if mode in ("w", "wb"):
        return _WRITE, "replace"
    if mode in ("x", "xb"):
        return _WRITE, "exclusive"
    if mode in ("a", "ab"):
        return _WRITE, "append"
    raise ValueError(f"invalid mode: {mode!r}")


def _serialised(method):
    """Runs `method` under the file's lock: calls from several threads on one
    file object take their turns, as with LZMAFile and BZ2File."""

    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with self._lock:
            return method(self, *args, **kwargs)

    return call


class NarvoFile(io.BufferedIOBase):
    """A .narvo file opened as the CSV file it holds.

    NarvoFile(filename, mode="rb", *, preset=6, extreme=False, threads=1, member_size=0)

    `filename` is a path (str, bytes or os.PathLike) or a file object to read
    the table from or write it to. `mode` is "rb" to read, "wb" to write
    (replacing a file of that name), "xb" to write a file that must not
    exist yet, or "ab" to append members to a .narvo file (the appended rows
    follow the old ones, as `cat` of two CSV files gives one table); "r",
    "w", "x" and "a" mean the same.

    A .narvo file is one container or several back to back (members), each
    holding a piece of the table that ends after a line end. Reading lists
    the members from the file's end at the first read (or seek, peek,
    iteration), then decodes them one after the other, the next one on a
    thread of its own while the reader takes this one; a member's rows are
    rebuilt on a thread of the extension into a short queue of 1 MiB chunks
    while the reader takes the first ones. The memory held is about two
    members' COLT1 texts and a few MiB of their tables, whatever the
    table's size. A file the walk refuses (not a container, an appended
    byte, a damaged end) raises NarvoError at that first read; a member that
    fails to decode raises NarvoError at the read that reaches it, after the
    rows of the members before it, and again on every later read. Seeking
    within the chunk at hand is free and forward reads up to the position;
    backward, the reader starts again at the member that holds the position
    (a file object that cannot seek, and a path that is not a regular file,
    such as a FIFO or /dev/stdin on a pipe, are read as a stream, forward
    only).

    Writing compresses a member each time `member_size` bytes of table have
    been written (at the first line end from there; 0, the default, gives
    one member up to 2,147,483,647 bytes of table, as the narvo program's c
    does), with `preset` (0 to 9), `extreme` and `threads`: the file is the
    same, byte for byte, as `NARVO_MEMBER_SIZE=member_size narvo c` makes of
    the same bytes with the same options. A path gets the file whole or not
    at all, with the guarantees of the program's outputs (the same code:
    _narvo.OutputFile); it is opened at once, so that a missing folder or an
    existing name in mode "xb" is refused before any work. A file object
    gets each member as it is made.

    Appending to a path goes through the program's file layer: the old
    file's bytes followed by the new members make a new file, which takes the
    name on close() only once it is complete and synced, so that whatever
    ends the process every reader finds the old file or the whole new one
    (the same guarantees as a path written in mode "wb"). An existing regular
    file must be empty or a file of members that more rows may follow (its
    last row ends with its line end; else NarvoError, the file untouched),
    and is locked (flock) against other appenders while open: they take
    turns. A missing file is created; when another appender created it
    meanwhile, the new members follow that file's. A FIFO or a device is
    written as mode "wb" writes it (a FIFO waits for its reader). Appending
    to a file object checks its old bytes the same way (read through the
    object when it can read and seek, else through its descriptor's regular
    file; a pipe is not checked) and writes the new members at its end, as
    they are made. Either way a new table whose rows end with CR LF after
    old rows that end with LF (or the other way round) is refused, as the
    narvo program's c refuses a table whose rows end both ways: NarvoError
    with that message at the write that brings the new table's first line
    end, before any of its members is written.

    As with lzma.open and gzip.open, a writer is finished by close() wherever
    it is called (in an except block too), and one left open is finished when
    it is collected (or at interpreter exit), so that pandas' to_csv onto
    narvo.open(path, "wt"), which does not close a handle it was given, leaves
    the file. A write is abandoned, leaving no file (or the old file), only
    when its `with` block ends by an exception.

    `name` is the path or the name of the file object given, `mode` "rb" or
    "wb", and fileno() the descriptor of the underlying file where it has one.

    `threads` counts the codec's threads as the NARVO_THREADS variable of
    the program does: 1 one thread, 0 one per processor, N at most N. Any
    count of 2 or more gives the same bytes.
    """

    def __init__(self, filename, mode="rb", *, preset=6, extreme=False, threads=1, member_size=0, _output=None):
        # Serialises the reads, seeks, writes and close of threads that share
        # this file (the state below is one reader's).
        self._lock = threading.RLock()
        self._fp = None
        self._owns_fp = False
        self._kind = None
        self._name = None
        # Set while narvo.open's text layer holds this file: that layer
        # closes it, after its own buffered text.
        self._text_layer = False
        # Reading: where the members come from, the decoder of the next ones
        # (see _members._Decoder), the rows of the member being read (its
        # chunks come from the rebuild's queue), the piece of table being
        # read (a chunk of those rows or bytes of a stream), a view of it,
        # where it starts in the table and the position in it, the position
        # in the table; the error of a failed read, raised again by later
        # ones.
        self._source = None
        self._decoder = None
        self._rows = None
        self._piece = None
        self._view = None
        self._piece_start = 0
        self._at = 0
        self._pos = 0
        self._eof = False
        self._failure = None
        # Writing: the library's stream, table bytes not yet given to it, the
        # bytes written, the output of a path (see _begin_output), whether
        # the write was abandoned.
        self._cstream = None
        self._pending = None
        self._written = 0
        self._broken = False
        self._output = None
        self._abandoned = False
        # Appending: the check of the new rows' line ending against the old
        # file's (_append.EndingCheck), None when there is none to make.
        self._ending = None

        kind, how = _parse_mode(mode)
        if kind == _WRITE:
            _check_options(preset, extreme, threads)
            _check_member_size(member_size)
        else:
            _check_threads(threads)
        self._preset = preset
        self._extreme = bool(extreme)
        self._threads = threads

        if isinstance(filename, (str, bytes, os.PathLike)):
            self._name = os.fspath(filename)
            if kind == _READ:
                self._fp = io.open(filename, "rb")
                self._owns_fp = True
                if stat.S_ISREG(os.fstat(self._fp.fileno()).st_mode):
                    self._source = _members.MemberSource(None, self._fp.fileno(), self._name, threads)
                else:
                    # A FIFO, /dev/stdin on a pipe, a device: read once, in
                    # order, as narvo d reads them.
                    self._source = _members.MemberSource(self._fp, None, self._name, threads)
            else:
                self._begin_output(self._name, how, _output)
        elif hasattr(filename, "read" if kind == _READ else "write"):
            self._fp = filename
            name = getattr(filename, "name", None)
            if name is None:
                name = getattr(filename, "path", None)
            self._name = name if isinstance(name, (str, bytes)) else None
            if kind == _READ:
                self._source = _members.MemberSource(filename, None, self._name, threads)
            elif how == "append":
                try:
                    self._ending = _append.check_append_object(filename)
                except (NarvoError, NarvoMemoryError) as e:
                    raise self._failed(e) from None
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object")

        self._kind = kind
        if kind == _WRITE:
            self._pending = bytearray()
            try:
                self._cstream = _narvo.cstream(preset, bool(extreme), threads, member_size)
            except BaseException:
                if self._output is not None:
                    self._abandon_output()
                raise

    # -- state ------------------------------------------------------------

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_readable(self):
        self._check_open()
        if self._kind != _READ:
            raise io.UnsupportedOperation("file not open for reading")

    def _check_writable(self):
        self._check_open()
        if self._kind != _WRITE:
            raise io.UnsupportedOperation("file not open for writing")

    def _failed(self, error):
        if isinstance(error, (NarvoError, NarvoMemoryError)) and self._name is not None:
            return error.with_filename(self._name)
        return error

    def _fail(self, error):
        """Keeps `error` as the answer of every later read and raises it."""
        self._failure = self._failed(error)
        self._stop_decoder()
        raise self._failure from None

    def _load(self):
        """Lists the members and starts their decoder, once; raises a failure
        (again on every later call)."""
        if self._failure is not None:
            raise self._failure
        if self._view is not None:
            return
        try:
            self._source.list()
            self._decoder = self._source.decoder(0)
        except (NarvoError, NarvoMemoryError, OSError) as e:
            self._fail(e)
        self._view = memoryview(b"")

    def _stop_decoder(self):
        decoder, self._decoder = self._decoder, None
        rows, self._rows = self._rows, None
        if rows is not None:
            rows.close()
        if decoder is not None:
            decoder.stop()

    def _next_piece(self):
        """The next chunk of the member being read, else the first of the
        next member, or the next piece of a stream; _End at the end."""
        while True:
            if self._rows is not None:
                chunk = self._rows.next()
                if chunk is not None:
                    return chunk
                self._rows = None
            piece = self._decoder.take()
            if not isinstance(piece, _narvo.MemberRows):
                return piece
            self._rows = piece

    def _available(self):
        """The bytes left in the current piece, taking the next piece when
        this one is used up; 0 at the end of the table."""
        while self._at >= len(self._view):
            if self._eof:
                return 0
            try:
                piece = self._next_piece()
            except BaseException as e:
                self._fail(e)
            self._piece_start += len(self._view)
            self._view.release()
            self._piece = None
            self._at = 0
            if piece is _members._End:
                self._eof = True
                self._view = memoryview(b"")
                self._stop_decoder()
                return 0
            self._piece = piece
            self._view = memoryview(piece)
        return len(self._view) - self._at

    def _take(self, n):
        """Up to `n` bytes of the current piece as bytes, moving past them."""
        start = self._at
        self._at = min(start + n, len(self._view))
        self._pos += self._at - start
        return self._view[start:self._at].tobytes()

    def readable(self):
        """True for a file opened for reading."""
        self._check_open()
        return self._kind == _READ

    def writable(self):
        """True for a file opened for writing."""
        self._check_open()
        return self._kind == _WRITE

    def seekable(self):
        """True for a file opened for reading from a path or a seekable file
        object."""
        self._check_open()
        if self._kind != _READ:
            return False
        seekable = getattr(self._fp, "seekable", None)
        return bool(seekable is not None and seekable())

    @property
    def name(self):
        """The path given (str or bytes), or the name of the file object
        given; AttributeError for a file object without one."""
        if self._name is None:
            raise AttributeError(f"{type(self).__name__!r} object over an unnamed file object has no attribute 'name'")
        return self._name

    @property
    def mode(self):
        """"rb" for a file opened for reading, "wb" for writing (also in
        exclusive and append modes), as LZMAFile and GzipFile say."""
        return "wb" if self._kind == _WRITE else "rb"

    def fileno(self):
        """The descriptor of the underlying file: the .narvo file read or the
        file object given. io.UnsupportedOperation when it has none (a file
        object without one; a path being written, which is put in place on
        close())."""
        self._check_open()
        under = self._fp if self._fp is not None else self._output
        fileno = getattr(under, "fileno", None)
        if fileno is None:
            raise io.UnsupportedOperation("fileno: the container is written under its name on close()")
        return fileno()

    # -- reading ----------------------------------------------------------

    @_serialised
    def read(self, size=-1):
        """Reads up to `size` bytes of the table (all that is left when
        `size` is negative or None); b"" at the end. A read of a given size
        is short only at the end, or at a member that fails to decode: the
        bytes before it are returned and the next read raises. A read of all
        that is left raises at such a member, as it cannot be short."""
        self._check_readable()
        self._load()
        whole = size is None or size < 0
        parts = []
        need = size
        try:
            while (whole or need > 0) and self._available():
                part = self._take(len(self._view) if whole else need)
                if not whole:
                    need -= len(part)
                parts.append(part)
        except BaseException:
            if whole or not self._keeps_gathered(parts):
                raise
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def _keeps_gathered(self, gathered):
        """Whether a read that failed after gathering bytes returns them: it
        does when it has some and the failure is kept for the next call
        (see _fail), as read1 and readline deliver every good byte."""
        return bool(gathered) and self._failure is not None

    @_serialised
    def read1(self, size=-1):
        """Reads up to `size` bytes from the current member's piece (the rest
        of it when `size` is negative or None)."""
        self._check_readable()
        self._load()
        if not self._available():
            return b""
        return self._take(len(self._view) if size is None or size < 0 else size)

    @_serialised
    def _readinto(self, b, one_piece):
        self._check_readable()
        self._load()
        with memoryview(b) as dest, dest.cast("B") as out:
            done = 0
            try:
                while done < len(out):
                    avail = self._available()
                    if not avail:
                        break
                    n = min(avail, len(out) - done)
                    out[done:done + n] = self._view[self._at:self._at + n]
                    self._at += n
                    self._pos += n
                    done += n
                    if one_piece:
                        break
            except BaseException:
                if not self._keeps_gathered(done):
                    raise
        return done

    def readinto(self, b):
        """Reads bytes into the writable buffer `b`; returns their count
        (short only at the end, or before a member that fails, as read())."""
        return self._readinto(b, False)

    def readinto1(self, b):
        """Reads bytes into `b` from the current member's piece."""
        return self._readinto(b, True)

    @_serialised
    def readline(self, size=-1):
        """Reads one line, up to and with its b"\\n" (at most `size` bytes
        when `size` is not negative)."""
        self._check_readable()
        self._load()
        limit = None if size is None or size < 0 else size
        parts = []
        while (limit is None or limit > 0) and self._available():
            end = len(self._view) if limit is None else min(len(self._view), self._at + limit)
            at = self._piece.find(10, self._at, end)
            part = self._take((end if at < 0 else at + 1) - self._at)
            parts.append(part)
            if limit is not None:
                limit -= len(part)
            if at >= 0:
                break
        return parts[0] if len(parts) == 1 else b"".join(parts)

    @_serialised
    def peek(self, size=0):
        """The bytes ahead without moving: at least one where the table has
        any (up to a buffer's worth, or `size`, from the current member)."""
        self._check_readable()
        self._load()
        if not self._available():
            return b""
        return self._view[self._at:self._at + max(size, io.DEFAULT_BUFFER_SIZE)].tobytes()

    def _length(self):
        """The table's length (a stream is read to its end to learn it)."""
        length = self._source.length
        if length is not None:
            return length
        while self._available():
            self._take(len(self._view))
        return self._pos

    def _restart(self, target):
        """Starts reading again at the member holding `target`."""
        self._stop_decoder()
        first, start = self._source.member_at(target)
        self._view.release()
        self._piece, self._view, self._at = None, memoryview(b""), 0
        self._piece_start = self._pos = start
        self._eof = False
        try:
            self._decoder = self._source.decoder(first)
        except OSError as e:
            self._fail(e)

    @_serialised
    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to `offset` (an int) from the start (SEEK_SET), the current
        position (SEEK_CUR) or the end (SEEK_END) of the table; returns the
        new position. As with LZMAFile, a position past the end is the end
        and one before the start is the start. Within the current member's
        piece the move is free; forward, the members up to the position are
        read (and so checked); backward, the reader starts again at the
        member that holds the position (a file object that cannot seek moves
        forward only)."""
        offset = operator.index(offset)
        self._check_readable()
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        self._load()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        else:
            target = self._length() + offset
        target = max(target, 0)
        length = self._source.length
        if length is not None:
            target = min(target, length)
        if self._piece_start <= target < self._piece_start + len(self._view) or target == self._pos:
            self._at = target - self._piece_start
            self._pos = target
            return target
        if target < self._pos:
            if not self._source.restartable:
                raise io.UnsupportedOperation("cannot seek backward in a file object that cannot seek")
            self._restart(target)
        while self._pos < target and self._available():
            self._take(target - self._pos)
        return self._pos

    def tell(self):
        """The position in the table; while writing, the bytes written."""
        self._check_open()
        if self._kind == _WRITE:
            return self._written
        return self._pos

    # -- writing ----------------------------------------------------------

    @_serialised
    def write(self, data):
        """Adds the bytes-like `data` (of any shape, contiguous or not) to
        the table; returns its length in bytes. A member is compressed and
        written once member_size bytes have come."""
        self._check_writable()
        if self._broken:
            raise ValueError("the write has already failed")
        with memoryview(data) as view, view.cast("B") if view.c_contiguous else memoryview(view.tobytes()) as flat:
            n = flat.nbytes
            if self._ending is not None:
                try:
                    self._ending.see(flat)
                except NarvoError as e:
                    self._broken = True
                    raise self._failed(e) from None
            self._pending += flat
        self._written += n
        if len(self._pending) >= _WRITE_PIECE:
            self._feed(False)
        return n

    def _feed(self, final):
        """Gives the pending bytes to the stream (and, when `final`, the end
        of the table) and writes out the members it has made."""
        if self._broken:
            raise ValueError("the write has already failed")
        pending, self._pending = self._pending, bytearray()
        try:
            with memoryview(pending) as view:
                done = 0
                while done < len(view):
                    done += self._cstream.write(view[done:])
                    self._drain()
            if final:
                self._cstream.finish()
                self._drain()
        except BaseException as e:
            self._broken = True
            raise self._failed(e) from None

    def _drain(self):
        while True:
            piece = self._cstream.read(_DRAIN_PIECE)
            if not piece:
                return
            if self._output is not None:
                self._output.write(piece)
            else:
                self._fp.write(piece)

    def flush(self):
        """Does nothing but check the file is open: members are written as
        they are made."""
        self._check_open()

    # -- publishing -------------------------------------------------------
    # How a path gets its file, in one place: _begin_output at open, then
    # exactly one of _finish_output and _abandon_output at close.

    def _begin_output(self, path, how, given=None):
        """Opens the output for `path` through the program's file layer
        (or takes `given`, an object with the same write, finish and abandon
        calls), so that what the program refuses before its work (a missing
        folder, an existing name with "xb", an old file that more rows may
        not follow in "ab", ...) raises here, at open."""
        if given is not None:
            self._output = given
            return
        if how == "append":
            try:
                self._output, self._ending = _append.open_append(path)
            except (NarvoError, NarvoMemoryError) as e:
                raise self._failed(e) from None
            return
        self._output = _narvo.OutputFile(path, how != "replace")

    def _finish_output(self):
        """Puts the file in place; raises the OSError of a failed step
        (close() then calls _abandon_output)."""
        self._output.finish()
        self._output = None

    def _abandon_output(self):
        """Drops the output: nothing new under the name, an old file as it
        was."""
        output, self._output = self._output, None
        output.abandon()

    # -- closing ----------------------------------------------------------

    def _finish_write(self):
        """Compresses the rest of the table and puts the file in place."""
        self._feed(True)
        if self._output is not None:
            self._finish_output()
        else:
            flush = getattr(self._fp, "flush", None)
            if flush is not None:
                flush()

    @_serialised
    def close(self):
        """Closes the file; a writer writes its last member and puts the file
        in place now (unless its `with` block failed). Calling it again does
        nothing. A file object given to the constructor is not closed."""
        if self.closed:
            return
        try:
            if self._kind == _WRITE and not self._abandoned:
                self._finish_write()
        finally:
            try:
                self._stop_decoder()
                if self._output is not None:
                    self._abandon_output()
                if self._owns_fp and self._fp is not None:
                    self._fp.close()
            finally:
                self._fp = None
                self._pending = None
                self._cstream = None
                if self._view is not None:
                    self._view.release()
                self._view = None
                self._piece = None
                super().close()

    def _abandon(self):
        """Makes close() write nothing."""
        if self._kind == _WRITE:
            self._abandoned = True

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None:
            self._abandon()
        self.close()

    def __del__(self):
        # As io's files (and lzma's): close() when collected, its errors
        # silenced as io does. Under narvo.open's text layer, that layer's
        # own finalizer closes this file after writing its buffered text (in
        # a reference cycle the two may be finalized in either order).
        if self._text_layer and not self.closed:
            return
        super().__del__()

    def __repr__(self):
        state = "closed" if self.closed else ("reading" if self._kind == _READ else "writing")
        name = "" if self._name is None else f" {os.fsdecode(self._name)!r}"
        return f"<narvo.NarvoFile{name} {state}>"


class _TextFile(io.TextIOWrapper):
    """The text layer of a NarvoFile, which it closes: a `with` block that
    ends by an exception abandons the write, as in binary mode."""

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None and not self.closed:
            self.buffer._abandon()
        self.close()

    def detach(self):
        """Separates the NarvoFile, which is then closed on its own."""
        binary = super().detach()
        binary._text_layer = False
        return binary


def open(file, mode="rb", *, preset=6, extreme=False, threads=1, member_size=0, encoding=None, errors=None,
         newline=None):
    """Opens a .narvo file as a binary or text file.

    `file` is a path (str, bytes or os.PathLike) or a file object. `mode` is
    "rb", "wb", "xb" or "ab" (or "r", "w", "x", "a", which mean the same) for
    a NarvoFile, or "rt", "wt", "xt" or "at" for text through
    io.TextIOWrapper with `encoding`, `errors` and `newline`, which binary
    modes do not take. Reading goes member by member, the next decoded while
    this one is read; writing makes a member every `member_size` bytes of
    table (0: one member up to 2,147,483,647 bytes, as narvo c); appending
    adds members after those of an existing file (see NarvoFile).

    `preset`, `extreme` and `threads` are those of compress(); reading uses
    `threads` alone.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary_mode = mode.replace("t", "")
    else:
        if encoding is not None:
            raise ValueError("argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("argument 'newline' not supported in binary mode")
        binary_mode = mode
    binary = NarvoFile(file, binary_mode, preset=preset, extreme=extreme, threads=threads, member_size=member_size)
    if "t" not in mode:
        return binary
    try:
        encoding = io.text_encoding(encoding)
        text = _TextFile(binary, encoding, errors, newline)
        text.mode = mode
    except BaseException:
        binary._abandon()
        binary.close()
        raise
    binary._text_layer = True
    return text
