"""Dask and .narvo files.

read_csv(urlpath, **kwargs) gives one partition per member of each file
(see its help), with nothing to set up on the workers.

dd.read_csv and to_csv with compression="narvo" take the whole file as one
partition through fsspec; ddf.to_csv(path, single_file=True,
compression="narvo") writes one member per partition (Dask appends the
later partitions, and the compression appends a member each time). For
them, a worker process has the compression once it has imported narvo. Either
register it on a client's workers (those running and those that join later):

    import narvo.dask
    narvo.dask.register(client)

or have each worker import narvo when it starts, with Dask's preload
setting: ``dask worker --preload narvo ...``, ``LocalCluster(preload=["narvo"])``
or ``distributed.worker.preload: [narvo]`` in the Dask configuration
(the variable DASK_DISTRIBUTED__WORKER__PRELOAD='["narvo"]').
"""

import io

import narvo

__all__ = ["NarvoPlugin", "register", "read_csv", "MemberReader"]

try:
    from distributed.diagnostics.plugin import WorkerPlugin as _WorkerPlugin
except ImportError:  # distributed is not installed: the plugin still pickles
    _WorkerPlugin = object


class NarvoPlugin(_WorkerPlugin):
    """A worker plugin that registers the "narvo" compression with fsspec
    in the worker's process (unpickling it there imports narvo already)."""

    name = "narvo"

    def setup(self, worker=None):
        """Registers the compression on the worker."""
        narvo.register_fsspec()


def register(client):
    """Registers the "narvo" compression on every worker of `client` (a
    distributed.Client), now and on workers that join later."""
    return client.register_worker_plugin(NarvoPlugin(), name=NarvoPlugin.name)


# -- one partition per member ------------------------------------------------

# Bytes of the first member's table parsed for the frame's columns and types
# (Dask's read_csv samples as much of a plain file).
_SAMPLE = 256_000


def _file_members(urlpath, storage_options):
    """(path, members) for every file of `urlpath` (a path, a glob or a
    list), with the fsspec file system that opens them."""
    from fsspec.core import get_fs_token_paths

    fs, _, paths = get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise OSError(f"{urlpath} resolved to no files")
    found = []
    for path in paths:
        with fs.open(path, "rb") as f:
            found.append((path, narvo.members(f)))
    return fs, found


def _member_table(fs, path, member, threads=1):
    """The table of one member of the file `path` of `fs`: only its bytes
    are read (a seek and a read of its container) and decoded. A refused
    member raises NarvoError naming the file."""
    with fs.open(path, "rb") as f:
        f.seek(member.offset)
        container = f.read(member.container_size)
    try:
        return narvo.decompress(container, threads)
    except (narvo.NarvoError, narvo.NarvoMemoryError) as e:
        raise e.with_filename(path) from None


class MemberReader:
    """The function of the partitions: called with (path, Member, the column
    names for a member after a file's first, or None), it gives the frame of
    that member, parsed with pandas.read_csv and the reader's arguments.
    Dask's column projection (project_columns) has pandas parse only the
    columns asked for. Module-level, so that a worker that runs a task
    imports this module to unpickle it."""

    def __init__(self, fs, kwargs, columns=None):
        self.fs = fs
        self.kwargs = kwargs
        self._columns = columns

    @property
    def columns(self):
        """The columns asked for, None for all."""
        return self._columns

    def project_columns(self, columns):
        """The same reader for `columns` alone."""
        return MemberReader(self.fs, self.kwargs, list(columns))

    def __call__(self, part):
        import pandas as pd

        path, member, names = part
        table = _member_table(self.fs, path, member)
        options = dict(self.kwargs)
        if names is not None:
            options["header"] = None
            options["names"] = names
        if self._columns is not None:
            options["usecols"] = self._columns
        frame = pd.read_csv(io.BytesIO(table), **options)
        return frame if self._columns is None else frame[self._columns]


# Arguments that choose or convert columns, left out when the header row
# alone is read for its names.
_COLUMN_CHOICES = ("usecols", "dtype", "converters", "parse_dates", "index_col", "nrows", "chunksize", "iterator")


def _header_names(sample, kwargs):
    """Every name of the header row of `sample` (the first member's start),
    as pandas reads it with `kwargs`: given as names= to the later members,
    whose usecols= then chooses among them as in the first."""
    import pandas as pd

    options = {k: v for k, v in kwargs.items() if k not in _COLUMN_CHOICES}
    return list(pd.read_csv(io.BytesIO(sample), nrows=0, **options).columns)


def read_csv(urlpath, storage_options=None, **kwargs):
    """A Dask DataFrame of .narvo files, one partition per member.

    `urlpath` is a path or URL, a glob or a list of them, opened through
    fsspec with `storage_options`. The keyword arguments go to
    pandas.read_csv for every member. A file's first member holds its header
    row; the columns it gives are passed to the later members as
    header=None, names=... (unless `names` or header=None are given). The
    frame's columns and types come from the first 256 kB of the first file's
    first member, as Dask's read_csv samples a plain file.

    The graph's tasks refer to this module's MemberReader: a worker imports
    narvo when it runs one, so nothing has to be registered on the cluster.
    Each task reads only its member's bytes and decodes that one container;
    a damaged member fails the computation with NarvoError naming its
    file. Selecting columns (frame[["a", "b"]], len(frame)) has pandas parse
    only those, as with Dask's read_csv; each member is still decoded whole."""
    import dask.dataframe as dd
    import pandas as pd

    fs, found = _file_members(urlpath, storage_options)
    first = next(((p, ms[0]) for p, ms in found if ms), None)
    if first is None:
        raise ValueError(f"{urlpath}: no members")
    head = _member_table(fs, *first, threads=0)
    cut = head.rfind(b"\n", 0, _SAMPLE) + 1 if len(head) > _SAMPLE else len(head)
    sample = head[:cut or len(head)]
    del head
    meta = pd.read_csv(io.BytesIO(sample), **kwargs).iloc[:0]
    given_names = "names" in kwargs or kwargs.get("header", "infer") is None
    names = None if given_names else _header_names(sample, kwargs)
    parts = []
    for path, ms in found:
        for i, m in enumerate(ms):
            parts.append((path, m, names if i > 0 else None))
    return dd.from_map(MemberReader(fs, kwargs), parts, meta=meta, label="narvo-read-csv", enforce_metadata=False)
