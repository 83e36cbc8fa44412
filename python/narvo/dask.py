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
import os

import narvo
from narvo import _narvo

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


def _member_container(fs, path, member):
    """The container of one member of the file `path` of `fs`: a seek and a
    read of its bytes alone."""
    with fs.open(path, "rb") as f:
        f.seek(member.offset)
        container = f.read(member.container_size)
    if len(container) != member.container_size:
        raise narvo.NarvoError(_narvo.code_text(narvo.CODE_CORRUPT), narvo.CODE_CORRUPT, path)
    return container


def _open_member(container, threads):
    """The member's table as a file, rebuilt alongside its reader."""
    return narvo.open(io.BytesIO(container), threads=threads)


def _slots_per_host():
    """host -> the tasks its workers run at once, for the distributed
    client in use; None without one."""
    try:
        from distributed import default_client
        client = default_client()
    except (ImportError, ValueError):
        return None
    slots = {}
    for info in client.scheduler_info()["workers"].values():
        slots[info["host"]] = slots.get(info["host"], 0) + info["nthreads"]
    return slots


def _task_threads(slots):
    """The threads of one task's decoding: the processors of the machine it
    runs on, shared among the tasks that run there at once (`slots`, per
    host, as the graph's client saw the workers; a worker on another host
    counts its own threads, the local scheduler its pool)."""
    cores = len(os.sched_getaffinity(0))
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host
        worker = get_worker()
    except (ImportError, ValueError):
        worker = None
    if worker is not None:
        at_once = (slots or {}).get(get_address_host(worker.address)) or worker.nthreads
    else:
        import dask

        at_once = dask.config.get("num_workers", None) or cores
    return max(1, cores // max(1, at_once))


# The pandas.read_csv arguments under which a CSV of some columns alone
# parses to the same values as those columns of the whole table.
_PROJECTABLE = frozenset(("dtype", "na_values", "keep_default_na", "na_filter", "true_values", "false_values",
                          "decimal", "thousands", "float_precision", "dtype_backend", "low_memory"))


class MemberReader:
    """The function of the partitions: called with (path, Member, later:
    whether a member with rows comes before it in its file), it gives the
    frame of that member, parsed with pandas.read_csv and the reader's
    arguments while the member's rows are rebuilt (narvo.open over its
    container, on `threads` threads; None: the machine's processors shared
    among the tasks running on it, see _task_threads with `slots`).
    Module-level, so that a worker that runs a task imports this module to
    unpickle it.

    A file's first member with rows is read with the arguments as given
    (its header row, skiprows=); a later one with header=None and
    `header_names` as names= (none when the table has no header row and no
    names were given), and without skiprows=; a member without rows gives
    `meta`. `lines_needed` (0: no check) is how many lines the first
    member must hold for the lines that skiprows= and header= pass over to
    lie in it alone: fewer raise ValueError, since pandas would have passed
    over rows of the next member in the whole file.

    Dask's column projection (project_columns) has pandas parse only the
    columns asked for. Given `header_names` (every name of the header row of
    `first_path`'s first member), a member of that file, or a later member
    of another, is read as a CSV of those columns alone from its COLT1 text
    (_narvo.read_columns), when the reader's arguments allow it
    (_PROJECTABLE); anywhere else, and where the library cannot be sure
    that pandas would see the same values in the whole table (see
    container/column_read.h), the member is decoded whole. A projected
    read verifies what the whole decode verifies."""

    def __init__(self, fs, kwargs, columns=None, threads=None, slots=None, header_names=None, first_path=None,
                 meta=None, lines_needed=0):
        self.fs = fs
        self.kwargs = kwargs
        self._columns = columns
        self.threads = threads
        self.slots = slots
        self.header_names = header_names
        self.first_path = first_path
        self.meta = meta
        self.lines_needed = lines_needed

    @property
    def columns(self):
        """The columns asked for, None for all."""
        return self._columns

    def project_columns(self, columns):
        """The same reader for `columns` alone."""
        return MemberReader(self.fs, self.kwargs, list(columns), self.threads, self.slots, self.header_names,
                            self.first_path, self.meta, self.lines_needed)

    def _projected(self, container, path, later, threads):
        """The frame of the columns asked for, parsed from a CSV of them
        alone; None where the member is to be decoded whole."""
        import pandas as pd

        header = self.header_names
        if header is None or not set(self.kwargs) <= _PROJECTABLE:
            return None
        if any(isinstance(v, dict) and not all(isinstance(k, str) for k in v) for v in self.kwargs.values()):
            return None  # pandas takes an int key for a column's place, which the projection moves
        if not later and path != self.first_path:
            return None  # another file's header row, which may name its columns otherwise
        try:
            chosen = sorted({header.index(c) for c in self._columns})
        except ValueError:
            return None
        if len(chosen) == len(header):
            return None
        table = _narvo.read_columns(container, len(header), chosen, threads or len(os.sched_getaffinity(0)))
        if table is None:
            return None
        options = dict(self.kwargs)
        options["header"] = None if later else 0
        options["names"] = [header[i] for i in chosen]
        return pd.read_csv(io.BytesIO(memoryview(table)), **options)[self._columns]

    def __call__(self, part):
        import pandas as pd

        path, member, later = part
        if member.original_size == 0:
            return self.meta if self._columns is None else self.meta[self._columns]
        container = _member_container(self.fs, path, member)
        threads = self.threads if self.threads is not None else _task_threads(self.slots)
        options = dict(self.kwargs)
        if later:
            options.pop("skiprows", None)
            options["header"] = None
            if self.header_names is not None:
                options["names"] = self.header_names
        if self._columns is not None:
            options["usecols"] = self._columns
        try:
            frame = None if self._columns is None else self._projected(container, path, later, threads)
            if frame is not None:
                return frame
            with _open_member(container, threads) as table:
                if later or self.lines_needed == 0:
                    frame = pd.read_csv(table, **options)
                else:
                    lines = _LineCount(table)
                    frame = pd.read_csv(lines, **options)
                    if lines.count() < self.lines_needed:
                        raise ValueError(f"{path}: the lines that skiprows= and header= pass over reach past its "
                                         f"first member (of {lines.count()} lines), which is read as a partition "
                                         "of its own: write the file with a larger member_size, or drop the rows "
                                         "from the frame")
        except (narvo.NarvoError, narvo.NarvoMemoryError) as e:
            raise e.with_filename(path) from None
        return frame if self._columns is None else frame[self._columns]


class _LineCount(io.RawIOBase):
    """A member's table as pandas reads it, counting its lines on the way."""

    def __init__(self, table):
        super().__init__()
        self._table = table
        self._lfs = 0
        self._last = b"\n"

    def readable(self):
        return True

    def readinto(self, b):
        n = self._table.readinto(b)
        if n:
            with memoryview(b) as view:
                seen = view[:n].tobytes()
            self._lfs += seen.count(b"\n")
            self._last = seen[-1:]
        return n

    def count(self):
        """The lines read so far (a last one without its LF counts)."""
        return self._lfs + (self._last != b"\n")


def _sample(fs, path, member, threads):
    """The first _SAMPLE bytes of the member's table, to the last line end
    within them (or to the first line end after them), decoded on `threads`
    threads: only those rows are rebuilt."""
    container = _member_container(fs, path, member)
    try:
        with _open_member(container, threads) as table:
            head = table.read(_SAMPLE + 1)
            if len(head) > _SAMPLE:
                cut = head.rfind(b"\n", 0, _SAMPLE) + 1
                head = head[:cut] if cut else head + table.readline()
    except (narvo.NarvoError, narvo.NarvoMemoryError) as e:
        raise e.with_filename(path) from None
    return head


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


# The arguments of pandas.read_csv and dd.read_csv that a partition per
# member cannot give as they would be on the whole file, with the reason.
_REFUSED = {
    "nrows": "pandas would take nrows rows of every member; use read_csv(...).head(n=nrows)",
    "skipfooter": "pandas would drop the last rows of every member; drop them from the frame",
    "chunksize": "each partition is the frame of a member; iterate over frame.partitions instead",
    "iterator": "each partition is the frame of a member; iterate over frame.partitions instead",
    "blocksize": ("the partitions are the file's members, whose size is chosen when the file is written "
                  "(narvo.open(..., member_size=N), NARVO_MEMBER_SIZE=N narvo c)"),
    "include_path_column": "add the path to the frame of each file (frame.assign(path=...))",
}


def _check_arguments(kwargs):
    """Raises ValueError for the arguments a partition per member cannot
    take (see _REFUSED; skiprows= as a function, which would see each
    member's line numbers from 0; a list of header rows)."""
    for name, why in _REFUSED.items():
        value = kwargs.get(name)
        if value is not None and value is not False and not (name == "skipfooter" and value == 0):
            raise ValueError(f"narvo.dask.read_csv does not take {name}=: {why}")
    if callable(kwargs.get("skiprows")):
        raise ValueError("narvo.dask.read_csv does not take skiprows= as a function: it would see each member's "
                         "line numbers from 0; give the line numbers to skip, or filter the frame")
    if isinstance(kwargs.get("header"), (list, tuple)):
        raise ValueError("narvo.dask.read_csv does not take a list of header rows")


def _lines_needed(kwargs):
    """How many lines a file's first member must hold for every line that
    skiprows= and header= pass over, and the header row, to lie in it (0
    when they pass over none)."""
    skip = kwargs.get("skiprows")
    if skip is None:
        skipped = set()
    elif isinstance(skip, int) and not isinstance(skip, bool):
        skipped = set(range(skip))
    else:
        skipped = {int(i) for i in skip}
    header = kwargs.get("header", "infer")
    if header == "infer":
        header = None if kwargs.get("names") is not None else 0
    needed = max(skipped) + 1 if skipped else 0
    if isinstance(header, int) and not isinstance(header, bool) and (skipped or header > 0):
        line, left = 0, header
        while line in skipped or left > 0:
            if line not in skipped:
                left -= 1
            line += 1
        needed = max(needed, line + 1)
    return needed


def read_csv(urlpath, storage_options=None, threads=None, **kwargs):
    """A Dask DataFrame of .narvo files, one partition per member.

    `urlpath` is a path or URL, a glob or a list of them, opened through
    fsspec with `storage_options`. The keyword arguments go to
    pandas.read_csv for the members, so that the frame is pandas' on the
    whole table: a file's first member with rows holds its header row and
    takes skiprows= and header=; the later ones are read with header=None
    and the header's names (or those given as names=); a member without rows
    is an empty partition. skiprows= must pass over lines of the first
    member alone (ValueError at the computation otherwise), and the
    arguments that would apply to every member apart (nrows, skipfooter,
    chunksize, iterator; dd.read_csv's blocksize and include_path_column)
    raise ValueError with the way to do without. The frame's columns and
    types come from the first 256 kB of the first file's first member with
    rows, as Dask's read_csv samples a plain file.

    The graph's tasks refer to this module's MemberReader: a worker imports
    narvo when it runs one, so nothing has to be registered on the cluster.
    Each task reads only its member's bytes and decodes that one container,
    pandas parsing the rows as they are rebuilt; a damaged member fails the
    computation with NarvoError naming its file. Selecting columns
    (frame[["a", "b"]], len(frame)) has pandas parse only those, as with
    Dask's read_csv, and spares the rebuild of the member's other columns,
    where the arguments and the member allow it (see MemberReader).

    `threads` is each task's count of decoding threads, as for narvo.open
    (0: one per processor), and that of the sample's; None, the default,
    shares each machine's processors among the tasks its workers run at
    once (the workers the distributed client in use has when the graph is
    built; without one, the local scheduler's pool), and decodes the sample
    on all of them. The frame is the same for every count."""
    import dask.dataframe as dd
    import pandas as pd

    _check_arguments(kwargs)
    if threads is not None:
        narvo._check_threads(threads)
    fs, found = _file_members(urlpath, storage_options)
    every = [(p, m) for p, ms in found for m in ms]
    if not every:
        raise ValueError(f"{urlpath}: no members")
    # The sample: the first member with rows (a file of empty members only
    # gives pandas' EmptyDataError, as an empty CSV file does).
    first = next(((p, m) for p, m in every if m.original_size > 0), every[0])
    sample = _sample(fs, *first, threads if threads is not None else 0)
    meta = pd.read_csv(io.BytesIO(sample), **kwargs).iloc[:0]
    if kwargs.get("names") is not None:
        names = list(kwargs["names"])
    elif kwargs.get("header", "infer") is None:
        names = None
    else:
        names = _header_names(sample, kwargs)
    parts = []
    for path, ms in found:
        later = False
        for m in ms:
            parts.append((path, m, later))
            later = later or m.original_size > 0
    reader = MemberReader(fs, kwargs, threads=threads, slots=None if threads is not None else _slots_per_host(),
                          header_names=names, first_path=first[0], meta=meta, lines_needed=_lines_needed(kwargs))
    return dd.from_map(reader, parts, meta=meta, label="narvo-read-csv", enforce_metadata=False)
