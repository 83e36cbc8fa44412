"""The writing side of a NarvoFile: the table given to the library's stream,
which makes the members, and the members written out as they are made (see
NarvoFile for what the public calls promise; NarvoFile checks that the file
is open and writable and holds its lock around every call here).

How a path gets its file, in one place: begin_output at open, then exactly
one of TableWriter.finish (which puts it in place) and TableWriter.drop
(which abandons it) at close."""

from . import _append, _narvo
from ._error import NarvoError, NarvoMemoryError, with_name

__all__ = ["TableWriter", "begin_output", "check_appending"]

# Table bytes gathered from small writes before they are given to the
# stream, and the most bytes of container taken from it at a time.
_WRITE_PIECE = 1 << 20
_DRAIN_PIECE = 1 << 22


def begin_output(path, how, given=None):
    """The output for `path` through the program's file layer (or `given`,
    an object with the same write, finish and abandon calls) and the
    _append.EndingCheck of the old file's rows (None without one), so that
    what the program refuses before its work (a missing folder, an existing
    name with "xb", an old file that more rows may not follow in "ab", ...)
    raises here, at open. `how` is "replace", "exclusive" or "append"."""
    if given is not None:
        return given, None
    if how == "append":
        try:
            return _append.open_append(path)
        except (NarvoError, NarvoMemoryError) as e:
            raise with_name(e, path) from None
    return _narvo.OutputFile(path, how != "replace"), None


def check_appending(fp, name):
    """The _append.EndingCheck for appending to the file object `fp` (None
    when there is none to make), its failure naming `name`."""
    try:
        return _append.check_append_object(fp)
    except (NarvoError, NarvoMemoryError) as e:
        raise with_name(e, name) from None


class TableWriter:
    """One writer's state: the library's stream, table bytes not yet given to
    it, the bytes written, whether a write failed (every later one is
    refused), and where the members go: `output` (from begin_output) or,
    without one, the file object `fp`. `ending` checks the new rows' line
    ending against the old file's (_append.EndingCheck; None when there is
    none to make). Failures name `name` (None: none). `abandoned`: close
    writes nothing."""

    def __init__(self, fp, output, ending, name, preset, extreme, threads, member_size):
        self._fp = fp
        self.output = output
        self._ending = ending
        self._name = name
        self._pending = bytearray()
        self.written = 0
        self._broken = False
        self.abandoned = False
        try:
            self._cstream = _narvo.cstream(preset, bool(extreme), threads, member_size)
        except BaseException:
            self.drop()
            raise

    def write(self, data):
        """NarvoFile.write."""
        if self._broken:
            raise ValueError("the write has already failed")
        with memoryview(data) as view, view.cast("B") if view.c_contiguous else memoryview(view.tobytes()) as flat:
            n = flat.nbytes
            if self._ending is not None:
                try:
                    self._ending.see(flat)
                except NarvoError as e:
                    self._broken = True
                    raise with_name(e, self._name) from None
            self._pending += flat
        self.written += n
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
            raise with_name(e, self._name) from None

    def _drain(self):
        while True:
            piece = self._cstream.read(_DRAIN_PIECE)
            if not piece:
                return
            if self.output is not None:
                self.output.write(piece)
            else:
                self._fp.write(piece)

    def finish(self):
        """Compresses the rest of the table and puts the file in place
        (unless abandoned); raises the error of a failed step (close() then
        calls drop)."""
        if self.abandoned:
            return
        self._feed(True)
        if self.output is not None:
            self.output.finish()
            self.output = None
        else:
            flush = getattr(self._fp, "flush", None)
            if flush is not None:
                flush()

    def drop(self):
        """Drops an output not put in place: nothing new under the name, an
        old file as it was."""
        output, self.output = self.output, None
        if output is not None:
            output.abandon()

    def release(self):
        """Lets go of the stream and the file object (once finished or
        dropped)."""
        self._fp = None
        self._pending = None
        self._cstream = None
