"""NarvoFile: a container read or written as the CSV file it holds."""

import functools
import io
import operator
import os
import stat
import threading

from . import _members, _narvo, _writer
from ._reader import TableReader
from ._writer import TableWriter

__all__ = ["NarvoFile", "open"]

_READ, _WRITE = "r", "w"


def _check_options(preset, extreme, threads):
    """Raises TypeError or ValueError for options the codec does not take."""
    if isinstance(preset, bool) or not isinstance(preset, int):
        raise TypeError(f"preset must be an int, not {type(preset).__name__}")
    if not 0 <= preset <= _narvo.PRESET_MAX:
        raise ValueError(f"preset must be from 0 to {_narvo.PRESET_MAX}, not {preset}")
    if not isinstance(extreme, (bool, int)):
        raise TypeError(f"extreme must be a bool, not {type(extreme).__name__}")
    _check_threads(threads)


def _check_threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    if not 0 <= threads <= _narvo.THREADS_MAX:
        raise ValueError(f"threads must be from 0 (one per processor) to {_narvo.THREADS_MAX}, not {threads}")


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
        # this file (the state of its reader or writer is one caller's).
        self._lock = threading.RLock()
        self._fp = None
        self._owns_fp = False
        self._kind = None
        self._name = None
        # Set while narvo.open's text layer holds this file: that layer
        # closes it, after its own buffered text.
        self._text_layer = False
        # The table read (_reader.TableReader) or written
        # (_writer.TableWriter): one of the two, per the mode.
        self._reader = None
        self._writer = None

        kind, how = _parse_mode(mode)
        if kind == _WRITE:
            _check_options(preset, extreme, threads)
            _check_member_size(member_size)
        else:
            _check_threads(threads)

        source = output = ending = None
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._name = os.fspath(filename)
            if kind == _READ:
                self._fp = io.open(filename, "rb")
                self._owns_fp = True
                if stat.S_ISREG(os.fstat(self._fp.fileno()).st_mode):
                    source = _members.MemberSource(None, self._fp.fileno(), self._name, threads)
                else:
                    # A FIFO, /dev/stdin on a pipe, a device: read once, in
                    # order, as narvo d reads them.
                    source = _members.MemberSource(self._fp, None, self._name, threads)
            else:
                output, ending = _writer.begin_output(self._name, how, _output)
        elif hasattr(filename, "read" if kind == _READ else "write"):
            self._fp = filename
            name = getattr(filename, "name", None)
            if name is None:
                name = getattr(filename, "path", None)
            self._name = name if isinstance(name, (str, bytes)) else None
            if kind == _READ:
                source = _members.MemberSource(filename, None, self._name, threads)
            elif how == "append":
                ending = _writer.check_appending(filename, self._name)
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object")

        self._kind = kind
        if kind == _READ:
            self._reader = TableReader(source, self._name)
        else:
            self._writer = TableWriter(self._fp, output, ending, self._name, preset, extreme, threads, member_size)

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

    @property
    def _view(self):
        # The piece of table at hand (None before the first read and once
        # closed).
        return None if self._reader is None else self._reader.view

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
        under = self._fp
        if under is None and self._writer is not None:
            under = self._writer.output
        fileno = getattr(under, "fileno", None)
        if fileno is None:
            raise io.UnsupportedOperation("fileno: the container is written under its name on close()")
        return fileno()

    # -- reading (_reader.TableReader) ------------------------------------

    @_serialised
    def read(self, size=-1):
        """Reads up to `size` bytes of the table (all that is left when
        `size` is negative or None); b"" at the end. A read of a given size
        is short only at the end, or at a member that fails to decode: the
        bytes before it are returned and the next read raises. A read of all
        that is left raises at such a member, as it cannot be short."""
        self._check_readable()
        return self._reader.read(size)

    @_serialised
    def read1(self, size=-1):
        """Reads up to `size` bytes from the current member's piece (the rest
        of it when `size` is negative or None)."""
        self._check_readable()
        return self._reader.read1(size)

    @_serialised
    def _readinto(self, b, one_piece):
        self._check_readable()
        return self._reader.readinto(b, one_piece)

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
        return self._reader.readline(size)

    @_serialised
    def peek(self, size=0):
        """The bytes ahead without moving: at least one where the table has
        any (up to a buffer's worth, or `size`, from the current member)."""
        self._check_readable()
        return self._reader.peek(size)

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
        return self._reader.seek(offset, whence)

    def tell(self):
        """The position in the table; while writing, the bytes written."""
        self._check_open()
        if self._kind == _WRITE:
            return self._writer.written
        return self._reader.pos

    # -- writing (_writer.TableWriter) ------------------------------------

    @_serialised
    def write(self, data):
        """Adds the bytes-like `data` (of any shape, contiguous or not) to
        the table; returns its length in bytes. A member is compressed and
        written once member_size bytes have come."""
        self._check_writable()
        return self._writer.write(data)

    def flush(self):
        """Does nothing but check the file is open: members are written as
        they are made."""
        self._check_open()

    # -- closing ----------------------------------------------------------

    @_serialised
    def close(self):
        """Closes the file; a writer writes its last member and puts the file
        in place now (unless its `with` block failed). Calling it again does
        nothing. A file object given to the constructor is not closed."""
        if self.closed:
            return
        try:
            if self._writer is not None:
                self._writer.finish()
        finally:
            try:
                if self._reader is not None:
                    self._reader.stop()
                if self._writer is not None:
                    self._writer.drop()
                if self._owns_fp and self._fp is not None:
                    self._fp.close()
            finally:
                self._fp = None
                if self._writer is not None:
                    self._writer.release()
                if self._reader is not None:
                    self._reader.release()
                super().close()

    def _abandon(self):
        """Makes close() write nothing."""
        if self._writer is not None:
            self._writer.abandoned = True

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
