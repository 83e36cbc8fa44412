"""Dask on a real cluster of worker processes: reading a folder of
containers, writing parts, failures named and nothing incomplete left."""

import os
import time

import pytest

import narvo
from conftest import make_table

pd = pytest.importorskip("pandas", reason="pandas is not installed")
dd = pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
distributed = pytest.importorskip("distributed", reason="dask.distributed is not installed")
import narvo.dask  # noqa: E402

TABLES = [make_table(150_000 + 20_000 * i, seed=40 + i) for i in range(4)]

# What the workers are asked; shipped as text, so that nothing of the tests
# (which import narvo) is unpickled on a worker.
HAS_NARVO = "'narvo' in __import__('sys').modules"
HAS_COMPRESSION = "'narvo' in __import__('fsspec').compression.compr"


def start_cluster(**kwargs):
    cluster = distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                       dashboard_address=None, **kwargs)
    return cluster, distributed.Client(cluster)


def worker_answers(client, expression):
    return sorted(client.run(eval, expression).values())


@pytest.fixture(scope="module")
def client():
    cluster, client = start_cluster()
    try:
        # Fresh worker processes know nothing of narvo until it is registered.
        assert worker_answers(client, HAS_NARVO) == [False, False]
        narvo.dask.register(client)
        assert worker_answers(client, HAS_COMPRESSION) == [True, True]
        yield client
    finally:
        client.close()
        cluster.close()


def wait_idle(client):
    """Waits until no task runs on any worker (after a failed computation
    the others may still be finishing)."""
    for _ in range(600):
        if not any(client.processing().values()):
            return
        time.sleep(0.1)
    raise AssertionError("the cluster did not become idle")


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    plain, packed = tmp_path_factory.mktemp("plain"), tmp_path_factory.mktemp("packed")
    for i, data in enumerate(TABLES):
        (plain / f"t{i}.csv").write_bytes(data)
        (packed / f"t{i}.narvo").write_bytes(narvo.compress(data, preset=1))
    return plain, packed


def plain_frame(plain):
    return pd.concat([pd.read_csv(plain / f"t{i}.csv") for i in range(len(TABLES))])


@pytest.mark.parametrize("compression", ["narvo", "infer"])
def test_read_folder(compression, client, folders):
    plain, packed = folders
    got = dd.read_csv(str(packed / "*.narvo"), compression=compression, blocksize=None).compute()
    pd.testing.assert_frame_equal(got, plain_frame(plain))


def test_corrupt_file_fails_with_its_name(client, folders, tmp_path, run_narvo):
    plain, packed = folders
    for i in range(len(TABLES)):
        os.link(packed / f"t{i}.narvo", tmp_path / f"t{i}.narvo")
    bad = tmp_path / "zz-bad.narvo"
    bad.write_bytes(narvo.compress(TABLES[0])[:-50])
    text = "xz stream corrupt or truncated"
    assert run_narvo(["d", bad.name, "out.csv"], tmp_path).stderr.decode() == f"narvo: {bad.name}: {text}\n"
    frame = dd.read_csv(str(tmp_path / "*.narvo"), compression="narvo", blocksize=None)
    with pytest.raises(narvo.NarvoError) as caught:
        frame.compute()
    e = caught.value
    assert (e.message, e.code, os.path.basename(e.filename)) == (text, narvo.CODE_CORRUPT, bad.name), repr(e)
    assert str(e).endswith(f"{bad.name}: {text}"), str(e)


def test_to_csv_parts(client, folders, tmp_path, run_narvo):
    plain, _ = folders
    frame = dd.read_csv(str(plain / "*.csv"), blocksize=None)
    frame.to_csv(str(tmp_path / "plain" / "part-*.csv"), index=False)
    frame.to_csv(str(tmp_path / "packed" / "part-*.narvo"), compression="narvo", index=False)
    names = sorted(os.listdir(tmp_path / "packed"))
    assert names == [f"part-{i}.narvo" for i in range(len(TABLES))]
    for i in range(len(TABLES)):
        done = run_narvo(["d", f"part-{i}.narvo", f"part-{i}.csv"], tmp_path / "packed")
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "packed" / f"part-{i}.csv").read_bytes() == \
            (tmp_path / "plain" / f"part-{i}.csv").read_bytes(), f"part {i}"


def test_failed_part_leaves_nothing_under_its_name(client, tmp_path):
    # The second partition holds a string that UTF-8 cannot encode, so
    # pandas fails halfway through writing it on a worker.
    values = [f"row {i}" for i in range(3000)]
    values[1500] = "bad \udcff"
    frame = dd.from_pandas(pd.DataFrame({"i": range(3000), "s": values}), npartitions=3)
    out = tmp_path / "out"
    with pytest.raises(UnicodeEncodeError):
        frame.to_csv(str(out / "part-*.narvo"), compression="narvo", index=False)
    wait_idle(client)
    names = sorted(os.listdir(out))
    assert set(names) <= {"part-0.narvo", "part-2.narvo"}, f"left {names}"
    for name in names:
        i = int(name[5])
        expected = frame.partitions[i].compute().to_csv(index=False).encode()
        assert narvo.decompress((out / name).read_bytes()) == expected, name


def test_failed_part_keeps_the_old_part(client, tmp_path):
    # As above, onto part files that exist: fsspec's opener would truncate
    # them before the compression sees them; narvo opens them itself.
    values = [f"row {i}" for i in range(3000)]
    values[1500] = "bad \udcff"
    frame = dd.from_pandas(pd.DataFrame({"i": range(3000), "s": values}), npartitions=3)
    out = tmp_path / "out"
    out.mkdir()
    old = narvo.compress(b"old,part\n1,2\n")
    for i in range(3):
        (out / f"part-{i}.narvo").write_bytes(old)
    with pytest.raises(UnicodeEncodeError):
        frame.to_csv(str(out / "part-*.narvo"), compression="narvo", index=False)
    wait_idle(client)
    assert sorted(os.listdir(out)) == [f"part-{i}.narvo" for i in range(3)], "nothing else left"
    assert (out / "part-1.narvo").read_bytes() == old, "the failed part keeps the old file"
    for i in (0, 2):
        expected = narvo.compress(frame.partitions[i].compute().to_csv(index=False).encode())
        assert (out / f"part-{i}.narvo").read_bytes() in (old, expected), f"part {i} is whole"


def test_preload_registers_on_workers(folders):
    plain, packed = folders
    cluster, client = start_cluster(preload=["narvo"])
    try:
        assert worker_answers(client, HAS_COMPRESSION) == [True, True]
        got = dd.read_csv(str(packed / "*.narvo"), compression="narvo", blocksize=None).compute()
        pd.testing.assert_frame_equal(got, plain_frame(plain))
    finally:
        client.close()
        cluster.close()


def test_to_csv_single_file_gives_a_member_per_partition(client, folders, tmp_path):
    plain, _ = folders
    frame = dd.read_csv(str(plain / "*.csv"), blocksize=None)
    out = tmp_path / "all.narvo"
    frame.to_csv(str(out), single_file=True, compression="narvo", index=False)
    assert len(narvo.members(out)) == frame.npartitions == len(TABLES)
    pd.testing.assert_frame_equal(pd.read_csv(narvo.open(out)), plain_frame(plain).reset_index(drop=True))
