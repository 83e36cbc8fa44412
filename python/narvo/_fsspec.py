"""The "narvo" compression of fsspec (and so of Dask's read_csv/to_csv)."""

import os

from . import _narvo
from ._file import NarvoFile

__all__ = ["narvo_file_factory", "register"]


class _FreshTarget:
    """The output over a local file that fsspec has just made empty: replaced
    by the complete container (keeping its mode and owner), or, when the
    write is abandoned, removed if it is still that empty file, so that a
    failed part leaves nothing under its name."""

    def __init__(self, path, made):
        self._out = _narvo.OutputFile(path, False)
        self._path = path
        self._made = made

    def write(self, data):
        return self._out.write(data)

    def finish(self):
        self._out.finish()

    def abandon(self):
        self._out.abandon()
        try:
            st = os.stat(self._path, follow_symlinks=False)
            if (st.st_dev, st.st_ino) == self._made and st.st_size == 0:
                os.unlink(self._path)
        except OSError:
            pass


def _fresh_local_file(infile):
    """The path and (device, inode) of `infile` when it is a local file
    fsspec has just created for writing (empty, still under its name,
    written directly), else None."""
    kind = type(infile)
    if kind.__name__ != "LocalFileOpener" or not kind.__module__.startswith("fsspec."):
        return None
    if not getattr(infile, "autocommit", False) or "w" not in getattr(infile, "mode", ""):
        return None
    path = getattr(infile, "path", None)
    if not isinstance(path, str):
        return None
    try:
        mine = os.fstat(infile.fileno())
        named = os.stat(path, follow_symlinks=False)
    except (OSError, AttributeError, ValueError):
        return None
    if (mine.st_dev, mine.st_ino) != (named.st_dev, named.st_ino) or mine.st_size != 0 or infile.tell() != 0:
        return None
    return path, (named.st_dev, named.st_ino)


def narvo_file_factory(infile, mode="rb", **kwargs):
    """The compression callback fsspec calls: a NarvoFile over the opened
    file `infile` ("r"/"rb" or "w"/"wb"; the keyword arguments are those of
    NarvoFile: preset, extreme, threads).

    fsspec creates (or truncates) a local file under its final name before
    the callback runs. The container then goes to that name through the
    program's file layer, as a path given to narvo.open would: written
    unnamed and renamed over fsspec's empty file only once complete, keeping
    that file's mode and owner; a failed write removes the empty file.

    fsspec's OpenFile closes the files of a `with` block that failed as it
    closes those of one that ended well. So that a failed block (a Dask part
    whose to_csv raised) leaves no file, a writer made here is abandoned when
    it is closed while an exception raised after its opening is being
    handled."""
    if "b" not in mode:
        mode += "b"
    fresh = _fresh_local_file(infile) if mode.startswith("w") else None
    if fresh is not None:
        path, made = fresh
        f = NarvoFile(path, "wb", _output=_FreshTarget(path, made), **kwargs)
    else:
        f = NarvoFile(infile, mode, **kwargs)
    f._opened_by_fsspec()
    return f


def register():
    """Registers the compression "narvo" for the extension ".narvo" with
    fsspec when fsspec is installed; returns whether it is now registered.
    Registering again does nothing."""
    try:
        from fsspec import compression
    except ImportError:
        return False
    if compression.compr.get("narvo") is not narvo_file_factory:
        compression.register_compression("narvo", narvo_file_factory, "narvo", force=True)
    return True
