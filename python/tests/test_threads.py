"""The codec runs without the GIL: another Python thread runs while a call
is inside it, and calls on several threads give what they give alone."""

import sys
import threading

import pytest

import narvo
from conftest import make_table

TABLE = make_table(4 << 20, seed=21)
CONTAINER = narvo.compress(TABLE, preset=1)
COLT = narvo.colt1_encode(TABLE)


def _read_whole(data):
    import io
    with narvo.open(io.BytesIO(data)) as f:
        return f.read(1)


# (name, the call, its argument)
CALLS = [
    ("compress", lambda d: narvo.compress(d, preset=6), TABLE),
    ("decompress", narvo.decompress, CONTAINER),
    ("NarvoFile read", _read_whole, CONTAINER),
    ("check", narvo.check, TABLE),
    ("colt1_encode", narvo.colt1_encode, TABLE),
    ("colt1_decode", narvo.colt1_decode, COLT),
]


@pytest.mark.parametrize("name,call,arg", CALLS, ids=[c[0] for c in CALLS])
def test_other_thread_runs_inside_the_call(name, call, arg):
    # With a switch interval far longer than the test, a thread holding the
    # GIL is never made to give it up: the helper, woken just before the
    # call, can run while the main thread is in "inside" only if the call
    # released the GIL. The call is repeated (still "inside") until the
    # helper has run or a hundred times, so that a slow wake-up of the
    # helper on a busy machine does not matter; the main thread sets
    # "after" before it waits for the helper.
    state = {"phase": "before", "seen": None}
    go = threading.Event()

    def helper():
        go.wait()
        state["seen"] = state["phase"]

    old = sys.getswitchinterval()
    t = threading.Thread(target=helper)
    t.start()
    rounds = 0
    try:
        sys.setswitchinterval(100.0)
        state["phase"] = "inside"
        go.set()
        while state["seen"] is None and rounds < 100:
            call(arg)
            rounds += 1
        state["phase"] = "after"
    finally:
        sys.setswitchinterval(old)
        t.join()
    assert state["seen"] == "inside", f"{name}: the other thread ran only {state['seen']} {rounds} calls"


def test_threads_compress_different_tables():
    tables = [make_table(600_000, seed=s) for s in range(6)]
    alone = [narvo.compress(t, preset=2) for t in tables]
    results = [None] * len(tables)

    def work(i):
        results[i] = narvo.decompress(narvo.compress(tables[i], preset=2)), narvo.compress(tables[i], preset=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(tables))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (back, container) in enumerate(results):
        assert back == tables[i] and container == alone[i], f"table {i} differs on a thread"


def test_one_input_read_by_many_threads():
    results = []
    lock = threading.Lock()

    def work():
        out = narvo.decompress(CONTAINER, threads=2)
        with lock:
            results.append(out == TABLE)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4
