"""The "narvo" compression of fsspec (and so of Dask's read_csv/to_csv)."""

import os

from ._file import NarvoFile

__all__ = ["narvo_file_factory", "register"]


def _fresh_local_file(infile):
    """The path of `infile` when it is a local file fsspec has just created
    for writing (empty, still under its name, written directly), else None."""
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
    return path


def narvo_file_factory(infile, mode="rb", **kwargs):
    """The compression callback fsspec calls: a NarvoFile over the opened
    file `infile` ("r"/"rb" or "w"/"wb"; the keyword arguments are those of
    NarvoFile: preset, extreme, threads).

    fsspec creates a local file under its final name before the callback
    runs. So that a part is whole or absent there too, that empty file is
    removed at once and the container is put under the name only when it is
    complete (a failed write leaves no file).

    fsspec's OpenFile closes the files of a `with` block that failed as it
    closes those of one that ended well. So that a failed block (a Dask part
    whose to_csv raised) leaves no file, a writer made here is abandoned when
    it is closed while an exception raised after its opening is being
    handled."""
    if "b" not in mode:
        mode += "b"
    path = _fresh_local_file(infile) if mode.startswith("w") else None
    if path is not None:
        os.unlink(path)
        f = NarvoFile(path, "wb", **kwargs)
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
