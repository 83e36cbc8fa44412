"""The "narvo" compression of fsspec (and so of Dask's read_csv/to_csv).

fsspec opens a file before the compression sees it, and its local opener
truncates a file opened for writing at once, so that a write through the
compression alone would destroy the old file before the new one exists. A
file of the local file system opened for writing with this compression is
therefore opened by narvo itself, as narvo.open opens a path: the old file
stays whole until the new one takes its name, complete and synced ("wb"), or
the new members follow the old ones the same way ("ab"). fsspec's OpenFile
does not tell its files how its `with` block ended; for this compression it
does: a writer is abandoned when, and only when, the `with` block that opened
it ends by an exception (a Dask part whose to_csv failed leaves the old file,
or none)."""

from ._file import NarvoFile

__all__ = ["narvo_file_factory", "register"]


def narvo_file_factory(infile, mode="rb", **kwargs):
    """The compression callback fsspec calls: a NarvoFile over the opened
    file `infile` ("r"/"rb", "w"/"wb" or "a"/"ab"; the keyword arguments are
    those of NarvoFile: preset, extreme, threads). A local file opened for
    writing through fsspec.open never comes here (see the top of this
    file)."""
    if "b" not in mode:
        mode += "b"
    return NarvoFile(infile, mode, **kwargs)


def _local_path(opened):
    """The path of the OpenFile `opened` when it writes a local file through
    this compression, else None."""
    if opened.compression != "narvo" or "r" in opened.mode or "+" in opened.mode:
        return None
    try:
        from fsspec.implementations.local import LocalFileSystem
    except ImportError:
        return None
    if not isinstance(opened.fs, LocalFileSystem):
        return None
    return opened.fs._strip_protocol(opened.path)


def _install(open_file):
    """Makes fsspec's OpenFile open local targets of this compression
    through narvo, and abandon a writer of it when its `with` block fails
    (once; harmless again)."""
    if getattr(open_file, "_narvo_installed", False):
        return
    enter, leave = open_file.__enter__, open_file.__exit__

    def __enter__(self):
        path = _local_path(self)
        if path is None:
            return enter(self)
        if getattr(self.fs, "auto_mkdir", False):
            self.fs.makedirs(self.fs._parent(path), exist_ok=True)
        how = self.mode.replace("t", "").replace("b", "")[:1]
        f = NarvoFile(path, how + "b")
        self.fobjects = [f]
        if "b" not in self.mode:
            from fsspec.core import PickleableTextIOWrapper

            f = PickleableTextIOWrapper(f, encoding=self.encoding, errors=self.errors, newline=self.newline)
            self.fobjects.append(f)
        return self.fobjects[-1]

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None and self.compression == "narvo":
            for f in self.fobjects:
                if isinstance(f, NarvoFile) and not f.closed:
                    f._abandon()
        return leave(self, exc_type, exc_value, traceback)

    open_file.__enter__ = __enter__
    open_file.__exit__ = __exit__
    open_file._narvo_installed = True


def register():
    """Registers the compression "narvo" for the extension ".narvo" with
    fsspec when fsspec is installed; returns whether it is now registered.
    Registering again does nothing."""
    try:
        from fsspec import compression, core
    except ImportError:
        return False
    if compression.compr.get("narvo") is not narvo_file_factory:
        compression.register_compression("narvo", narvo_file_factory, "narvo", force=True)
    _install(core.OpenFile)
    return True
