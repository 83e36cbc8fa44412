"""Interface to the narvo CSV compressor.

A narvo container holds one CSV table: the table's columns are transposed
into a COLT1 text, which is compressed into one .xz stream behind a 26-byte
header. A .narvo file is one container or several back to back (members,
each a piece of the table ending after a line end). The module reads and
writes the same files as the narvo program, byte for byte:

    compress(data)        the container of CSV bytes (narvo c)
    decompress(data)      the CSV bytes of a container (narvo d)
    open(file, mode)      a .narvo file as a binary or text file, read and
                          written member by member, appended to with "ab"
    members(file)         the members of a .narvo file
    info(file_or_bytes)   a container's header (narvo info)
    check(data_or_path)   whether a table survives the transpose (narvo test)

Refused tables and damaged containers raise NarvoError, a ValueError whose
text is the program's message for the same failure; running out of memory
raises NarvoMemoryError, a MemoryError.

pandas does not know .narvo files by name: pd.read_csv("s.narvo") fails
(UnicodeDecodeError) and df.to_csv("o.narvo") writes plain CSV under that
name, since pandas takes its own compressions only. Give pandas a narvo file
instead:

    frame = pd.read_csv(narvo.open("s.narvo"))
    with narvo.open("o.narvo", "wt", newline="") as f:
        frame.to_csv(f, index=False)

(a writer left open, as in frame.to_csv(narvo.open(path, "wt")), writes
its table when it is collected, as lzma.open's does).

Importing narvo registers the compression "narvo" (for files named *.narvo)
with fsspec when fsspec is installed: fsspec.open(path, compression="infer")
and Dask's read_csv/to_csv with compression="narvo" read and write
containers; narvo.dask.read_csv gives Dask one partition per member.
"""

import builtins as _builtins
import os as _os
from collections import namedtuple as _namedtuple

from ._error import NarvoError, NarvoMemoryError
from . import _narvo
from ._file import NarvoFile, open, _check_options, _check_threads
from . import _members
from ._members import Member, members
from ._fsspec import narvo_file_factory, register as register_fsspec

__all__ = [
    "NarvoError", "NarvoMemoryError", "NarvoFile", "Info", "Member", "open", "members", "compress", "decompress", "info", "check",
    "colt1_encode", "colt1_decode", "narvo_file_factory", "register_fsspec",
    "MAX_INPUT", "HEADER_SIZE",
]

__version__ = _narvo.VERSION

# The public classes are the package's own (in help(), reprs and pickles).
NarvoError.__module__ = NarvoMemoryError.__module__ = NarvoFile.__module__ = Member.__module__ = __name__

#: Largest table the codec takes, in bytes.
MAX_INPUT = _narvo.MAX_INPUT
#: Length of the header in front of the .xz stream.
HEADER_SIZE = _narvo.HEADER_SIZE

# The codes of NarvoError.code, as the library's header names them
# (NARVO_ERROR_CSV is CODE_CSV; CODE_MEMORY: NarvoMemoryError.code).
globals().update({"CODE_" + _name: _value for _name, _value in _narvo.CODES.items()})

Info = _namedtuple("Info", "original_size transposed_size preset extreme container_size members", defaults=(1,))
Info.__doc__ = """A .narvo file's header, as `narvo info` shows it.

original_size: the table's length; transposed_size: the COLT1 text's
length; preset: the xz preset, 0 to 9; extreme: whether its extreme variant
was used; container_size: the length of the whole file; members: the count
of its containers. For a file of several members the sizes are the totals
of their headers, and preset and extreme are None when the members differ
in them (`narvo info` says "xz preset mixed")."""


def compress(data, preset=6, extreme=False, threads=1):
    """Compresses the CSV bytes `data` (any bytes-like object) into a
    container and returns it as bytes.

    `preset` is the xz preset, 0 to 9, and `extreme` selects its extreme
    variant. `threads` is 1 for one thread, 0 for one per processor, N for at
    most N; any count of 2 or more gives the same bytes. The result equals
    what the narvo program's c command writes for the same input and options.
    Raises NarvoError for a table the transpose refuses (mixed line endings, a
    newline inside a quoted field), for a container given as the table, and
    for more than MAX_INPUT bytes.
    """
    _check_options(preset, extreme, threads)
    return _narvo.compress(data, preset, bool(extreme), threads)


def decompress(data, threads=1):
    """Decompresses a whole container (any bytes-like object) and returns
    the CSV bytes it holds; `threads` as in compress(). Raises NarvoError
    with the program's message for a damaged or foreign container."""
    _check_threads(threads)
    return _narvo.decompress(data, threads)


def _is_path(obj):
    return isinstance(obj, (str, _os.PathLike))


def _read_path(path):
    with _builtins.open(path, "rb") as f:
        return f.read()


def _named(error, name):
    return error.with_filename(name) if name is not None else error


def info(file_or_bytes):
    """Returns the header of a .narvo file as an Info.

    `file_or_bytes` is the file's bytes (any bytes-like object), a path (str
    or os.PathLike) or a binary file object positioned at its start (one
    that cannot seek is read to its end). As `narvo info`, only the headers
    and the .xz streams' ends that finding the members needs are read; a
    file of several members gives their count and the totals of their
    headers, anything else the first header and the whole length. Raises
    NarvoError ("not an NARVO file (bad magic/header)") when the bytes do not
    start with a valid header.
    """
    name = None
    if _is_path(file_or_bytes):
        name = _os.fspath(file_or_bytes)
        with _builtins.open(name, "rb") as f:
            return _file_info(_members.fd_reader(f.fileno()), _os.fstat(f.fileno()).st_size, name)
    if hasattr(file_or_bytes, "read"):
        f = file_or_bytes
        name = getattr(f, "name", None)
        name = name if isinstance(name, (str, bytes)) else None
        if _seekable(f):
            start = f.tell()
            size = f.seek(0, _os.SEEK_END) - start
            try:
                return _file_info(_members.file_reader(f, start), size, name)
            finally:
                f.seek(start)
        file_or_bytes = _read_to_end(f)
    with memoryview(file_or_bytes) as view, view.cast("B") as flat:
        return _file_info(lambda offset, n: flat[offset:offset + n].tobytes(), flat.nbytes, name)


def _file_info(read_at, size, name):
    """The Info of a file of `size` bytes read through read_at(offset, n)."""
    try:
        found = _members.list_members(read_at, size)
    except NarvoError:
        found = None
    try:
        if found is None or len(found) < 2:
            return Info(*_narvo.read_info(read_at(0, HEADER_SIZE))[:4], size)
        headers = [_narvo.read_info(read_at(m.offset, HEADER_SIZE)) for m in found]
    except NarvoError as e:
        raise _named(e, name) from None
    presets = {(h[2], h[3]) for h in headers}
    preset, extreme = presets.pop() if len(presets) == 1 else (None, None)
    return Info(sum(h[0] for h in headers), sum(h[1] for h in headers), preset, extreme, size, len(found))


def _seekable(f):
    try:
        return bool(f.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _read_to_end(f):
    """The bytes left in the file object `f` that cannot seek."""
    parts = []
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            return b"".join(parts)
        parts.append(chunk)


def check(data_or_path):
    """The verdict of `narvo test` on one table: returns True when the CSV
    survives the column transpose and its inverse unchanged, and raises
    NarvoError with the reason the program prints after "FAIL <file>: "
    otherwise.

    `data_or_path` is the CSV bytes (any bytes-like object) or a path (str or
    os.PathLike), which the error then names.
    """
    name = None
    if _is_path(data_or_path):
        name = _os.fspath(data_or_path)
        data = _read_path(name)
    else:
        data = data_or_path
    try:
        _narvo.check(data)
    except (NarvoError, NarvoMemoryError) as e:
        raise _named(e, name) from None
    return True


def colt1_encode(data):
    """The COLT1 text of the CSV bytes `data` (`narvo raw-enc`), as bytes.
    Raises NarvoError for a table the transpose refuses."""
    return _narvo.colt1_encode(data)


def colt1_decode(data, threads=1):
    """The CSV bytes of the COLT1 text `data` (`narvo raw-dec`), as bytes;
    `threads` as in compress(). Raises NarvoError ("COLT1: ...") for a text
    the decoder refuses."""
    _check_threads(threads)
    return _narvo.colt1_decode(data, threads)


register_fsspec()
