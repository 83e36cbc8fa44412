#!/usr/bin/env python3
"""Tests of narvo as a process among others: containers of many blocks made
with threads and hostile forms of them, the progress meter on a
pseudo-terminal, interrupts while an output is written, signals that
interrupt every system call, an input that shrinks, and a disk that fills up
part way.

Usage: run_system_tests.py PATH_TO_NARVO PATH_TO_GENCSV PATH_TO_SIGNAL_TIMER PATH_TO_SMALL_MEMORY [WORD,...]

With WORDs (or NARVO_TEST_FILTER=WORD,...) only the cases whose names contain
one of them run, e.g. `meter,interrupts`.
"""
import fcntl
import os
import pty
import random
import re
import resource
import select
import signal
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import zlib

from process_support import BASE_ENV, check, make_table, read, run_cases, run_narvo, sanitized, skip, write

NARVO = os.path.abspath(sys.argv[1])
GENCSV = os.path.abspath(sys.argv[2])
SIGNAL_TIMER = os.path.abspath(sys.argv[3])
SMALL_MEMORY = os.path.abspath(sys.argv[4])
CORRUPT = b"narvo: in: xz stream corrupt or truncated\n"


def run(args, cwd, threads=None, **kw):
    return run_narvo(NARVO, args, cwd, threads, **kw)


def run_measured(args, cwd, threads=None, env_extra=None, preexec_fn=None):
    """Runs narvo; returns (status, stdout, stderr, peak resident KiB)."""
    env = dict(BASE_ENV)
    if threads is not None:
        env["NARVO_THREADS"] = threads
    env.update(env_extra or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([NARVO] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             preexec_fn=preexec_fn)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read(), err.read(), usage.ru_maxrss


def gencsv(path, size, seed):
    return make_table(GENCSV, path, size, seed)


def xz_blocks(container, d):
    """(compressed offset in the container, total size) of each block."""
    write(os.path.join(d, "payload.xz"), container[26:])
    out = subprocess.run(["xz", "--robot", "-lvv", os.path.join(d, "payload.xz")], stdout=subprocess.PIPE,
                         check=True, text=True).stdout
    blocks = []
    for line in out.splitlines():
        f = line.split("\t")
        if f[0] == "block":
            blocks.append((26 + int(f[4]), int(f[6])))
    return blocks


def decode_each_way(d, data):
    """d of `data` without threads and with 4: for each, (status, stdout,
    stderr, whether an output is left, peak resident KiB)."""
    write(os.path.join(d, "in"), data)
    results = []
    for threads in (None, "4"):
        if os.path.exists(os.path.join(d, "out")):
            os.remove(os.path.join(d, "out"))
        status, out, err, peak = run_measured(["d", "in", "out"], d, threads=threads)
        results.append((status, out, err, os.path.exists(os.path.join(d, "out")), peak))
    return results


def multi_block(d):
    """A container of several blocks decodes exactly with and without
    threads, and each altered form gives the same message either way."""
    csv = gencsv(os.path.join(d, "t.csv"), 3 << 20, 5)
    r = run(["c", "-p", "0", "t.csv", "t.narvo"], d, threads="4")
    check(r.returncode == 0 and r.stderr == b"", f"threaded c: {r.returncode} {r.stderr!r}")
    container = read(os.path.join(d, "t.narvo"))
    blocks = xz_blocks(container, d)
    check(len(blocks) >= 4, f"threaded c made {len(blocks)} blocks")
    single = run(["c", "-p", "0", "t.csv", "one.narvo"], d)
    check(single.returncode == 0 and len(xz_blocks(read(os.path.join(d, "one.narvo")), d)) == 1,
          "c without threads makes one block")
    for threads in (None, "1", "4", "0"):
        r = run(["d", "-f", "t.narvo", "back.csv"], d, threads=threads)
        check(r.returncode == 0 and read(os.path.join(d, "back.csv")) == csv, f"d of threaded container, threads {threads}")
    altered = {"appended": container + b"\0", "second stream": container + container[26:]}
    for i, (off, size) in enumerate(blocks):
        flipped = bytearray(container)
        flipped[off + size // 2] ^= 0x10
        altered[f"flip in block {i}"] = bytes(flipped)
        altered[f"cut in block {i}"] = container[: off + size // 2]
    for name, data in altered.items():
        results = [r[:4] for r in decode_each_way(d, data)]
        check(results[0] == results[1] == (1, b"", CORRUPT, False), f"altered container {name}: {results}")


def any_thread_count(d):
    """c with threads makes the same bytes for every count of 2 or more, also
    where each column's options come from a trial (preset 4 and up, sections
    of a megabyte and more), and xz reads them back to the COLT1 text."""
    gencsv(os.path.join(d, "w.csv"), 12 << 20, 7)
    made = {}
    for threads in ("2", "3", "0"):
        r = run(["c", "-p", "4", "-f", "w.csv", f"w{threads}.narvo"], d, threads=threads)
        check(r.returncode == 0 and r.stderr == b"", f"c with {threads} threads: {r.returncode} {r.stderr!r}")
        made[threads] = read(os.path.join(d, f"w{threads}.narvo"))
    check(made["2"] == made["3"] == made["0"], "c makes the same bytes with 2, 3 and every thread")
    check(len(xz_blocks(made["2"], d)) >= 2, "a 12 MiB table at preset 4 is several blocks")
    run(["raw-enc", "w.csv", "w.colt"], d)
    write(os.path.join(d, "w.xz"), made["2"][26:])
    back = subprocess.run(["xz", "-dc", os.path.join(d, "w.xz")], stdout=subprocess.PIPE, check=True).stdout
    check(back == read(os.path.join(d, "w.colt")), "xz -d gives the COLT1 text of a threaded container")


def one_processor():
    """In the child before narvo starts: it may run on one processor only."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def same_bytes_on_any_machine(d):
    """c with threads makes the same container whatever the machine: with
    NARVO_THREADS 0, 2 and 4, at presets 6 and 9, on this machine, on one
    processor and on one that seems to have 512 MiB (where the memory rule
    leaves the encoder a single thread), a table of several blocks gives one
    and the same file (7 MiB at preset 6, 12 MiB at preset 9, whose blocks
    hold at least 8 MiB)."""
    tables = {"6": 7, "9": 12}
    # The sanitizer runtime is linked into narvo; a preloaded library comes first.
    small = {"LD_PRELOAD": SMALL_MEMORY, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
             ":verify_asan_link_order=0"}
    seen = subprocess.run([sys.executable, "-c", "import os; print(os.sysconf('SC_PHYS_PAGES') * "
                           "os.sysconf('SC_PAGE_SIZE'))"], env=dict(BASE_ENV, **small), stdout=subprocess.PIPE,
                          check=True, text=True).stdout.strip()
    check(seen == str(512 << 20), f"the small-memory shim shows {seen} bytes of memory")
    machines = {"this machine": ({}, None), "one processor": ({}, one_processor), "512 MiB": (small, None)}
    for preset, mib in tables.items():
        gencsv(os.path.join(d, "m.csv"), mib << 20, 17)
        made = {}
        for machine, (env_extra, preexec_fn) in machines.items():
            for threads in ("0", "2", "4"):
                status, _, err, _ = run_measured(["c", "-p", preset, "-f", "m.csv", "m.narvo"], d, threads=threads,
                                                 env_extra=env_extra, preexec_fn=preexec_fn)
                check(status == 0 and err == b"", f"c -p {preset} on {machine}, threads {threads}: {status} {err!r}")
                made[(machine, threads)] = read(os.path.join(d, "m.narvo"))
        first = made[("this machine", "0")]
        differ = sorted(f"{m}, threads {t}" for (m, t), got in made.items() if got != first)
        check(not differ, f"c -p {preset}: not the bytes of this machine with every thread: {differ}")
        check(len(xz_blocks(first, d)) >= 2, f"a {mib} MiB table at preset {preset} is several blocks")


def members_any_machine(d):
    """A table stored as members (NARVO_MEMBER_SIZE) is, for every thread
    count, the containers that c makes of its pieces with that count, cut
    after the first LF at or after the member size; the same file for any
    count of 2 or more, on this machine, on one processor and on one that
    seems to have 512 MiB, from a file and from a named pipe; d gives the table back with
    1, 2 and every thread."""
    csv = gencsv(os.path.join(d, "t.csv"), 20 << 20, 23)
    size = 7 << 20
    pieces, start = [], 0
    while start < len(csv):
        lf = csv.find(b"\n", start + size - 1)
        end = len(csv) if lf < 0 else lf + 1
        pieces.append(csv[start:end])
        start = end
    check(len(pieces) == 3, f"a 20 MiB table in members of 7 MiB is 3 members, not {len(pieces)}")
    small = {"LD_PRELOAD": SMALL_MEMORY, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
             ":verify_asan_link_order=0"}
    fifo = os.path.join(d, "members.fifo")
    os.mkfifo(fifo)
    member_env = {"NARVO_MEMBER_SIZE": "7M"}
    made = {}
    for threads in ("1", "2", "0"):
        want = b""
        for i, piece in enumerate(pieces):
            write(os.path.join(d, "piece.csv"), piece)
            status, _, err, _ = run_measured(["c", "-f", "piece.csv", "piece.narvo"], d, threads=threads)
            check(status == 0, f"c of piece {i}: {err!r}")
            want += read(os.path.join(d, "piece.narvo"))
        for machine, env_extra, preexec_fn in (("this machine", {}, None), ("one processor", {}, one_processor),
                                               ("512 MiB", small, None)):
            status, _, err, _ = run_measured(["c", "-f", "t.csv", "t.narvo"], d, threads=threads,
                                             env_extra=dict(member_env, **env_extra), preexec_fn=preexec_fn)
            check(status == 0 and err == b"", f"c on {machine}, threads {threads}: {status} {err!r}")
            got = read(os.path.join(d, "t.narvo"))
            check(got == want, f"c on {machine}, threads {threads}: not the pieces' containers")
            made[(machine, threads)] = got
        writer = subprocess.Popen(["sh", "-c", 'cat t.csv > members.fifo'], cwd=d)
        status, _, err, _ = run_measured(["c", "-f", "members.fifo", "p.narvo"], d, threads=threads, env_extra=member_env)
        writer.wait()
        check(status == 0 and read(os.path.join(d, "p.narvo")) == want, f"c of a named pipe, threads {threads}")
        status, _, err, _ = run_measured(["d", "-f", "t.narvo", "back.csv"], d, threads=threads)
        check(status == 0 and read(os.path.join(d, "back.csv")) == csv, f"d of members, threads {threads}: {err!r}")
    check(made[("this machine", "2")] == made[("this machine", "0")] == made[("one processor", "0")]
          == made[("512 MiB", "0")], "members: the same file for any count of 2 or more, on any machine")


def transpose_any_thread_count(d):
    """raw-enc, test and raw-dec with NARVO_THREADS=0 and 3 give the bytes,
    the report and the status they give without it, on a table cut into many
    ranges of rows, and on one that is refused."""
    csv = gencsv(os.path.join(d, "r.csv"), 12 << 20, 13)
    mixed = csv[:len(csv) // 2].replace(b"\n", b"\r\n") + csv[len(csv) // 2:]
    write(os.path.join(d, "m.csv"), mixed)
    seen = {}
    for threads in (None, "0", "3"):
        got = []
        for args in (["raw-enc", "-f", "r.csv", "r.colt"], ["test", "r.csv", "m.csv"], ["raw-enc", "-f", "m.csv", "m.colt"],
                     ["raw-dec", "-f", "r.colt", "back.csv"]):
            r = run(args, d, threads=threads)
            got.append((r.returncode, r.stdout, r.stderr))
        got.append(read(os.path.join(d, "r.colt")))
        got.append(read(os.path.join(d, "back.csv")) == csv)
        seen[threads] = got
    check(seen[None][-1] and seen[None][2][0] == 1, f"raw-enc refuses the mixed table: {seen[None][2]!r}")
    for threads in ("0", "3"):
        check(seen[threads] == seen[None], f"raw-enc, test and raw-dec with NARVO_THREADS={threads} as without it")


def vli_read(b, i):
    """The xz format's variable-length integer at b[i]: (value, next index)."""
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def vli(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def block_header(data, off):
    """(size, flags, compressed size, uncompressed size, filter flags) of the
    block header at data[off]; a size the header leaves out is None."""
    size = (data[off] + 1) * 4
    flags = data[off + 1]
    i = off + 2
    csize = usize = None
    if flags & 0x40:
        csize, i = vli_read(data, i)
    if flags & 0x80:
        usize, i = vli_read(data, i)
    start = i
    for _ in range((flags & 3) + 1):
        _, i = vli_read(data, i)
        n, i = vli_read(data, i)
        i += n
    return size, flags, csize, usize, data[start:i]


def make_block_header(flags, csize, usize, filters):
    """A block header with a correct CRC32 for what it claims."""
    flags = (flags & ~0xC0) | (0x40 if csize is not None else 0) | (0x80 if usize is not None else 0)
    body = bytes([flags]) + (vli(csize) if csize is not None else b"") + (vli(usize) if usize is not None else b"")
    body += filters
    total = (1 + len(body) + 4 + 3) // 4 * 4
    head = bytes([total // 4 - 1]) + body + b"\0" * (total - 5 - len(body))
    return head + struct.pack("<I", zlib.crc32(head))


def hostile_blocks(d):
    """Block headers that claim huge sizes or disagree with the index, and an
    index that disagrees with the blocks: refused with the same message with
    and without threads, in little memory whatever the claims; a header that
    leaves its sizes out is valid and decodes exactly."""
    csv = gencsv(os.path.join(d, "h.csv"), 3 << 20, 9)
    run(["c", "-p", "0", "h.csv", "h.narvo"], d, threads="4")
    container = read(os.path.join(d, "h.narvo"))
    blocks = xz_blocks(container, d)
    check(len(blocks) >= 2, f"hostile_blocks needs several blocks, got {len(blocks)}")

    def with_header(k, csize="keep", usize="keep"):
        off = blocks[k][0]
        size, flags, c0, u0, filters = block_header(container, off)
        head = make_block_header(flags, c0 if csize == "keep" else csize, u0 if usize == "keep" else usize, filters)
        return container[:off] + head + container[off + size:], len(head) == size

    size0, _, c0, u0, _ = block_header(container, blocks[0][0])
    backward = struct.unpack("<I", container[-8:-4])[0]
    index_off = len(container) - 12 - (backward + 1) * 4
    index = bytearray(container[index_off:len(container) - 12])
    _, i = vli_read(index, 1)         # number of records
    unpadded, j = vli_read(index, i)  # first record: unpadded size, then uncompressed size
    first_usize, k = vli_read(index, j)
    index[j:k] = vli(first_usize + 1) if len(vli(first_usize + 1)) == k - j else vli(first_usize - 1)
    index[-4:] = struct.pack("<I", zlib.crc32(bytes(index[:-4])))
    cases = {
        "block 0 claims 2^50 bytes": with_header(0, usize=1 << 50)[0],
        "block 1 claims 2^40 compressed bytes": with_header(1, csize=1 << 40)[0],
        "block 0 claims a byte more than it holds": with_header(0, usize=u0 + 1)[0],
        "block 0 claims a byte less than it holds": with_header(0, usize=u0 - 1)[0],
        "index disagrees with block 0": container[:index_off] + bytes(index) + container[-12:],
    }
    peaks = []
    for name, data in cases.items():
        results = decode_each_way(d, data)
        peaks += [r[4] for r in results]
        results = [r[:4] for r in results]
        check(results[0] == results[1] == (1, b"", CORRUPT, False), f"hostile container ({name}): {results}")
    # Every claim above is far beyond the container; none may be believed
    # enough to allocate it. (A child's peak starts from its parent's size,
    # so the figure is an upper bound.)
    check(max(peaks) < 192 * 1024, f"hostile containers took up to {max(peaks)} KiB")
    # Sizes are optional in a block header: without them the block is valid
    # when the header keeps its length, since the index counts it.
    data, same_length = with_header(0, csize=None, usize=None)
    write(os.path.join(d, "in"), data)
    for threads in (None, "4"):
        if os.path.exists(os.path.join(d, "out")):
            os.remove(os.path.join(d, "out"))
        r = run(["d", "in", "out"], d, threads=threads)
        if same_length:
            check(r.returncode == 0 and read(os.path.join(d, "out")) == csv, f"block header without sizes: {r}")
        else:
            check((r.returncode, r.stderr) == (1, CORRUPT), f"block header without sizes, shorter: {r}")


def hostile_index_stream(n):
    """An .xz stream whose intact index names `n` blocks of 5 bytes (8 with
    padding) that are not there: its first "block header" is garbage."""
    flags = b"\x00\x04"  # CRC64
    head = b"\xfd7zXZ\x00" + flags + struct.pack("<I", zlib.crc32(flags))
    index = b"\x00" + vli(n) + b"\x05\x00" * n
    index += b"\x00" * (-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    back = struct.pack("<I", len(index) // 4 - 1) + flags
    return head + b"\x01" * (8 * n) + index + struct.pack("<I", zlib.crc32(back)) + back + b"YZ"


def address_space_limit(mib):
    """preexec_fn: the child's address space is limited to `mib` MiB."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
    return limit


def starts_under(what, limit, d):
    """Whether narvo starts under the address-space `limit` (a preexec_fn).
    A sanitizer's runtime reserves more address space at its start than such
    a limit leaves, so a sanitized program that cannot start skips the check
    `what`; the program of a plain build must start."""
    r = run(["--help"], d, preexec_fn=limit)
    if r.returncode == 0:
        return True
    if sanitized(NARVO):
        skip(what, "a sanitizer runtime cannot start under an address-space limit", by_build=True)
    else:
        check(False, f"{what}: narvo --help under the limit: {r.returncode} {r.stderr[:80]!r}")
    return False


def hostile_index(d):
    """A container of 20 MB whose index names two million blocks that are not
    there: d with threads refuses it as d on one thread does, in about the
    same memory, and also under an address-space limit that one thread
    needs (where keeping every record ran out of memory; skipped in a
    sanitized build, whose runtime cannot start under such a limit)."""
    data = b"NARVO001" + struct.pack("<QQ", 0, 0) + b"\x06\x00" + hostile_index_stream(2_000_000)
    write(os.path.join(d, "in"), data)
    peaks = {}
    for threads in (None, "2", "0"):
        status, out, err, peaks[threads] = run_measured(["d", "-f", "in", "/dev/null"], d, threads=threads)
        check((status, out, err) == (1, b"", CORRUPT), f"hostile index, threads {threads}: {status} {err!r}")
    for threads in ("2", "0"):
        check(peaks[threads] < peaks[None] + 16 * 1024,
              f"hostile index, threads {threads}: peak {peaks[threads]} KiB against {peaks[None]} KiB on one thread")

    limit = address_space_limit(128)
    if not starts_under("hostile index under a limit", limit, d):
        return
    for threads in (None, "2", "0"):
        r = run(["d", "-f", "in", "/dev/null"], d, threads=threads, preexec_fn=limit)
        check((r.returncode, r.stdout, r.stderr) == (1, b"", CORRUPT),
              f"hostile index in 128 MiB, threads {threads}: {r.returncode} {r.stderr!r}")


def members_in_small_memory(d):
    """d with threads holds two members at once only when two of their
    texts take at most half the memory limit: on a machine that seems to
    have enough for two members, only enough for one (one after another)
    and too little for one member's text, d of the same 3 members with
    NARVO_THREADS=2 gives the table, the table, and "out of memory" with no
    output. The texts are about 12 MiB each (preset 0); one member with the
    rebuild's tables on 2 threads needs about 37 MiB, and the rebuild runs
    on fewer threads where fewer fit."""
    csv = gencsv(os.path.join(d, "t.csv"), 36 << 20, 29)
    status, _, err, _ = run_measured(["c", "-f", "-p", "0", "t.csv", "t.narvo"], d, threads="2",
                                     env_extra={"NARVO_MEMBER_SIZE": "12M"})
    check(status == 0, f"c of 3 members: {status} {err!r}")
    info = run(["info", "t.narvo"], d).stdout
    check(b", 3 members, " in info, f"a 36 MiB table in members of 12 MiB: {info!r}")
    preload = {"LD_PRELOAD": SMALL_MEMORY, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
               ":verify_asan_link_order=0"}
    for label, total, ok in (("two members", 1 << 30, True), ("one member", 44 << 20, True),
                             ("one member, rebuilt on fewer threads", 24 << 20, True),
                             ("less than one member's text", 12 << 20, False)):
        back = os.path.join(d, "back.csv")
        if os.path.exists(back):
            os.remove(back)
        status, _, err, _ = run_measured(["d", "t.narvo", "back.csv"], d, threads="2",
                                         env_extra=dict(preload, SMALL_MEMORY_TOTAL=str(total)))
        if ok:
            check(status == 0 and err == b"" and read(back) == csv, f"d in memory for {label}: {status} {err!r}")
        else:
            check((status, err) == (1, b"narvo: out of memory\n") and not os.path.exists(back),
                  f"d in memory for {label}: {status} {err!r}")


# A sanitizer's warning that its allocator refused a request over its cap.
REFUSED_ALLOCATION = re.compile(rb"^==\d+==WARNING: \w+Sanitizer failed to allocate 0x[0-9a-f]+ bytes\n", re.M)


def out_of_memory(d):
    """liblzma's memory errors are "out of memory", never a verdict on the
    data: under an address-space limit that leaves too little for preset 9's
    64 MiB dictionary (in a sanitized build, whose runtime cannot start under
    such a limit, a cap on each allocation of the same size), d of a valid
    preset-9 container and c -p 9 end with "narvo: out of memory" and status
    1 and leave no output, while d of a preset-0 container still works in the
    same limit. A ragged 1 MiB table whose COLT1 text would take 250 GB is
    refused the same way before the text is allocated, without a limit."""
    write(os.path.join(d, "t.csv"), b"id,name\n1,ann\n2,bob\n" * 50)
    for preset in ("0", "9"):
        r = run(["c", "-f", "-p", preset, "t.csv", f"p{preset}.narvo"], d)
        check(r.returncode == 0, f"c -p {preset}: {r.returncode} {r.stderr!r}")
    ragged = b"," * 500_000 + b"\n" + b"x\n" * 270_000
    write(os.path.join(d, "ragged.csv"), ragged)
    r = run(["c", "ragged.csv", "ragged.narvo"], d)
    check((r.returncode, r.stdout, r.stderr) == (1, b"", b"narvo: out of memory\n"),
          f"c of a ragged table of {len(ragged)} bytes: {r.returncode} {r.stderr!r}")
    check(not os.path.exists(os.path.join(d, "ragged.narvo")), "c of the ragged table left an output")

    if sanitized(NARVO):
        # A sanitizer's runtime cannot start under an address-space limit;
        # its allocator refuses every allocation above the cap instead (and
        # warns of each on standard error).
        limit, env_extra = None, {k: os.environ.get(k, "") + ":max_allocation_size_mb=40"
                                  for k in ("ASAN_OPTIONS", "TSAN_OPTIONS")}
    else:
        limit, env_extra = address_space_limit(40), {}

    def run_capped(args, threads=None):
        status, out, err, _ = run_measured(args, d, threads=threads, env_extra=env_extra, preexec_fn=limit)
        return status, out, REFUSED_ALLOCATION.sub(b"", err)
    status, _, err = run_capped(["d", "-f", "p0.narvo", "back.csv"])
    check((status, err) == (0, b"") and read(os.path.join(d, "back.csv")) == read(os.path.join(d, "t.csv")),
          f"d of preset 0 in 40 MiB: {status} {err[:80]!r}")
    for args, out in ((["d", "p9.narvo", "p9.csv"], "p9.csv"), (["c", "-p", "9", "t.csv", "again.narvo"], "again.narvo")):
        for threads in (None, "2"):
            status, stdout, err = run_capped(args, threads)
            check((status, stdout, err) == (1, b"", b"narvo: out of memory\n"),
                  f"{' '.join(args)} in 40 MiB, threads {threads}: {status} {err!r}")
            check(not os.path.exists(os.path.join(d, out)), f"{' '.join(args)} in 40 MiB left {out}")
    # All the compression work is done before an existing output is looked
    # at, for a table of several members as for one.
    write(os.path.join(d, "keep.narvo"), b"keep")
    for member_size in (None, "256"):
        for threads in (None, "2"):
            extra = dict(env_extra, **({"NARVO_MEMBER_SIZE": member_size} if member_size else {}))
            status, stdout, err, _ = run_measured(["c", "-p", "9", "t.csv", "keep.narvo"], d, threads=threads,
                                                  env_extra=extra, preexec_fn=limit)
            err = REFUSED_ALLOCATION.sub(b"", err)
            check((status, stdout, err) == (1, b"", b"narvo: out of memory\n"),
                  f"c -p 9 onto an existing output in 40 MiB, members of {member_size}, threads {threads}: "
                  f"{status} {err!r}")
            check(read(os.path.join(d, "keep.narvo")) == b"keep", "c -p 9 in 40 MiB changed the existing output")


def caught_signals(d):
    """A timer whose signal is caught and ignored interrupts narvo's system
    calls all through its run: every command gives the same output, messages
    and status as without it, also with its input from a slow pipe."""
    csv = gencsv(os.path.join(d, "sig.csv"), 3 << 20, 11)
    run(["c", "-p", "0", "sig.csv", "sig.narvo"], d)
    run(["raw-enc", "sig.csv", "sig.colt"], d)
    colt = read(os.path.join(d, "sig.colt"))
    # The sanitizer runtime is linked into narvo; a preloaded library comes first.
    timer = {"LD_PRELOAD": SIGNAL_TIMER, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
             ":verify_asan_link_order=0"}
    jobs = [(["d", "sig.narvo", "out"], csv, None), (["d", "sig.narvo", "out"], csv, "4"),
            (["raw-dec", "sig.colt", "out"], csv, None), (["raw-enc", "sig.csv", "out"], colt, None),
            (["c", "-p", "0", "sig.csv", "out"], None, None), (["c", "-p", "0", "sig.csv", "out"], None, "4")]
    for args, want, threads in jobs:
        status, out, err, _ = run_measured(args, d, threads=threads, env_extra=timer)
        got = read(os.path.join(d, "out")) if os.path.exists(os.path.join(d, "out")) else None
        if want is None and got is not None:
            # A container: compared through its decoding.
            run(["d", "-f", "out", "back"], d)
            got = read(os.path.join(d, "back"))
            want = csv
        check((status, out, err) == (0, b"", b"") and got == want,
              f"{' '.join(args)} under the signal timer (threads {threads}): {status} {err!r}")
        if got is not None:
            os.remove(os.path.join(d, "out"))
    status, out, err, _ = run_measured(["test", "sig.csv"], d, env_extra=timer)
    check((status, out, err) == (0, b"OK   sig.csv (%d bytes)\n" % len(csv), b""), f"test under the timer: {out!r}")
    # Input from a pipe fed in small, slow pieces, so that reads block.
    env = dict(BASE_ENV)
    env.update(timer)
    p = subprocess.Popen([NARVO, "c", "-p", "0", "/dev/stdin", "out"], cwd=d, env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for k in range(0, 256 << 10, 8 << 10):
        p.stdin.write(csv[k:k + (8 << 10)])
        p.stdin.flush()
        time.sleep(0.002)
    p.stdin.write(csv[256 << 10:])
    out, err = p.communicate(timeout=300)
    run(["d", "-f", "out", "back"], d)
    check(p.returncode == 0 and err == b"" and read(os.path.join(d, "back")) == csv,
          f"c from a slow pipe under the timer: {p.returncode} {err!r}")
    os.remove(os.path.join(d, "out"))


FRAME = re.compile(rb"narvo: (.*?)  (\d+)%(  [\d.]+ (?:B|KiB|MiB|GiB) of [\d.]+ (?:B|KiB|MiB|GiB))?"
                   rb"(  [\d.]+ [KM]iB/s)?  ([\d:-]+) left(  NARVO_THREADS=0 would use \d+ CPUs)?$")


def on_terminal(args, d, cols=80, env_extra=None, resize_to=None, interrupt=False, timing=None):
    """Runs narvo with standard error on a pseudo-terminal of `cols` columns
    (standard output on a pipe). With `resize_to` the terminal is made that
    wide after the first frame (and told so with SIGWINCH); with `interrupt`
    SIGINT comes after the first frame. Returns (status, stdout, everything
    written to the terminal, the frames as (bytes, width then)); `timing`, a
    dict, receives "after": the seconds the run went on after that action."""
    env = dict(BASE_ENV)
    env.update(env_extra or {})
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen([NARVO] + args, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
        os.close(slave)
        seen = b""
        frames = []
        width = cols
        acted_at = None
        while True:
            ready, _, _ = select.select([master], [], [], 120)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            # A frame drawn before the resize may still be on its way: the
            # new width holds from a redraw later on.
            if resize_to is not None and acted_at is not None and time.monotonic() - acted_at > 0.4:
                width = resize_to
            parts = seen.split(b"\x1b[K")
            while len(frames) < len(parts) - 1:
                frames.append((parts[len(frames)], width))
                if len(frames[-1][0]) > 1 and acted_at is None:
                    acted_at = time.monotonic()
                    if resize_to is not None:
                        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
                        p.send_signal(signal.SIGWINCH)
                    if interrupt:
                        p.send_signal(signal.SIGINT)
        os.close(master)
        p.wait()
        if timing is not None:
            timing["after"] = time.monotonic() - acted_at if acted_at is not None else 0.0
        out.seek(0)
        # A frame is "\r" and the line; the closing erase is "\r" alone.
        return p.returncode, out.read(), seen, [(f[1:], w) for f, w in frames if f.startswith(b"\r") and len(f) > 1]


def meter(d):
    """On a terminal the meter appears during a long c and d, with
    percentages that only rise, and is erased at the end; NARVO_PROGRESS=0
    turns it off; on a pipe standard error stays empty (the other tests
    check that throughout)."""
    csv = gencsv(os.path.join(d, "m.csv"), 8 << 20, 9)
    for progress, want_line in ((None, True), ("0", False)):
        if os.path.exists(os.path.join(d, "m.narvo")):
            os.remove(os.path.join(d, "m.narvo"))
        status, out, seen, frames = on_terminal(["c", "-v", "-p", "6", "m.csv", "m.narvo"], d,
                                                env_extra={} if progress is None else {"NARVO_PROGRESS": progress})
        check(status == 0, f"c on a terminal: {status}")
        check(out.startswith(b"m.csv -> m.narvo: %d -> " % len(csv)), f"-v line: {out!r}")
        if want_line:
            shown = [FRAME.match(f) for f, _ in frames]
            check(len(frames) >= 1 and all(shown), f"meter drawn: {seen[:200]!r}")
            percents = [int(m.group(2)) for m in shown if m]
            check(percents == sorted(percents) and all(0 <= x <= 100 for x in percents), f"percentages {percents}")
            check(seen.endswith(b"\r\x1b[K"), f"meter erased at the end: {seen[-40:]!r}")
        else:
            check(seen == b"", f"NARVO_PROGRESS=0 shows nothing: {seen[:100]!r}")
        r = run(["d", "-f", "m.narvo", "back.csv"], d)
        check(r.returncode == 0 and read(os.path.join(d, "back.csv")) == csv, "container made with the meter decodes")
    status, _, seen, frames = on_terminal(["d", "-f", "m.narvo", "back.csv"], d, env_extra={"NARVO_THREADS": "1"})
    check(status == 0 and read(os.path.join(d, "back.csv")) == csv, f"d on a terminal: {status}")
    check(seen == b"" or seen.endswith(b"\r\x1b[K"), f"d's meter erased: {seen[-40:]!r}")


def same_bytes_on_terminal(d):
    """c writes the same container whether standard error is a terminal (the
    meter runs), a pipe, or a terminal with NARVO_PROGRESS=0: every preset,
    an empty table, a one-byte table, bytes that do not compress and a real
    table; with threads as well."""
    rng = random.Random(5)
    noise = bytes(rng.choice([b for b in range(256) if b not in b"\r\n,\""]) for _ in range(300 << 10))
    inputs = {"empty": b"", "one byte": b"x", "incompressible": noise,
              "table": gencsv(os.path.join(d, "s.csv"), 600 << 10, 21)}
    presets = [["-p", str(p)] for p in range(10)] + [["-p", "9", "-e"]]
    for name, data in inputs.items():
        write(os.path.join(d, "s.csv"), data)
        for opts in presets:
            made = []
            for how in ("terminal", "pipe", "terminal, NARVO_PROGRESS=0"):
                args = ["c", "-f"] + opts + ["s.csv", "s.narvo"]
                if how == "pipe":
                    status = run(args, d).returncode
                else:
                    status = on_terminal(args, d, env_extra={"NARVO_PROGRESS": "0"} if "=0" in how else None)[0]
                check(status == 0, f"c {' '.join(opts)} of {name} on a {how}: {status}")
                made.append(read(os.path.join(d, "s.narvo")))
            check(made[0] == made[1] == made[2], f"c {' '.join(opts)} of {name}: the same bytes on a terminal and off it")
    gencsv(os.path.join(d, "s.csv"), 3 << 20, 22)
    made = []
    for on_tty in (True, False):
        args = ["c", "-f", "-p", "0", "s.csv", "s.narvo"]
        status = on_terminal(args, d, env_extra={"NARVO_THREADS": "4"})[0] if on_tty else \
            run(args, d, threads="4").returncode
        check(status == 0, f"threaded c, terminal {on_tty}: {status}")
        made.append(read(os.path.join(d, "s.narvo")))
    check(made[0] == made[1] and len(xz_blocks(made[0], d)) >= 4,
          "threaded c: the same blocks and bytes on a terminal and off it")


def meter_width(d):
    """With a long path every frame fits a terminal of 40 or 80 columns (and
    the new width after SIGWINCH), no frame ends a line, and nothing is left
    on the line at the end; after SIGINT the line is erased too."""
    deep = os.path.join(d, "a-rather-long-directory-name-for-the-meter", "and-another-level-below-it",
                        "and-yet-one-more-level-to-pass-160-characters")
    os.makedirs(deep, exist_ok=True)
    path = os.path.join(deep, "measurements-of-the-whole-year.csv")
    check(len(path) > 160, f"path of {len(path)} characters")
    gencsv(path, 6 << 20, 31)
    cases = [(80, None, False), (40, None, False), (80, 40, False), (80, None, True)]
    for cols, resize_to, interrupt in cases:
        what = f"{cols} columns" + (f", then {resize_to}" if resize_to else "") + (", SIGINT" if interrupt else "")
        out = os.path.join(d, "w.narvo")
        if os.path.exists(out):
            os.remove(out)
        timing = {}
        status, _, seen, frames = on_terminal(["c", "-p", "6", path, out], d, cols, resize_to=resize_to,
                                              interrupt=interrupt, timing=timing)
        # On a loaded machine the first frame may come late, close to the end
        # of the run: a signal that finds the work already done (within a
        # moment of the end) cannot show anything, and is not a failure.
        racing_end = timing["after"] < 0.5
        interrupted = interrupt and not (status == 0 and racing_end)
        check(status == (-signal.SIGINT if interrupted else 0), f"c with a long path, {what}: {status}")
        check(len(frames) >= 1, f"{what}: frames drawn")
        check(all(len(f.decode()) <= w - 1 for f, w in frames),
              f"{what}: frames wider than the terminal: {[len(f) for f, w in frames if len(f) >= w][:5]}")
        check(all(FRAME.match(f) for f, _ in frames), f"{what}: frame shapes {frames[:2]}")
        check(b"\n" not in seen, f"{what}: a line feed on the terminal")
        check(seen.endswith(b"\r\x1b[K"), f"{what}: the line erased at the end: {seen[-60:]!r}")
        if interrupted:
            check(not os.path.exists(out), f"{what}: no output left")
        if resize_to and timing["after"] > 1.0:
            # A redraw comes at least every second while the run goes on.
            check(any(w == resize_to for _, w in frames), f"{what}: frames after the resize")


def interrupts(d):
    """SIGINT, SIGTERM or SIGHUP at many moments of a command that writes a
    large output: afterwards the output is absent or complete, never a part;
    an output that existed before (-f) is left in place."""
    csv = gencsv(os.path.join(d, "i.csv"), 48 << 20, 3)
    r = run(["raw-enc", "i.csv", "i.colt"], d)
    check(r.returncode == 0, "raw-enc for the interrupt test")
    colt = read(os.path.join(d, "i.colt"))
    jobs = [(["raw-dec", "i.colt", "out"], csv), (["raw-enc", "i.csv", "out"], colt)]
    sigs = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
    outcomes = {"absent": 0, "complete": 0}
    for args, full in jobs:
        t0 = time.monotonic()
        run(args, d)
        span = time.monotonic() - t0
        os.remove(os.path.join(d, "out"))
        for k in range(15):
            p = subprocess.Popen([NARVO] + args, cwd=d, env=BASE_ENV, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(span * (k + 1) / 16)
            sig = sigs[k % 3]
            p.send_signal(sig)
            p.wait()
            path = os.path.join(d, "out")
            if os.path.exists(path):
                got = read(path)
                check(got == full, f"{args[0]} interrupted by {sig.name} left {len(got)} of {len(full)} bytes")
                check(p.returncode in (0, -sig), f"{args[0]} status {p.returncode}")
                outcomes["complete"] += 1
                os.remove(path)
            else:
                check(p.returncode == -sig, f"{args[0]} interrupted: status {p.returncode}")
                outcomes["absent"] += 1
    check(outcomes["absent"] > 0, f"some interrupts came while writing: {outcomes}")
    # A file replaced with -f existed before: it is not removed.
    write(os.path.join(d, "out"), b"old")
    p = subprocess.Popen([NARVO, "raw-dec", "-f", "i.colt", "out"], cwd=d, env=BASE_ENV, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    p.wait()
    check(os.path.exists(os.path.join(d, "out")), "-f output survives an interrupt")
    os.remove(os.path.join(d, "out"))


def shrinking_input(d):
    """An input cut short while a command reads it (inputs are mapped): a
    clean "cannot read" and no output, or the complete result; never a crash
    by SIGBUS, also where the reading thread is one of d's block decoders."""
    csv = gencsv(os.path.join(d, "s.csv"), 48 << 20, 4)
    run(["raw-enc", "s.csv", "s.colt"], d)
    colt = read(os.path.join(d, "s.colt"))
    r = run(["c", "-f", "-p", "0", "s.csv", "shrink.narvo"], d, threads="4")
    check(r.returncode == 0, f"threaded c of the shrinking table: {r.returncode} {r.stderr!r}")
    container = read(os.path.join(d, "shrink.narvo"))
    check(len(xz_blocks(container, d)) >= 4, "the shrinking container has blocks for the threads")
    seen = set()
    refused_by = set()
    for args, name, data, full, threads in ((["raw-dec", "in", "out"], "in", colt, csv, None),
                                            (["test", "in"], "in", csv, None, None),
                                            (["raw-enc", "in", "out"], "in", csv, colt, None),
                                            (["d", "in", "out"], "in", container, csv, "4")):
        out_path = os.path.join(d, "out")
        env = dict(BASE_ENV)
        if threads is not None:
            env["NARVO_THREADS"] = threads
        write(os.path.join(d, name), data)
        t0 = time.monotonic()
        run(args, d, threads=threads)
        span = time.monotonic() - t0
        for k in range(8):
            if os.path.exists(out_path):
                os.remove(out_path)
            write(os.path.join(d, name), data)
            p = subprocess.Popen([NARVO] + args, cwd=d, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(span * (k + 1) / 10)
            os.truncate(os.path.join(d, name), len(data) // 3)
            out, err = p.communicate()
            present = os.path.exists(out_path)
            if p.returncode == 1 and err == b"narvo: cannot read in\n":
                check(not present, f"{args[0]} left an output after a cut input")
                seen.add("refused")
                refused_by.add(args[0])
            else:
                ok = p.returncode in (0, 1) and p.returncode >= 0
                if full is not None and p.returncode == 0:
                    ok = ok and present and read(os.path.join(d, "out")) == full
                check(ok, f"{args[0]} with a cut input: status {p.returncode}, {err[:80]!r}, output present {present}"
                      f" ({os.path.getsize(out_path) if present else 0} bytes of {len(full) if full else 0})")
                seen.add("finished")
        if os.path.exists(out_path):
            os.remove(out_path)
    check("refused" in seen, f"some cuts came while reading: {seen}")
    print(f"     shrinking input refused by: {sorted(refused_by)}")


def changing_input(d):
    """An input rewritten in place while a command reads it twice (the split,
    then the copy), on one thread and on four: the result of one of its
    states, or the refusal "input changed while it was read" with no output
    left; never a crash. The byte
    changes as fast as the writer can write it, so that it also changes
    within a pass (between the classifying of a chunk and the rest of the
    pass's work on it) in a good share of the runs."""
    csv = gencsv(os.path.join(d, "v.csv"), 24 << 20, 5)
    at = csv.index(b",", len(csv) // 2)
    other = csv[:at] + b"x" + csv[at + 1:] # one field fewer in that row
    want = set() # the COLT1 texts of the two states
    for data in (csv, other):
        write(os.path.join(d, "v.csv"), data)
        run(["raw-enc", "-f", "v.csv", "v.colt"], d)
        want.add(read(os.path.join(d, "v.colt")))
    write(os.path.join(d, "v.csv"), csv)
    seen = set()
    stop = threading.Event()

    def flip():
        fd = os.open(os.path.join(d, "v.csv"), os.O_WRONLY)
        k = 0
        while not stop.is_set():
            os.pwrite(fd, b"x" if k % 2 == 0 else b",", at)
            k += 1
        os.pwrite(fd, b",", at)
        os.close(fd)

    refusal = b"narvo: v.csv: input changed while it was read\n"
    for args in (["raw-enc", "v.csv", "out"], ["c", "-p", "0", "v.csv", "out"]):
        for k in range(8):
            writer = threading.Thread(target=flip)
            writer.start()
            r = run(args, d, threads=None if k % 2 == 0 else "4")
            stop.set()
            writer.join()
            stop.clear()
            out_path = os.path.join(d, "out")
            present = os.path.exists(out_path)
            if r.returncode == 1:
                check(r.stderr == refusal and not present,
                      f"{args[0]} on a changing input: {r.stderr!r}, output present {present}")
                seen.add("refused")
                continue
            check(r.returncode == 0 and r.stderr == b"" and present, f"{args[0]} on a changing input: {r.returncode}")
            got = read(out_path)
            if args[0] == "c":
                run(["d", "-f", "out", "back"], d)
                got = read(os.path.join(d, "back"))
                ok = got in (csv, other)
            else:
                ok = got in want
            check(ok, f"{args[0]} on a changing input gave neither state's result")
            seen.add("finished")
            os.remove(out_path)
    print(f"     changing input: {sorted(seen)}")


def disk_full(d):
    """A file size limit reached part way through a large output: "cannot
    write", exit 1, no file left; for every command that writes, with and
    without threads."""
    csv = gencsv(os.path.join(d, "f.csv"), 3 << 20, 7)
    run(["c", "-p", "0", "f.csv", "f.narvo"], d)
    run(["raw-enc", "f.csv", "f.colt"], d)
    container_len = os.path.getsize(os.path.join(d, "f.narvo"))
    jobs = [(["c", "-p", "0", "f.csv", "out"], container_len), (["d", "f.narvo", "out"], len(csv)),
            (["raw-enc", "f.csv", "out"], len(csv)), (["raw-dec", "f.colt", "out"], len(csv))]
    for args, size in jobs:
        for limit in (0, 4096, size // 3, size - 1):
            for threads in (None, "4"):
                def cap(limit=limit):
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                r = run(args, d, threads=threads, preexec_fn=cap)
                present = os.path.exists(os.path.join(d, "out"))
                check((r.returncode, r.stderr, present) == (1, b"narvo: cannot write out\n", False),
                      f"{args[0]} with a {limit}-byte limit, threads {threads}: {r.returncode} {r.stderr!r} {present}")
                if present:
                    os.remove(os.path.join(d, "out"))


def full_tmpfs(d):
    """A small file system that fills up part way through the output: "cannot
    write", exit 1, no file left, with and without threads. Needs the right
    to mount one; skipped (and said so) where that is refused."""
    mnt = os.path.join(d, "small")
    os.mkdir(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        skip("full tmpfs", "cannot mount a tmpfs here", by_kernel=True)
        os.rmdir(mnt)
        return
    try:
        csv = gencsv(os.path.join(d, "t.csv"), 3 << 20, 13)
        run(["c", "-p", "0", "t.csv", "t.narvo"], d)
        run(["raw-enc", "t.csv", "t.colt"], d)
        out = os.path.join(mnt, "out")
        big = csv + csv  # compresses to more than the 1 MiB of room too
        write(os.path.join(d, "big.csv"), big)
        jobs = [["c", "-p", "0", "big.csv", out], ["d", "t.narvo", out], ["raw-enc", "t.csv", out],
                ["raw-dec", "t.colt", out]]
        for args in jobs:
            for threads in (None, "4"):
                r = run(args, d, threads=threads)
                check((r.returncode, r.stderr, os.path.exists(out)) == (1, b"narvo: cannot write %s\n" % out.encode(),
                                                                        False),
                      f"{args[0]} on a full tmpfs, threads {threads}: {r.returncode} {r.stderr!r}")
                if os.path.exists(out):
                    os.remove(out)
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)


def main():
    return run_cases((multi_block, any_thread_count, same_bytes_on_any_machine, members_any_machine,
                      members_in_small_memory, transpose_any_thread_count,
                      hostile_blocks, hostile_index, out_of_memory, meter, same_bytes_on_terminal, meter_width,
                      interrupts, caught_signals, shrinking_input, changing_input, disk_full, full_tmpfs), "system",
                     "narvo-sys-", only=sys.argv[5:])

if __name__ == "__main__":
    sys.exit(main())
