"""narvo.dask.read_csv with columns chosen: a member's COLT1 text is decoded
and pandas parses a CSV of those columns alone, giving the frame pandas
gives on the plain CSV; where that cannot be exact (ragged rows, a member of
one block, arguments that choose columns, a lone CR in any column) the
member is decoded whole; a damaged block fails the computation with the
file's name."""

import os

import pytest

import narvo
from conftest import make_table
from narvo import _narvo

pd = pytest.importorskip("pandas", reason="pandas is not installed")
dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
import narvo.dask  # noqa: E402

# Members of about 1.5 MB: at preset 0 the threaded encoder writes each
# column of one in blocks of its own.
MEMBER = 1_500_000
TABLE = make_table(3 * MEMBER, seed=71)
CRLF = make_table(2 * MEMBER, seed=72, crlf=True)
RAGGED = TABLE.replace(b"\n1500,", b"\n1500,2024\n1500,", 1)
HEADER_ONLY = b"id,when,city\n"
# A column of blank values (empty, blanks, a tab), which alone would make
# blank lines.
BLANKS = b"id,blank,n\n" + b"".join(b"%d,%s,%d\n" % (i, [b"", b" ", b"\t", b"x"][i % 4], i % 7)
                                     for i in range(250_000))

# A lone CR in a value of the column read: pandas ends a row there too, so
# the member holding it is decoded whole.
LONE_CR = b"id,city,n\n" + b"".join(b"%d,c%s,%d\n" % (i, b"\r" if i == 1000 else b"", i % 7)
                                    for i in range(250_000))


def write(folder, name, data, threads=2, member_size=MEMBER):
    (folder / f"{name}.csv").write_bytes(data)
    with narvo.open(folder / f"{name}.narvo", "wb", preset=0, threads=threads, member_size=member_size) as f:
        f.write(data)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("columns")
    write(path, "table", TABLE)
    write(path, "crlf", CRLF)
    write(path, "ragged", RAGGED)
    write(path, "one_block", TABLE[:MEMBER * 2], threads=1)
    write(path, "header_only", HEADER_ONLY)
    write(path, "blanks", BLANKS)
    write(path, "lone_cr", LONE_CR)
    write(path, "second", make_table(MEMBER, seed=73))
    return path


# (case, the files, the columns, the members decoded whole: the others are
# read projected)
CASES = [
    ("one column", ["table"], ["amount"], 0),
    ("several", ["table"], ["id", "city", "qty"], 0),
    ("out of order", ["table"], ["qty", "when"], 0),
    ("quoted column", ["table"], ["note"], 0),
    ("CR LF", ["crlf"], ["city", "note"], 0),
    ("blank values", ["blanks"], ["blank"], 0),
    ("ragged rows in the first member", ["ragged"], ["city"], 1),
    ("one block a member", ["one_block"], ["note", "id"], "all"),
    ("header only", ["header_only"], ["city"], 1),
    ("a lone CR in a value read", ["lone_cr"], ["city"], 1),
    ("a lone CR in a column not read", ["lone_cr"], ["id", "n"], 1),
    # The second file's first member has a header row of its own.
    ("many members, two files", ["table", "second"], ["id", "note"], 1),
]


@pytest.mark.parametrize("case,files,columns,whole", CASES, ids=[c[0] for c in CASES])
def test_columns_equal_pandas(case, files, columns, whole, folder, monkeypatch):
    urlpath = [str(folder / f"{n}.narvo") for n in files]
    frame = narvo.dask.read_csv(urlpath if len(files) > 1 else urlpath[0])[columns]
    decoded = []
    opened = narvo.dask._open_member
    monkeypatch.setattr(narvo.dask, "_open_member", lambda *a: decoded.append(1) or opened(*a))
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    expected = pd.concat([pd.read_csv(folder / f"{n}.csv", usecols=columns)[columns] for n in files],
                         ignore_index=True)
    pd.testing.assert_frame_equal(got, expected)
    members = sum(len(narvo.members(folder / f"{n}.narvo")) for n in files)
    assert members > 1 or case == "header only"
    assert len(decoded) == (members if whole == "all" else whole), case
    assert len(narvo.dask.read_csv(urlpath[0])) == len(pd.read_csv(folder / f"{files[0]}.csv"))


def test_arguments_that_choose_columns_decode_whole(folder, monkeypatch):
    whole = []
    opened = narvo.dask._open_member
    frame = narvo.dask.read_csv(str(folder / "table.narvo"), usecols=["id", "city", "note"])[["city"]]
    monkeypatch.setattr(narvo.dask, "_open_member", lambda *a: whole.append(1) or opened(*a))
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pd.read_csv(folder / "table.csv", usecols=["city"]))
    assert len(whole) == len(narvo.members(folder / "table.narvo"))


def test_dict_arguments_keyed_by_place_decode_whole(folder, monkeypatch):
    # pandas takes dtype={1: str} for the column at place 1 of the table,
    # which is another place in a CSV of the chosen columns alone.
    whole = []
    opened = narvo.dask._open_member
    frame = narvo.dask.read_csv(str(folder / "table.narvo"), dtype={1: str})[["when", "city"]]
    monkeypatch.setattr(narvo.dask, "_open_member", lambda *a: whole.append(1) or opened(*a))
    got = frame.compute(scheduler="sync").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, pd.read_csv(folder / "table.csv", dtype={1: str})[["when", "city"]])
    assert len(whole) == len(narvo.members(folder / "table.narvo"))


def damage(folder, tmp_path, at):
    """A copy of table.narvo whose second member has a byte flipped at
    `at` of its container."""
    data = bytearray((folder / "table.narvo").read_bytes())
    second = narvo.members(folder / "table.narvo")[1]
    data[second.offset + at(second)] ^= 0x55
    bad = tmp_path / "bad.narvo"
    bad.write_bytes(bytes(data))
    return bad, data[second.offset:second.offset + second.container_size]


def test_damaged_block_of_a_column_read_fails_with_the_name(folder, tmp_path):
    container = bytes(damage(folder, tmp_path, lambda m: m.container_size // 2)[1])
    # Whichever column's blocks the damage is in, the read of every column
    # is refused by the library (every block's check is verified), and the
    # whole decode then fails.
    assert all(_narvo.read_columns(container, 6, [c], 2) is None for c in range(6))
    for name in ("id", "note"):
        with pytest.raises(narvo.NarvoError) as caught:
            narvo.dask.read_csv(str(tmp_path / "bad.narvo"))[[name]].compute(scheduler="sync")
        assert "bad.narvo" in str(caught.value)
