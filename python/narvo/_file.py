"""NarvoFile: a container read or written as the CSV file it holds."""

import io
import operator
import os
import sys

from . import _narvo
from ._error import NarvoError, NarvoMemoryError

__all__ = ["NarvoFile", "open", "APPEND_REFUSED"]

APPEND_REFUSED = "a narvo container holds one table: append is not supported"

_READ, _WRITE = "r", "w"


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


def _parse_mode(mode):
    """("r" or "w", exclusive) for a binary mode; ValueError otherwise."""
    if mode in ("r", "rb"):
        return _READ, False
    if mode in ("w", "wb"):
        return _WRITE, False
    if mode in ("x", "xb"):
        return _WRITE, True
    if mode in ("a", "ab"):
        raise ValueError(APPEND_REFUSED)
    raise ValueError(f"invalid mode: {mode!r}")


def _read_all(fp):
    """Everything left in the file object `fp`, as one bytes-like object."""
    parts = []
    while True:
        chunk = fp.read()
        if chunk is None:
            raise BlockingIOError("the file object has no data ready (non-blocking)")
        if not chunk:
            break
        parts.append(chunk)
    if len(parts) == 1:
        return parts[0]
    return b"".join(parts)


class NarvoFile(io.BufferedIOBase):
    """A narvo container opened as the CSV file it holds.

    NarvoFile(filename, mode="rb", *, preset=6, extreme=False, threads=1)

    `filename` is a path (str, bytes or os.PathLike) or a file object to read
    the container from or write it to. `mode` is "rb" to read, "wb" to write
    (replacing a file of that name) or "xb" to write a file that must not
    exist yet; "r", "w" and "x" mean the same. A container holds one table, so
    there is no append mode.

    Reading decompresses the whole container at the first read (or seek,
    peek, iteration): every refusal of the container raises NarvoError there,
    never a short table. The table is then read from memory; seeking is
    cheap and supported.

    Writing collects the CSV bytes in memory and compresses them on close()
    with `preset` (0 to 9), `extreme` and `threads`: the container is the
    same, byte for byte, as the one the narvo program's c command makes of
    the same bytes with the same options. A path gets the container whole or
    not at all, with the guarantees of the program's outputs (the same
    code: _narvo.OutputFile); it is opened at once, so that a missing folder
    or an existing name in mode "xb" is refused before any work. A file
    object gets the container in one write.

    As with lzma.open and gzip.open, a writer is finished by close() wherever
    it is called (in an except block too), and one left open is finished when
    it is collected (or at interpreter exit), so that pandas' to_csv onto
    narvo.open(path, "wt"), which does not close a handle it was given, leaves
    the file. A write is abandoned, leaving no file, only when its `with`
    block ends by an exception.

    `name` is the path or the name of the file object given, `mode` "rb" or
    "wb", and fileno() the descriptor of the underlying file where it has one.

    `threads` counts the codec's threads as the NARVO_THREADS variable of
    the program does: 1 one thread, 0 one per processor, N at most N. Any
    count of 2 or more gives the same container.
    """

    def __init__(self, filename, mode="rb", *, preset=6, extreme=False, threads=1, _output=None):
        self._fp = None
        self._owns_fp = False
        self._kind = None
        self._name = None
        # Set while narvo.open's text layer holds this file: that layer
        # closes it, after its own buffered text.
        self._text_layer = False
        # Reading: the decompressed table (a library buffer), a view of it
        # and the position; the error of a failed decompression.
        self._table = None
        self._view = None
        self._pos = 0
        self._failure = None
        # Writing: the CSV bytes so far, the output of a path (see
        # _begin_output), whether the write was abandoned; for a writer made
        # by fsspec, the exception being handled when it was opened.
        self._pending = None
        self._output = None
        self._abandoned = False
        self._by_fsspec = False
        self._exc_at_open = None

        kind, exclusive = _parse_mode(mode)
        if kind == _WRITE:
            _check_options(preset, extreme, threads)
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
            else:
                self._begin_output(self._name, exclusive, _output)
        elif hasattr(filename, "read" if kind == _READ else "write"):
            self._fp = filename
            name = getattr(filename, "name", None)
            if name is None:
                name = getattr(filename, "path", None)
            self._name = name if isinstance(name, (str, bytes)) else None
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object")

        self._kind = kind
        if kind == _WRITE:
            self._pending = bytearray()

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
        return error.with_filename(self._name) if self._name is not None else error

    def _load(self):
        """Decompresses the whole container, once; raises its refusal (again
        on every later call)."""
        if self._view is not None:
            return
        if self._failure is not None:
            raise self._failure
        container = _read_all(self._fp)
        try:
            table = _narvo.decompress_buffer(container, self._threads)
        except (NarvoError, NarvoMemoryError) as e:
            self._failure = self._failed(e)
            raise self._failure from None
        del container
        self._table = table
        self._view = memoryview(table)

    def readable(self):
        """True for a file opened for reading."""
        self._check_open()
        return self._kind == _READ

    def writable(self):
        """True for a file opened for writing."""
        self._check_open()
        return self._kind == _WRITE

    def seekable(self):
        """True for a file opened for reading: the table is in memory."""
        self._check_open()
        return self._kind == _READ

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
        exclusive mode), as LZMAFile and GzipFile say."""
        return "wb" if self._kind == _WRITE else "rb"

    def fileno(self):
        """The descriptor of the underlying file: the container's file or
        the file object given. io.UnsupportedOperation when it has none (a
        file object without one; a path being written, whose container is
        made and put in place on close())."""
        self._check_open()
        under = self._fp if self._fp is not None else self._output
        fileno = getattr(under, "fileno", None)
        if fileno is None:
            raise io.UnsupportedOperation("fileno: the container is written under its name on close()")
        return fileno()

    # -- reading ----------------------------------------------------------

    def read(self, size=-1):
        """Reads up to `size` bytes of the table (all that is left when
        `size` is negative or None); b"" at the end."""
        self._check_readable()
        self._load()
        end = len(self._view) if size is None or size < 0 else min(self._pos + size, len(self._view))
        start = self._pos
        if end <= start:
            return b""
        self._pos = end
        return self._view[start:end].tobytes()

    def read1(self, size=-1):
        """The same as read(): the whole table is in memory."""
        return self.read(size)

    def readinto(self, b):
        """Reads bytes into the writable buffer `b`; returns their count."""
        self._check_readable()
        self._load()
        with memoryview(b) as dest, dest.cast("B") as out:
            n = max(0, min(len(out), len(self._view) - self._pos))
            out[:n] = self._view[self._pos:self._pos + n]
        self._pos += n
        return n

    def readinto1(self, b):
        """The same as readinto()."""
        return self.readinto(b)

    def readline(self, size=-1):
        """Reads one line, up to and with its b"\\n" (at most `size` bytes
        when `size` is not negative)."""
        self._check_readable()
        self._load()
        total = len(self._view)
        end = total if size is None or size < 0 else min(self._pos + size, total)
        if end <= self._pos:
            return b""
        at = self._table.find(10, self._pos, end)
        stop = end if at < 0 else at + 1
        line = self._view[self._pos:stop].tobytes()
        self._pos = stop
        return line

    def peek(self, size=0):
        """The bytes ahead without moving: at least `size` of them where the
        table has them (and up to a buffer's worth)."""
        self._check_readable()
        self._load()
        end = min(self._pos + max(size, io.DEFAULT_BUFFER_SIZE), len(self._view))
        return self._view[self._pos:end].tobytes()

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to `offset` (an int) from the start (SEEK_SET), the current
        position (SEEK_CUR) or the end (SEEK_END) of the table; returns the
        new position. As with LZMAFile, a position past the end is the end
        and one before the start is the start. Decompresses the container
        first if it was not yet."""
        offset = operator.index(offset)
        self._check_readable()
        self._load()
        if whence == io.SEEK_SET:
            base = 0
        elif whence == io.SEEK_CUR:
            base = self._pos
        elif whence == io.SEEK_END:
            base = len(self._view)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        self._pos = min(max(base + offset, 0), len(self._view))
        return self._pos

    def tell(self):
        """The position in the table; while writing, the bytes written."""
        self._check_open()
        if self._kind == _WRITE:
            return len(self._pending)
        return self._pos

    # -- writing ----------------------------------------------------------

    def write(self, data):
        """Adds the bytes-like `data` (of any shape, contiguous or not) to
        the table; returns its length in bytes."""
        self._check_writable()
        with memoryview(data) as view:
            n = view.nbytes
            self._pending += view if view.c_contiguous else view.tobytes()
        return n

    def flush(self):
        """Does nothing but check the file is open: the container is made
        on close()."""
        self._check_open()

    # -- publishing -------------------------------------------------------
    # How a path gets its container, in one place: _begin_output at open,
    # then exactly one of _finish_output and _abandon_output at close.

    def _begin_output(self, path, exclusive, given=None):
        """Opens the output for `path` through the program's file layer
        (or takes `given`, an object with the same write, finish and abandon
        calls), so that what the program refuses before its work (a missing
        folder, an existing name with "xb", ...) raises here, at open."""
        self._output = given if given is not None else _narvo.OutputFile(path, exclusive)

    def _finish_output(self, container):
        """Puts the bytes-like `container` under the path, whole or not at
        all; raises the OSError of a failed step (close() then calls
        _abandon_output)."""
        self._output.write(container)
        self._output.finish()
        self._output = None

    def _abandon_output(self):
        """Drops the output: nothing new under the name, an old file as it
        was."""
        output, self._output = self._output, None
        output.abandon()

    # -- closing ----------------------------------------------------------

    def _opened_by_fsspec(self):
        """Marks a file that fsspec's compression callback opened (see
        _abandoned_by_fsspec)."""
        self._by_fsspec = True
        self._exc_at_open = sys.exc_info()[1]

    def _abandoned_by_fsspec(self):
        # fsspec's OpenFile closes its files without saying how its `with`
        # block ended: an exception being handled that was not so at open is
        # taken for a failed block (a failed Dask part leaves no file).
        exc = sys.exc_info()[1]
        return self._by_fsspec and exc is not None and exc is not self._exc_at_open

    def _finish_write(self):
        """Makes the container and writes it to the path or file object."""
        pending, self._pending = self._pending, None
        try:
            container = _narvo.compress(pending, self._preset, self._extreme, self._threads)
        except (NarvoError, NarvoMemoryError) as e:
            raise self._failed(e) from None
        del pending
        if self._output is not None:
            self._finish_output(container)
        else:
            self._fp.write(container)
            flush = getattr(self._fp, "flush", None)
            if flush is not None:
                flush()

    def close(self):
        """Closes the file; a writer makes and writes the container now
        (unless its `with` block failed). Calling it again does nothing. A
        file object given to the constructor is not closed."""
        if self.closed:
            return
        try:
            if self._kind == _WRITE and not self._abandoned and not self._abandoned_by_fsspec():
                self._finish_write()
        finally:
            try:
                if self._output is not None:
                    self._abandon_output()
                if self._owns_fp and self._fp is not None:
                    self._fp.close()
            finally:
                self._fp = None
                self._pending = None
                self._view = None
                self._table = None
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


def open(file, mode="rb", *, preset=6, extreme=False, threads=1, encoding=None, errors=None, newline=None):
    """Opens a narvo container as a binary or text file.

    `file` is a path (str, bytes or os.PathLike) or a file object. `mode` is
    "rb", "wb" or "xb" (or "r", "w", "x", which mean the same) for a
    NarvoFile, or "rt", "wt" or "xt" for text through io.TextIOWrapper with
    `encoding`, `errors` and `newline`, which binary modes do not take.
    Append modes raise ValueError: a container holds one table.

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
    binary = NarvoFile(file, binary_mode, preset=preset, extreme=extreme, threads=threads)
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
