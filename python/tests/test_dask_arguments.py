"""narvo.dask.read_csv gives pandas' frame of the whole file whatever the
members: row-level arguments (skiprows, header, names), empty members, the
arguments it refuses with the way to do without, the sample's threads, and a
crafted member whose values the CSV split never makes, read by columns."""

import io
import subprocess

import pytest

import narvo
from conftest import make_table

pd = pytest.importorskip("pandas", reason="pandas is not installed")
dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
import narvo.dask  # noqa: E402

TABLE = make_table(200_000, seed=81)
MEMBER = 50_000
NAMES = ["a", "b", "c", "d", "e", "f"]


def members_of(table, member_size=MEMBER, **options):
    out = io.BytesIO()
    with narvo.open(out, "wb", member_size=member_size, preset=1, **options) as f:
        f.write(table)
    return out.getvalue()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("arguments")
    (path / "t.narvo").write_bytes(members_of(TABLE))
    # A first member without rows: a "wb" that wrote nothing, then the rows.
    (path / "empty_first.narvo").write_bytes(narvo.compress(b"") + members_of(TABLE))
    cut = TABLE.index(b"\n", 60_000) + 1
    (path / "empty_inside.narvo").write_bytes(members_of(TABLE[:cut]) + narvo.compress(b"")
                                              + members_of(TABLE[cut:]))
    assert len(narvo.members(path / "t.narvo")) >= 4
    return path


def frame_of(urlpath, **kwargs):
    return narvo.dask.read_csv(str(urlpath), **kwargs).compute(scheduler="sync").reset_index(drop=True)


# pandas.read_csv arguments that pass over or rename rows: the frame is the
# one pandas gives on the whole table.
ROW_ARGUMENTS = [
    ("skiprows int", {"skiprows": 5}),
    ("skiprows list", {"skiprows": [1, 2]}),
    ("skiprows range", {"skiprows": range(1, 300)}),
    ("skiprows list and header=0", {"skiprows": [0, 3], "header": 0}),
    ("names, header=0", {"names": NAMES, "header": 0}),
    # (the header row is a row of data: pandas guesses the types of each
    # partition apart, as Dask's read_csv does for each block)
    ("names alone", {"names": NAMES, "dtype": str}),
    ("header=None", {"header": None, "dtype": str}),
    ("header=2", {"header": 2}),
    ("names and usecols", {"names": NAMES, "header": 0, "usecols": ["b", "f"]}),
    ("falsy nrows and iterator", {"nrows": None, "iterator": False, "skipfooter": 0}),
]


@pytest.mark.parametrize("name,kwargs", ROW_ARGUMENTS, ids=[a[0] for a in ROW_ARGUMENTS])
@pytest.mark.parametrize("file", ["t", "empty_first"])
def test_row_arguments_give_pandas_rows_of_the_whole_file(name, kwargs, file, folder):
    expected = pd.read_csv(io.BytesIO(TABLE), **{k: v for k, v in kwargs.items() if k != "iterator"})
    pd.testing.assert_frame_equal(frame_of(folder / f"{file}.narvo", **kwargs), expected)


def test_skiprows_past_the_first_member_is_refused(folder):
    first = narvo.members(folder / "t.narvo")[0].original_size
    lines = TABLE[:first].count(b"\n")
    with pytest.raises(ValueError, match="skiprows= and header= pass over reach past its first member"):
        frame_of(folder / "t.narvo", skiprows=range(1, lines + 5))
    # Up to the first member's last line, the rows are pandas'.
    expected = pd.read_csv(io.BytesIO(TABLE), skiprows=range(1, lines - 1))
    pd.testing.assert_frame_equal(frame_of(folder / "t.narvo", skiprows=range(1, lines - 1)), expected)


REFUSED = [
    ({"nrows": 5}, "nrows=.*head"),
    ({"skipfooter": 1}, "skipfooter="),
    ({"chunksize": 10}, "chunksize=.*partitions"),
    ({"iterator": True}, "iterator=.*partitions"),
    ({"blocksize": 1 << 20}, "blocksize=.*member_size"),
    ({"include_path_column": True}, "include_path_column="),
    ({"skiprows": lambda i: i % 2 == 1}, "skiprows= as a function"),
    ({"header": [0, 1]}, "list of header rows"),
]


@pytest.mark.parametrize("kwargs,text", REFUSED, ids=[next(iter(k)) for k, _ in REFUSED])
def test_arguments_per_member_are_refused_clearly(kwargs, text, folder):
    with pytest.raises(ValueError, match=text):
        narvo.dask.read_csv(str(folder / "t.narvo"), **kwargs)


@pytest.mark.parametrize("file", ["empty_first", "empty_inside"])
def test_members_without_rows(file, folder):
    path = folder / f"{file}.narvo"
    frame = narvo.dask.read_csv(str(path))
    expected = pd.read_csv(io.BytesIO(TABLE))
    assert frame.npartitions == len(narvo.members(path))
    pd.testing.assert_frame_equal(frame.compute(scheduler="sync").reset_index(drop=True), expected)
    pd.testing.assert_frame_equal(frame[["city", "qty"]].compute(scheduler="sync").reset_index(drop=True),
                                  expected[["city", "qty"]])
    assert len(frame) == len(expected)


def test_a_file_of_empty_members_is_pandas_empty_file(tmp_path):
    path = tmp_path / "empty.narvo"
    path.write_bytes(narvo.compress(b"") * 2)
    with pytest.raises(pd.errors.EmptyDataError):
        narvo.dask.read_csv(str(path))


@pytest.mark.parametrize("threads,decoded", [(None, 0), (1, 1), (3, 3)])
def test_the_sample_is_decoded_on_the_threads_given(threads, decoded, folder, monkeypatch):
    seen = []
    opened = narvo.dask._open_member
    monkeypatch.setattr(narvo.dask, "_open_member", lambda c, t: seen.append(t) or opened(c, t))
    narvo.dask.read_csv(str(folder / "t.narvo"), threads=threads)
    assert seen == [decoded]


# -- a crafted member, read by columns ------------------------------------------

COLUMN_TABLE = make_table(3_000_000, seed=82)


def _sections(text):
    """The header line and the column blobs of a COLT1 text of rows of one
    length."""
    header, _, rest = text.partition(b"\n")
    blobs = []
    while rest:
        line, _, rest = rest.partition(b"\n")
        n = int(line.split(b" ")[1])
        blobs.append(rest[:n])
        rest = rest[n:]
    return header, blobs


def _crafted(table, row, values):
    """A container of `table` whose COLT1 text holds `values` ({column:
    value of the same length}) in row `row`, where the split gives others:
    its stream made again by xz in blocks, its header as it was."""
    container = narvo.compress(table, 0, False, 2)
    header, blobs = _sections(narvo.colt1_encode(table))
    for col, value in values.items():
        cells = blobs[col].split(b"\n")
        assert len(cells[row]) == len(value)
        cells[row] = value
        blobs[col] = b"\n".join(cells)
    text = header + b"\n" + b"".join(b"COL %d\n%s" % (len(b), b) for b in blobs)
    stream = subprocess.run(["xz", "-z", "-c", "-0", "-C", "crc64", "--block-size=65536"], input=text,
                            capture_output=True, check=True).stdout
    return container[:narvo.HEADER_SIZE] + stream


def test_projection_of_a_crafted_member_gives_the_rows_of_d(tmp_path):
    lines = COLUMN_TABLE.split(b"\n")
    row = next(i for i in range(1000, len(lines)) if b'"' not in lines[i] and lines[i].count(b",") == 5)
    values = lines[row].split(b",")
    # The city opens a quote that the amount closes: the whole decode joins
    # them into one quoted field, which pandas reads as one value.
    path = tmp_path / "crafted.narvo"
    path.write_bytes(_crafted(COLUMN_TABLE, row, {2: b'"' + values[2][1:], 3: values[3][:-1] + b'"'}))
    rebuilt = narvo.open(path).read()
    assert rebuilt != COLUMN_TABLE and len(rebuilt) == len(COLUMN_TABLE)
    for columns in (["qty"], ["note"], ["id", "qty"], ["city", "amount"]):
        got = narvo.dask.read_csv(str(path))[columns].compute(scheduler="sync").reset_index(drop=True)
        pd.testing.assert_frame_equal(got, pd.read_csv(io.BytesIO(rebuilt), usecols=columns)[columns])
    assert len(narvo.dask.read_csv(str(path))) == len(pd.read_csv(io.BytesIO(rebuilt)))


def test_projection_of_the_same_member_uncrafted_is_read_by_columns(tmp_path, monkeypatch):
    # The control: the same file as made by the encoder is read projected.
    path = tmp_path / "plain.narvo"
    path.write_bytes(narvo.compress(COLUMN_TABLE, 0, False, 2))
    whole = []
    opened = narvo.dask._open_member
    frame = narvo.dask.read_csv(str(path))[["qty"]]
    monkeypatch.setattr(narvo.dask, "_open_member", lambda *a: whole.append(1) or opened(*a))
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pd.read_csv(io.BytesIO(COLUMN_TABLE), usecols=["qty"]))
    assert whole == []
