"""narvo.dask.read_csv on a cluster of fresh worker processes: a partition
per member of several files, the frame pandas gives on the plain CSV, and a
damaged member failing with its file's name; nothing is set up on the
workers."""

import os

import pytest

import narvo
from conftest import make_table

pd = pytest.importorskip("pandas", reason="pandas is not installed")
dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
import narvo.dask  # noqa: E402

TABLES = [make_table(120_000 + 30_000 * i, seed=60 + i) for i in range(3)]
MEMBER = 40_000


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    try:
        # Nothing of narvo on the workers: the tasks bring it.
        assert sorted(client.run(eval, "'narvo' in __import__('sys').modules").values()) == [False, False]
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("members")
    for i, data in enumerate(TABLES):
        (path / f"t{i}.csv").write_bytes(data)
        with narvo.open(path / f"t{i}.narvo", "wb", member_size=MEMBER, preset=1) as f:
            f.write(data)
    return path


def plain(folder, names, **kwargs):
    return pd.concat([pd.read_csv(folder / n, **kwargs) for n in names], ignore_index=True)


# (urlpath as given, the files it names, pandas.read_csv arguments)
CASES = [
    ("one file", lambda d: str(d / "t1.narvo"), ["t1.csv"], {}),
    ("glob", lambda d: str(d / "t*.narvo"), ["t0.csv", "t1.csv", "t2.csv"], {}),
    ("list", lambda d: [str(d / "t2.narvo"), str(d / "t0.narvo")], ["t2.csv", "t0.csv"],
     {"usecols": ["id", "city", "amount"], "dtype": {"id": "int64"}}),
]


@pytest.mark.parametrize("name,urlpath,names,kwargs", CASES, ids=[c[0] for c in CASES])
def test_partition_per_member(name, urlpath, names, kwargs, client, folder):
    frame = narvo.dask.read_csv(urlpath(folder), **kwargs)
    counts = sum(len(narvo.members(folder / n.replace(".csv", ".narvo"))) for n in names)
    assert frame.npartitions == counts and counts > len(names), f"{name}: {frame.npartitions} partitions"
    expected = plain(folder, names, **kwargs)
    pd.testing.assert_frame_equal(frame.compute().reset_index(drop=True), expected)
    # A projection parses the columns asked for alone.
    assert len(frame) == len(expected)
    pd.testing.assert_frame_equal(frame[["amount", "city"]].compute().reset_index(drop=True),
                                  expected[["amount", "city"]])


def test_damaged_member_fails_with_its_name(client, folder, tmp_path):
    data = bytearray((folder / "t1.narvo").read_bytes())
    third = narvo.members(folder / "t1.narvo")[2]
    data[third.offset + third.container_size // 2] ^= 0x55
    os.link(folder / "t0.narvo", tmp_path / "t0.narvo")
    bad = tmp_path / "t1.narvo"
    bad.write_bytes(bytes(data))
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.dask.read_csv(str(tmp_path / "*.narvo")).compute()
    assert caught.value.filename == str(bad) and caught.value.code == narvo.CODE_CORRUPT, repr(caught.value)


@pytest.mark.parametrize("threads", [None, 1, 3, 0])
def test_threads_give_the_same_frame(threads, client, folder):
    # Each task decodes and rebuilds on `threads` threads while pandas
    # parses (None: the cores shared among the workers' tasks); the frame
    # is the same for every count.
    frame = narvo.dask.read_csv(str(folder / "t*.narvo"), threads=threads)
    expected = plain(folder, ["t0.csv", "t1.csv", "t2.csv"])
    pd.testing.assert_frame_equal(frame.compute().reset_index(drop=True), expected)


def test_threads_are_the_cores_shared_among_the_tasks(client, folder):
    # Two worker processes of one thread on this machine: each task gets
    # half its processors (on the workers, as the graph's client counted
    # them), and a count given is kept.
    reader = narvo.dask.MemberReader(None, {}, slots=narvo.dask._slots_per_host())
    cores = len(os.sched_getaffinity(0))
    assert reader.slots == {"127.0.0.1": 2}
    assert client.submit(narvo.dask._task_threads, reader.slots, pure=False).result() == max(1, cores // 2)
    with pytest.raises(ValueError):
        narvo.dask.read_csv(str(folder / "t0.narvo"), threads=-1)
