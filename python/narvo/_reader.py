"""The reading side of a NarvoFile: the table of a .narvo file read member by
member, in the pieces the decoder hands over (see NarvoFile for what the
public calls promise; NarvoFile checks that the file is open and readable
and holds its lock around every call here)."""

import io

from . import _members, _narvo
from ._error import NarvoError, NarvoMemoryError, with_name

__all__ = ["TableReader"]


class TableReader:
    """One reader's state: where the members come from (a
    _members.MemberSource), the decoder of the next ones (see
    _members._Decoder), the rows of the member being read (its chunks come
    from the rebuild's queue), the piece of table being read (a chunk of
    those rows or bytes of a stream), a view of it (None until the first
    read), where it starts in the table and the position in it, the
    position in the table; the error of a failed read, raised again by later
    ones, names `name` (None: none)."""

    def __init__(self, source, name):
        self._source = source
        self._name = name
        self._decoder = None
        self._rows = None
        self._piece = None
        self.view = None
        self._piece_start = 0
        self._at = 0
        self.pos = 0
        self._eof = False
        self._failure = None

    def _fail(self, error):
        """Keeps `error` as the answer of every later read and raises it."""
        self._failure = with_name(error, self._name)
        self.stop()
        raise self._failure from None

    def _load(self):
        """Lists the members and starts their decoder, once; raises a failure
        (again on every later call)."""
        if self._failure is not None:
            raise self._failure
        if self.view is not None:
            return
        try:
            self._source.list()
            self._decoder = self._source.decoder(0)
        except (NarvoError, NarvoMemoryError, OSError) as e:
            self._fail(e)
        self.view = memoryview(b"")

    def stop(self):
        """Stops the decoder and the rebuild of the member being read."""
        decoder, self._decoder = self._decoder, None
        rows, self._rows = self._rows, None
        if rows is not None:
            rows.close()
        if decoder is not None:
            decoder.stop()

    def release(self):
        """Lets go of the piece at hand (once the reader is stopped)."""
        if self.view is not None:
            self.view.release()
        self.view = None
        self._piece = None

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
        while self._at >= len(self.view):
            if self._eof:
                return 0
            try:
                piece = self._next_piece()
            except KeyboardInterrupt:
                # Ctrl-C while the next piece is awaited: the piece is still
                # to come, and the file reads on at the next call.
                raise
            except BaseException as e:
                self._fail(e)
            self._piece_start += len(self.view)
            self.view.release()
            self._piece = None
            self._at = 0
            if piece is _members._End:
                self._eof = True
                self.view = memoryview(b"")
                self.stop()
                return 0
            self._piece = piece
            self.view = memoryview(piece)
        return len(self.view) - self._at

    def _take(self, n):
        """Up to `n` bytes of the current piece as bytes, moving past them."""
        start = self._at
        self._at = min(start + n, len(self.view))
        self.pos += self._at - start
        return self.view[start:self._at].tobytes()

    def _keeps_gathered(self, gathered):
        """Whether a read that failed after gathering bytes returns them: it
        does when it has some and the failure is kept for the next call
        (see _fail), as read1 and readline deliver every good byte."""
        return bool(gathered) and self._failure is not None

    def read(self, size):
        """NarvoFile.read."""
        self._load()
        whole = size is None or size < 0
        parts = []
        need = size
        try:
            while (whole or need > 0) and self._available():
                part = self._take(len(self.view) if whole else need)
                if not whole:
                    need -= len(part)
                parts.append(part)
        except BaseException:
            if whole or not self._keeps_gathered(parts):
                raise
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def read1(self, size):
        """NarvoFile.read1."""
        self._load()
        if not self._available():
            return b""
        return self._take(len(self.view) if size is None or size < 0 else size)

    def readinto(self, b, one_piece):
        """NarvoFile.readinto (readinto1 when `one_piece`)."""
        self._load()
        with memoryview(b) as dest, dest.cast("B") as out:
            done = 0
            try:
                while done < len(out):
                    avail = self._available()
                    if not avail:
                        break
                    n = min(avail, len(out) - done)
                    out[done:done + n] = self.view[self._at:self._at + n]
                    self._at += n
                    self.pos += n
                    done += n
                    if one_piece:
                        break
            except BaseException:
                if not self._keeps_gathered(done):
                    raise
        return done

    def readline(self, size):
        """NarvoFile.readline."""
        self._load()
        limit = None if size is None or size < 0 else size
        parts = []
        while (limit is None or limit > 0) and self._available():
            end = len(self.view) if limit is None else min(len(self.view), self._at + limit)
            at = self._piece.find(10, self._at, end)
            part = self._take((end if at < 0 else at + 1) - self._at)
            parts.append(part)
            if limit is not None:
                limit -= len(part)
            if at >= 0:
                break
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def peek(self, size):
        """NarvoFile.peek."""
        self._load()
        if not self._available():
            return b""
        return self.view[self._at:self._at + max(size, io.DEFAULT_BUFFER_SIZE)].tobytes()

    def _length(self):
        """The table's length (a stream is read to its end to learn it)."""
        length = self._source.length
        if length is not None:
            return length
        while self._available():
            self._take(len(self.view))
        return self.pos

    def _restart(self, target):
        """Starts reading again at the member holding `target`."""
        self.stop()
        first, start = self._source.member_at(target)
        self.view.release()
        self._piece, self.view, self._at = None, memoryview(b""), 0
        self._piece_start = self.pos = start
        self._eof = False
        try:
            self._decoder = self._source.decoder(first)
        except OSError as e:
            self._fail(e)

    def seek(self, offset, whence):
        """NarvoFile.seek, `offset` an int."""
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        self._load()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self.pos + offset
        else:
            target = self._length() + offset
        target = max(target, 0)
        length = self._source.length
        if length is not None:
            target = min(target, length)
        if self._piece_start <= target < self._piece_start + len(self.view) or target == self.pos:
            self._at = target - self._piece_start
            self.pos = target
            return target
        if target < self.pos:
            if not self._source.restartable:
                raise io.UnsupportedOperation("cannot seek backward in a file object that cannot seek")
            self._restart(target)
        while self.pos < target and self._available():
            self._take(target - self.pos)
        return self.pos
