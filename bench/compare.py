#!/usr/bin/python3
"""tarvex beside LMDB, SQLite and LevelDB, as a Python program sees them.

Every peer stores pymongo's BSON (its C codec) of the very document objects that tarvex
is given, under the same order-preserving 8-byte keys (big-endian unsigned, so bytewise
order is numeric order; tarvex gets the same numbers as int keys). The peers' times
include encoding and decoding with that codec, as tarvex's include its own codecs: each
store pays what its users pay to get a dict in and out.

Durability classes, named on every row:
  synced:     tarvex durable=True, SQLite WAL + synchronous=FULL, LMDB default flags,
              LevelDB sync=True.
  consistent: tarvex durable=False, SQLite WAL + synchronous=NORMAL, LMDB sync=False
              (no WRITEMAP, so a crash keeps the file whole), LevelDB without sync.
No peer runs in a weaker class than tarvex on its row.

Each write test starts in a fresh directory; the order of the stores rotates between
repetitions; the garbage collector is off in timed loops; a row is the median of 3 runs
(1 for the bulk loads). Every read is checked (counts, order, documents) after its timing.

Usage: bench/compare.py [--quick] [--json FILE] [--dir DIR] [--runs N] [--only GROUPS]
"""

import argparse
import datetime
import gc
import json
import os
import pathlib
import platform
import random
import shutil
import signal
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import bson
import lmdb
import plyvel
from bson.codec_options import CodecOptions

ROOT = pathlib.Path(__file__).resolve().parents[1]


def import_tarvex():
    """The installed package when there is one, else the extension of a build dir."""
    try:
        import tarvex

        return tarvex, getattr(tarvex, "__file__", "tarvex")
    except ImportError:
        pass
    build_dir = pathlib.Path(os.environ.get("TARVEX_BUILD_DIR", ROOT / "build" / "release"))
    if not (build_dir / "tarvex" / "_tarvex.abi3.so").exists():
        sys.exit(f"compare.py: tarvex/_tarvex.abi3.so not found in {build_dir}; build it first (make build)")
    sys.path.insert(0, str(build_dir))
    import tarvex

    return tarvex, tarvex._tarvex.__file__


tarvex, TARVEX_FROM = import_tarvex()

UTC = datetime.timezone.utc
# Aware UTC datetimes back from pymongo's decoder, as tarvex gives them.
BSON_OPTIONS = CodecOptions(tz_aware=True, tzinfo=UTC)
LMDB_MAP_SIZE = 8 << 30
MIB = 1 << 20
STORES = ["tarvex", "LMDB", "SQLite", "LevelDB"]
PEERS = STORES[1:]
SYNCED = "synced"
CONSISTENT = "consistent"
# The class of the stores that keep their bytes in memory: tarvex opened without a path, and
# LMDB in a directory of /dev/shm (tmpfs, whose syncs write nothing). SQLite and LevelDB have
# no counterpart with the same transactions and snapshots, and stay out of these rows.
IN_MEMORY = "in memory"
MEMORY_DIR = pathlib.Path("/dev/shm")
# The keys of the crash test's puts start here, above every loaded key.
CRASH_KEYS_FROM = 1 << 40


def peer_key(n):
    return struct.pack(">Q", n)


def key_of_peer(raw):
    return struct.unpack(">Q", raw)[0]


def encode(doc):
    return bson.encode(doc)


def decode(raw):
    return bson.decode(raw, codec_options=BSON_OPTIONS)


def make_documents(count, seed):
    """`count` documents of ten fields of mixed types, about 200 bytes each as BSON."""
    rng = random.Random(seed)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]
    epoch = datetime.datetime(2020, 1, 1, tzinfo=UTC)
    docs = []
    for n in range(count):
        docs.append(
            {
                "id": n,
                "name": f"user-{n:08d}",
                "email": f"{rng.choice(words)}{n}@ex.org",
                "score": rng.random() * 1000.0,
                "active": rng.random() < 0.5,
                "visits": rng.randrange(1 << 40),
                # Whole milliseconds, which BSON keeps exactly.
                "created": epoch + datetime.timedelta(milliseconds=rng.randrange(10**11)),
                "tags": [rng.choice(words) for _ in range(2)],
                "home": {"city": rng.choice(words).title(), "zip": rng.randrange(10000, 99999)},
                "token": rng.randbytes(8),
            }
        )
    return docs


# --- The stores. Each wraps one library behind the same calls: put_many (one commit),
# put and delete (one commit each), get and contains (a snapshot each), scans and ranges
# giving (key, document) pairs, and close.


class TarvexStore:
    name = "tarvex"

    def __init__(self, directory, durability):
        self.db = tarvex.open(str(directory / "tarvex.db"), durable=durability == SYNCED)
        self.coll = self.db.collection("bench")

    def put_many(self, pairs):
        self.coll.put_many(pairs)

    def put(self, n, doc):
        self.coll.put(n, doc)

    def delete(self, n):
        self.coll.delete(n)

    def get(self, n):
        return self.coll.get(n)

    def contains(self, n):
        return self.coll.contains(n)

    def count(self):
        return self.coll.len()

    def scan(self, reverse):
        return self.coll.iter_(2, reverse)

    def range(self, start, stop):
        return self.coll.range_(start, stop, 2)

    def close(self):
        self.db.close()


class LmdbStore:
    name = "LMDB"

    def __init__(self, directory, durability):
        # The map size is only an upper bound on the file; LMDB's default is too small for
        # the load.
        self.env = lmdb.open(str(directory / "lmdb"), map_size=LMDB_MAP_SIZE, sync=durability == SYNCED)

    def put_many(self, pairs):
        with self.env.begin(write=True) as txn:
            for n, doc in pairs:
                txn.put(peer_key(n), encode(doc))

    def put(self, n, doc):
        with self.env.begin(write=True) as txn:
            txn.put(peer_key(n), encode(doc))

    def delete(self, n):
        with self.env.begin(write=True) as txn:
            if not txn.delete(peer_key(n)):
                raise KeyError(n)

    def get(self, n):
        with self.env.begin() as txn:
            raw = txn.get(peer_key(n))
        if raw is None:
            raise KeyError(n)
        return decode(raw)

    def contains(self, n):
        with self.env.begin() as txn:
            return txn.get(peer_key(n)) is not None

    def count(self):
        return self.env.stat()["entries"]

    def scan(self, reverse):
        with self.env.begin() as txn:
            cursor = txn.cursor()
            items = cursor.iterprev() if reverse else cursor.iternext()
            for raw_key, raw in items:
                yield key_of_peer(raw_key), decode(raw)

    def range(self, start, stop):
        stop_key = peer_key(stop)
        with self.env.begin() as txn:
            cursor = txn.cursor()
            if not cursor.set_range(peer_key(start)):
                return
            for raw_key, raw in cursor:
                if raw_key >= stop_key:
                    return
                yield key_of_peer(raw_key), decode(raw)

    def close(self):
        self.env.close()


class SqliteStore:
    name = "SQLite"

    def __init__(self, directory, durability):
        # Autocommit mode: every statement outside BEGIN/COMMIT is its own transaction.
        self.db = sqlite3.connect(str(directory / "sqlite.db"), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=" + ("FULL" if durability == SYNCED else "NORMAL"))
        self.db.execute("CREATE TABLE IF NOT EXISTS t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")

    def put_many(self, pairs):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)",
                            ((peer_key(n), encode(doc)) for n, doc in pairs))
        self.db.execute("COMMIT")

    def put(self, n, doc):
        self.db.execute("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", (peer_key(n), encode(doc)))

    def delete(self, n):
        if self.db.execute("DELETE FROM t WHERE k = ?", (peer_key(n),)).rowcount != 1:
            raise KeyError(n)

    def get(self, n):
        row = self.db.execute("SELECT v FROM t WHERE k = ?", (peer_key(n),)).fetchone()
        if row is None:
            raise KeyError(n)
        return decode(row[0])

    def contains(self, n):
        return self.db.execute("SELECT 1 FROM t WHERE k = ?", (peer_key(n),)).fetchone() is not None

    def count(self):
        return self.db.execute("SELECT count(*) FROM t").fetchone()[0]

    def scan(self, reverse):
        order = "DESC" if reverse else "ASC"
        for raw_key, raw in self.db.execute(f"SELECT k, v FROM t ORDER BY k {order}"):
            yield key_of_peer(raw_key), decode(raw)

    def range(self, start, stop):
        rows = self.db.execute("SELECT k, v FROM t WHERE k >= ? AND k < ? ORDER BY k",
                               (peer_key(start), peer_key(stop)))
        for raw_key, raw in rows:
            yield key_of_peer(raw_key), decode(raw)

    def close(self):
        self.db.close()


class LevelDbStore:
    name = "LevelDB"

    def __init__(self, directory, durability):
        self.db = plyvel.DB(str(directory / "leveldb"), create_if_missing=True, compression=None)
        self.sync = durability == SYNCED

    def put_many(self, pairs):
        with self.db.write_batch(sync=self.sync) as batch:
            for n, doc in pairs:
                batch.put(peer_key(n), encode(doc))

    def put(self, n, doc):
        self.db.put(peer_key(n), encode(doc), sync=self.sync)

    def delete(self, n):
        # LevelDB's delete does not say whether the key was there; checked afterwards.
        self.db.delete(peer_key(n), sync=self.sync)

    def get(self, n):
        raw = self.db.get(peer_key(n))
        if raw is None:
            raise KeyError(n)
        return decode(raw)

    def contains(self, n):
        return self.db.get(peer_key(n)) is not None

    def count(self):
        return sum(1 for _ in self.db.iterator(include_value=False))

    def scan(self, reverse):
        for raw_key, raw in self.db.iterator(reverse=reverse):
            yield key_of_peer(raw_key), decode(raw)

    def range(self, start, stop):
        for raw_key, raw in self.db.iterator(start=peer_key(start), stop=peer_key(stop)):
            yield key_of_peer(raw_key), decode(raw)

    def close(self):
        self.db.close()


STORE_CLASSES = {cls.name: cls for cls in (TarvexStore, LmdbStore, SqliteStore, LevelDbStore)}


class TarvexMemoryStore(TarvexStore):
    """tarvex on its in-memory backend: `open(None)`, commits as a synced store makes them."""

    def __init__(self):
        self.db = tarvex.open(None)
        self.coll = self.db.collection("bench")


def open_memory_store(name, directory):
    """The in-memory counterpart of store `name` (LMDB's lives in `directory`, on tmpfs), or None."""
    if name == "tarvex":
        return TarvexMemoryStore()
    if name == "LMDB":
        return LmdbStore(directory, SYNCED)
    return None


def open_store(name, directory, durability):
    return STORE_CLASSES[name](directory, durability)


def directory_bytes(directory):
    return sum(path.stat().st_size for path in directory.rglob("*") if path.is_file())


# --- Timing and checks.


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


class Timed:
    """A timed block with the garbage collector off; `ns` holds the time afterwards."""

    def __enter__(self):
        gc.collect()
        gc.disable()
        self.start = time.perf_counter_ns()
        return self

    def __exit__(self, *exc):
        self.ns = time.perf_counter_ns() - self.start
        gc.enable()
        return False


def check_pairs(got, expected_keys, docs, what):
    """`got` is a list of (key, document) pairs that must hold `expected_keys` in order."""
    check(len(got) == len(expected_keys), f"{what}: {len(got)} entries, expected {len(expected_keys)}")
    for (key, doc), want in zip(got, expected_keys):
        check(key == want, f"{what}: key {key!r} where {want!r} belongs")
        check(doc == docs[want], f"{what}: the document of key {want} differs")


def flush_floor_us(directory, count):
    """Microseconds of one 4 KiB pwrite plus fdatasync in `directory`, median of `count`."""
    path = directory / "floor"
    block = os.urandom(4096)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        figures = []
        for _ in range(count):
            start = time.perf_counter_ns()
            os.pwrite(fd, block, 0)
            os.fdatasync(fd)
            figures.append((time.perf_counter_ns() - start) / 1000)
    finally:
        os.close(fd)
        path.unlink()
    return statistics.median(figures)


def write_floor_ms(directory, data, count=3):
    """Milliseconds of one pwrite of `data` into a new file in `directory`, then fdatasync, median of
    `count`: what getting those bytes to the disk costs whatever stores them."""
    path = directory / "floor"
    figures = []
    for _ in range(count):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            start = time.perf_counter_ns()
            written = os.pwrite(fd, data, 0)
            os.fdatasync(fd)
            figures.append((time.perf_counter_ns() - start) / 1e6)
        finally:
            os.close(fd)
            path.unlink()
        check(written == len(data), f"the flush floor wrote {written} of {len(data)} bytes")
    return statistics.median(figures)


def percentile(figures, fraction):
    ordered = sorted(figures)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def load_then_close(name, directory, durability, docs, keys):
    store = open_store(name, directory, durability)
    store.put_many([(n, docs[n]) for n in keys])
    store.close()


# --- The benchmark.


class Bench:
    def __init__(self, args):
        self.quick = args.quick
        self.n = 20_000 if args.quick else 200_000
        self.runs = args.runs or (1 if args.quick else 3)
        self.only = set(args.only.split(",")) if args.only else None
        self.single_puts = 200 if args.quick else 2_000
        self.consistent_puts = 2_000 if args.quick else 20_000
        self.batches = 10 if args.quick else 100
        self.batch = 1_000
        self.lookups = 2_000 if args.quick else 20_000
        self.ranges = 200 if args.quick else 2_000
        self.range_length = 100
        self.crash_acks = 50 if args.quick else 200
        self.new_processes = 3 if args.quick else 7
        self.big_sizes = [1, 16] if args.quick else [1, 16, 64]
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarvex-compare-", dir=args.dir))
        self.docs = make_documents(self.n, seed=27)
        # The documents live for the whole run: out of the collector's sight, a collection
        # outside the timed loops does not walk them every time.
        gc.freeze()
        rng = random.Random(2027)
        self.random_order = list(range(self.n))
        rng.shuffle(self.random_order)
        self.rng = rng
        # rows[(workload, class, unit)][store] = figures of every run.
        self.rows = {}
        self.row_order = []
        self.reference_rows = set()
        self.started = time.time()

    # Results.

    def record(self, workload, durability, unit, store, figure, compared=True):
        """`compared` false marks a row that measures the machine, not the stores."""
        row = (workload, durability, unit)
        if row not in self.rows:
            self.rows[row] = {}
            self.row_order.append(row)
            if not compared:
                self.reference_rows.add(row)
        self.rows[row].setdefault(store, []).append(figure)

    def fresh(self, label):
        directory = self.root / label
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        return directory

    def rotated(self, run):
        k = run % len(STORES)
        return STORES[k:] + STORES[:k]

    def each_run(self, runs, body):
        """Calls body(store) for every store and run, the order rotated between runs."""
        for run in range(runs):
            for name in self.rotated(run):
                print(f"  run {run + 1}/{runs}: {name}", file=sys.stderr, flush=True)
                body(name)

    def workload(self, title, runs, body):
        print(f"{title} ({time.time() - self.started:.0f} s)", file=sys.stderr, flush=True)
        self.each_run(runs, body)

    # The workloads.

    def bulk_load(self, order_label, keys):
        def body(name):
            directory = self.fresh(f"bulk-{order_label}-{name}")
            store = open_store(name, directory, SYNCED)
            pairs = [(n, self.docs[n]) for n in keys]
            with Timed() as t:
                store.put_many(pairs)
            pairs = None
            self.record(f"bulk load of {self.n:,} in one commit, {order_label} keys", SYNCED, "us/doc", name,
                        t.ns / 1000 / self.n)
            check(store.count() == self.n, f"{name}: {store.count()} entries after the load")
            for n in self.rng.sample(range(self.n), 100):
                check(store.get(n) == self.docs[n], f"{name}: document {n} differs after the load")
            store.close()
            shutil.rmtree(directory)

        self.workload(f"bulk load, {order_label}", 1, body)

    def single_synced_puts(self):
        count = self.single_puts
        workload = f"{count:,} single puts, one commit each"

        def body(name):
            directory = self.fresh(f"single-{name}")
            floor_first = flush_floor_us(directory, 200)
            store = open_store(name, directory, SYNCED)
            figures = []
            for n in self.random_order[:count]:
                doc = self.docs[n]
                gc.disable()
                start = time.perf_counter_ns()
                store.put(n, doc)
                figures.append((time.perf_counter_ns() - start) / 1000)
                gc.enable()
            check(store.count() == count, f"{name}: {store.count()} entries after {count} puts")
            store.close()
            floor_last = flush_floor_us(directory, 200)
            self.record(workload + ", mean", SYNCED, "us/put", name, statistics.fmean(figures))
            self.record(workload + ", p50", SYNCED, "us/put", name, statistics.median(figures))
            self.record(workload + ", p99", SYNCED, "us/put", name, percentile(figures, 0.99))
            self.record("flush floor before them: 4 KiB pwrite + fdatasync, p50", SYNCED, "us", name, floor_first,
                        compared=False)
            self.record("flush floor after them: 4 KiB pwrite + fdatasync, p50", SYNCED, "us", name, floor_last,
                        compared=False)
            shutil.rmtree(directory)

        self.workload("single synced puts", self.runs, body)

    def batched_commits(self):
        keys = self.random_order[: self.batches * self.batch]

        def body(name):
            directory = self.fresh(f"batches-{name}")
            store = open_store(name, directory, SYNCED)
            batches = [[(n, self.docs[n]) for n in keys[i: i + self.batch]] for i in range(0, len(keys), self.batch)]
            with Timed() as t:
                for pairs in batches:
                    store.put_many(pairs)
            self.record(f"{self.batches} commits of {self.batch:,} puts", SYNCED, "us/doc", name,
                        t.ns / 1000 / len(keys))
            check(store.count() == len(keys), f"{name}: {store.count()} entries after the batches")
            store.close()
            shutil.rmtree(directory)

        self.workload("batched commits", self.runs, body)

    def single_consistent_puts(self):
        keys = self.random_order[: self.consistent_puts]

        def body(name):
            directory = self.fresh(f"consistent-{name}")
            store = open_store(name, directory, CONSISTENT)
            docs = self.docs
            with Timed() as t:
                for n in keys:
                    store.put(n, docs[n])
            self.record(f"{len(keys):,} single puts, one commit each", CONSISTENT, "us/put", name,
                        t.ns / 1000 / len(keys))
            check(store.count() == len(keys), f"{name}: {store.count()} entries after the puts")
            store.close()
            shutil.rmtree(directory)

        self.workload("single consistent puts", self.runs, body)

    def deletes_and_sizes(self):
        doomed = self.random_order[: self.n // 2]

        def body(name):
            directory = self.fresh(f"delete-{name}")
            load_then_close(name, directory, CONSISTENT, self.docs, self.random_order)
            self.record(f"file size after loading {self.n:,}", CONSISTENT, "MiB", name,
                        directory_bytes(directory) / MIB)
            store = open_store(name, directory, CONSISTENT)
            with Timed() as t:
                for n in doomed:
                    store.delete(n)
            self.record(f"delete of {len(doomed):,} keys, one commit each", CONSISTENT, "us/delete", name,
                        t.ns / 1000 / len(doomed))
            check(store.count() == self.n - len(doomed), f"{name}: {store.count()} entries after the deletes")
            for n in doomed[:100]:
                check(not store.contains(n), f"{name}: deleted key {n} still there")
            store.close()
            self.record(f"file size after deleting {len(doomed):,}", CONSISTENT, "MiB", name,
                        directory_bytes(directory) / MIB)
            shutil.rmtree(directory)

        self.workload("deletes of half the keys and file sizes", self.runs, body)

    def reads(self):
        present = [self.rng.randrange(self.n) for _ in range(self.lookups)]
        # Half the probes of contains miss: keys above every stored one, interleaved.
        probes = [n if i % 2 == 0 else self.n + n for i, n in enumerate(present)]
        starts = [self.rng.randrange(self.n - self.range_length) for _ in range(self.ranges)]
        docs = self.docs
        ascending = list(range(self.n))
        descending = ascending[::-1]

        def body(name):
            # Reads change nothing, so each store is loaded once and read again in later
            # runs (the reopening test takes its own writes back out).
            directory = self.root / f"reads-{name}"
            if not directory.exists():
                directory.mkdir(parents=True)
                load_then_close(name, directory, SYNCED, docs, self.random_order)
            store = open_store(name, directory, SYNCED)

            got = []
            with Timed() as t:
                for n in present:
                    got.append(store.get(n))
            self.record(f"get, a snapshot each ({len(present):,} random keys)", SYNCED, "us/get", name,
                        t.ns / 1000 / len(present))
            check(all(doc == docs[n] for doc, n in zip(got, present)), f"{name}: get returned a wrong document")

            found = []
            with Timed() as t:
                for n in probes:
                    found.append(store.contains(n))
            self.record("contains, a snapshot each (half absent)", SYNCED, "us/call", name, t.ns / 1000 / len(probes))
            check(found == [n < self.n for n in probes], f"{name}: contains answered wrongly")

            for reverse, expected in ((False, ascending), (True, descending)):
                with Timed() as t:
                    got = list(store.scan(reverse))
                direction = "backward" if reverse else "forward"
                self.record(f"full scan {direction}", SYNCED, "us/doc", name, t.ns / 1000 / self.n)
                check_pairs(got, expected, docs, f"{name}: {direction} scan")
            got = None

            results = []
            with Timed() as t:
                for start in starts:
                    results.append(list(store.range(start, start + self.range_length)))
            self.record(f"{len(starts):,} ranges of {self.range_length}", SYNCED, "us/range", name,
                        t.ns / 1000 / len(starts))
            for start, pairs in zip(starts, results):
                check_pairs(pairs, range(start, start + self.range_length), docs, f"{name}: range from {start}")
            store.close()
            self.reopen(name, directory)

        self.workload("point reads, scans, ranges and reopening", self.runs, body)

    def open_and_first_get(self, name, directory, n):
        with Timed() as t:
            store = open_store(name, directory, SYNCED)
            doc = store.get(n)
        check(doc == self.docs[n], f"{name}: the first get after open returned a wrong document")
        return store, t.ns / 1000

    def reopen(self, name, directory):
        """Open plus first get of the loaded store in `directory`, closed cleanly, then again
        after a child doing synced puts in it was killed; the child's puts are deleted
        afterwards."""
        store, us = self.open_and_first_get(name, directory, self.rng.randrange(self.n))
        self.record("open + first get after a clean close", SYNCED, "us", name, us)
        store.close()
        self.record("open + first get + close in a new process (median)", SYNCED, "us", name,
                    statistics.median(self.in_new_process(name, directory) for _ in range(self.new_processes)))

        acked = self.crash_during_puts(name, directory)
        store, us = self.open_and_first_get(name, directory, self.rng.randrange(self.n))
        self.record("open + first get after kill -9 during synced puts", SYNCED, "us", name, us)
        count = store.count()
        # Every put the child saw return is there; one more may have been under way.
        check(self.n + len(acked) <= count <= self.n + len(acked) + 1,
              f"{name}: {count} entries after the crash, {len(acked)} puts were acknowledged")
        for n in acked:
            check(store.get(n) == self.docs[n - CRASH_KEYS_FROM], f"{name}: acknowledged put {n} lost")
        for n in range(CRASH_KEYS_FROM, CRASH_KEYS_FROM + len(acked) + 1):
            if store.contains(n):
                store.delete(n)
        check(store.count() == self.n, f"{name}: {store.count()} entries after taking the crash test's puts out")
        store.close()

    def in_new_process(self, name, directory):
        """What a short script pays: open, one get and close, timed in a child process of
        its own once its imports are done."""
        n = self.rng.randrange(self.n)
        child = subprocess.run([sys.executable, __file__, "--script-child", name, str(directory), str(n)],
                               capture_output=True, text=True, check=True)
        us, got = child.stdout.split()
        check(int(got) == n, f"{name}: the get in a new process returned document {got}, not {n}")
        return float(us)

    def crash_during_puts(self, name, directory):
        """Runs synced puts in a child process and kills it with SIGKILL mid-stream.
        Returns the keys whose put had returned."""
        child = subprocess.Popen(
            [sys.executable, __file__, "--crash-child", name, str(directory)],
            stdout=subprocess.PIPE, text=True)
        acked = []
        for line in child.stdout:
            acked.append(int(line))
            if len(acked) >= self.crash_acks:
                break
        child.send_signal(signal.SIGKILL)
        # Lines written before the kill are acknowledgements too.
        acked.extend(int(line) for line in child.stdout.read().split())
        child.wait()
        check(child.returncode == -signal.SIGKILL, f"{name}: the crash child ended with {child.returncode}")
        return acked

    def big_values(self):
        # Made once: each is the same bytes for every store and run.
        docs = {size: {"blob": random.Random(size).randbytes(size * MIB - 64)} for size in self.big_sizes}

        def put_and_get(name, store, size, durability):
            doc = docs[size]
            with Timed() as t:
                store.put(1, doc)
            self.record(f"put of one {size} MiB value", durability, "ms", name, t.ns / 1e6)
            with Timed() as t:
                got = store.get(1)
            self.record(f"get of one {size} MiB value", durability, "ms", name, t.ns / 1e6)
            check(got == doc, f"{name} ({durability}): the {size} MiB value came back different")

        def body(name):
            for size in self.big_sizes:
                directory = self.fresh(f"big-{name}")
                floor = write_floor_ms(directory, docs[size]["blob"])
                self.record(f"flush floor of {size} MiB: pwrite + fdatasync", SYNCED, "ms", name, floor,
                            compared=False)
                store = open_store(name, directory, SYNCED)
                put_and_get(name, store, size, SYNCED)
                store.close()
                shutil.rmtree(directory)

                directory = pathlib.Path(tempfile.mkdtemp(prefix=f"tarvex-compare-big-{name}-", dir=MEMORY_DIR))
                try:
                    store = open_memory_store(name, directory)
                    if store is not None:
                        put_and_get(name, store, size, IN_MEMORY)
                        store.close()
                finally:
                    shutil.rmtree(directory)

        self.workload("single values of 1, 16 and 64 MiB, on file and in memory", self.runs, body)

    def big_value_notes(self, rows):
        """tarvex's large values in MB/s in memory, and its file rows over the flush floor of the same bytes."""
        medians = {(row["workload"], row["class"]): row["medians"] for row in rows}
        notes = []
        for size in self.big_sizes:
            floor = medians.get((f"flush floor of {size} MiB: pwrite + fdatasync", SYNCED), {}).get("tarvex")
            for op in ("put", "get"):
                workload = f"{op} of one {size} MiB value"
                memory = medians.get((workload, IN_MEMORY), {}).get("tarvex")
                on_file = medians.get((workload, SYNCED), {}).get("tarvex")
                if memory is None or on_file is None or floor is None:
                    continue
                notes.append(f"  {workload}: in memory {(size * MIB - 64) / 1e3 / memory:,.0f} MB/s; "
                             f"on file {on_file / floor:.2f} x the flush floor of its directory")
        return notes

    def run(self):
        groups = {
            "bulk": lambda: (self.bulk_load("sequential", range(self.n)), self.bulk_load("random", self.random_order)),
            "synced": self.single_synced_puts,
            "batched": self.batched_commits,
            "consistent": self.single_consistent_puts,
            "deletes": self.deletes_and_sizes,
            "reads": self.reads,
            "big": self.big_values,
        }
        unknown = (self.only or set()) - groups.keys()
        if unknown:
            sys.exit(f"compare.py: no workload group {', '.join(sorted(unknown))}; the groups are {', '.join(groups)}")
        try:
            for name, workloads in groups.items():
                if self.only is None or name in self.only:
                    workloads()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
        self.elapsed = time.time() - self.started

    # Output.

    def table(self):
        out = []
        for row in self.row_order:
            workload, durability, unit = row
            runs = self.rows[row]
            medians = {name: statistics.median(figures) for name, figures in runs.items()}
            # Rows without a peer (the in-memory ones of tarvex alone) compare nothing.
            peers = [name for name in PEERS if name in medians]
            best = None if row in self.reference_rows or not peers else min(peers, key=lambda name: medians[name])
            out.append({
                "workload": workload,
                "class": durability,
                "unit": unit,
                "medians": medians,
                "runs": runs,
                "best_peer": best,
                "ratio": medians["tarvex"] / medians[best] if best and medians[best] else None,
            })
        return out

    def machine(self):
        cpu = "?"
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        return {
            "cpu": cpu,
            "cores": os.cpu_count(),
            "kernel": platform.release(),
            "python": sys.version.split()[0],
            "uptime_at_end": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(),
            "directory": str(self.root.parent),
            "tarvex": TARVEX_FROM,
            "lmdb": ".".join(map(str, lmdb.version())),
            "py-lmdb": lmdb.__version__,
            "sqlite": sqlite3.sqlite_version,
            "leveldb": plyvel.__leveldb_version__,
            "plyvel": plyvel.__version__,
            "bson_c_codec": bson.has_c(),
        }

    def print_table(self, rows, machine):
        width = max(len(f"{row['workload']} [{row['class']}]") for row in rows)
        header = f"{'workload [class]':<{width}} | {'unit':>9} | " + " | ".join(f"{s:>9}" for s in STORES)
        header += f" | {'best peer':>9} | {'tarvex/best':>11}"
        print(header)
        print("-" * len(header))
        for row in rows:
            medians = row["medians"]
            cells = " | ".join(f"{medians[s]:>9.2f}" if s in medians else f"{'-':>9}" for s in STORES)
            ratio = f"{row['ratio']:.2f}" if row["ratio"] is not None else "-"
            print(f"{row['workload'] + ' [' + row['class'] + ']':<{width}} | {row['unit']:>9} | {cells} | "
                  f"{row['best_peer'] or '-':>9} | {ratio:>11}")
        size = statistics.fmean(len(encode(doc)) for doc in self.docs[:1000])
        runs = f"{self.runs} runs" if self.runs > 1 else "1 run"
        print(f"""
{self.n:,} documents of ten fields of mixed types ({size:.0f} bytes
as BSON on average), 8-byte keys; medians of {runs} (1 for the bulk loads), the order of the
stores rotated between runs, each write test in a fresh directory under {machine['directory']}
(the read tests load each store once and read it in every run).
tarvex/best is tarvex's figure over the best peer's: below 1 tarvex is faster (or smaller).
The flush floors are measured in each store's directory right before and after its puts.
Every peer stores pymongo's BSON (C codec) of the very dicts tarvex is given, and pays that
codec both ways inside the timing; tarvex pays its own codecs.
  synced:     tarvex durable=True | SQLite WAL, synchronous=FULL | LMDB default flags | LevelDB sync=True
  consistent: tarvex durable=False | SQLite WAL, synchronous=NORMAL | LMDB sync=False | LevelDB sync=False
  in memory:  tarvex open(None) | LMDB default flags in a directory of /dev/shm (tmpfs) | no SQLite or LevelDB row
  Large values: one put (one commit) then one get of a single document holding a bytes value 64 bytes short
  of the size; the flush floor beside them is one pwrite of the value's bytes into a new file in the store's
  directory, then fdatasync (median of 3, right before the store opens).
  Otherwise library defaults: LMDB map_size {LMDB_MAP_SIZE >> 30} GiB (its default is too small), no
  WRITEMAP, NOSYNC only as sync=False in the consistent rows; SQLite autocommit (isolation_level=None),
  a WITHOUT ROWID table of BLOB key and value, explicit BEGIN/COMMIT around a batch; LevelDB
  compression off, no manual compaction. File sizes count every file in the store's directory after close.
  get/contains: a snapshot per call (an LMDB read transaction, an SQLite autocommit SELECT, a
  LevelDB get). The kill -9 rows reopen after SIGKILL of a child doing synced puts and check that
  every acknowledged put is there.
Machine: {machine['cpu']}, {machine['cores']} cores, Linux {machine['kernel']}, Python {machine['python']};
LMDB {machine['lmdb']} (py-lmdb {machine['py-lmdb']}), SQLite {machine['sqlite']},
LevelDB {machine['leveldb']} (plyvel {machine['plyvel']}).
tarvex from {machine['tarvex']}.
Load at the end: {machine['uptime_at_end']}
Whole run: {self.elapsed:.0f} s""")
        notes = self.big_value_notes(rows)
        if notes:
            print("tarvex's large values (medians):")
            print("\n".join(notes))


def crash_child(name, directory):
    """Synced puts of fresh keys until killed; prints each key once its put returned."""
    docs = make_documents(1000, seed=27)
    store = open_store(name, pathlib.Path(directory), SYNCED)
    i = 0
    while True:
        store.put(CRASH_KEYS_FROM + i % 1000, docs[i % 1000])
        print(CRASH_KEYS_FROM + i % 1000, flush=True)
        i += 1


def script_child(name, directory, n):
    """Opens the store, gets document `n` and closes; prints the microseconds and the id."""
    with Timed() as t:
        store = open_store(name, pathlib.Path(directory), SYNCED)
        doc = store.get(int(n))
        store.close()
    print(t.ns / 1000, doc["id"])


def main():
    parser = argparse.ArgumentParser(description="tarvex beside LMDB, SQLite and LevelDB, from Python.")
    parser.add_argument("--quick", action="store_true", help="a tenth of the documents and of most loops (for CI)")
    parser.add_argument("--json", metavar="FILE", help="write the table and the machine to FILE as JSON")
    parser.add_argument("--dir", default="/tmp", help="where the stores live (a real disk; default /tmp)")
    parser.add_argument("--runs", type=int, help="runs per workload (default 3, 1 with --quick)")
    parser.add_argument("--only", metavar="GROUPS",
                        help="comma-separated workload groups to run: bulk, synced, batched, consistent, deletes, "
                             "reads, big (default all)")
    parser.add_argument("--crash-child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--script-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.crash_child:
        crash_child(*args.crash_child)
        return 0
    if args.script_child:
        script_child(*args.script_child)
        return 0
    bench = Bench(args)
    print(f"compare.py: {bench.n:,} documents; load at the start: "
          f"{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}", flush=True)
    try:
        bench.run()
    except CheckFailed as failure:
        print(f"compare.py: check failed: {failure}", file=sys.stderr)
        return 1
    rows = bench.table()
    machine = bench.machine()
    bench.print_table(rows, machine)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"documents": bench.n, "runs": bench.runs, "seconds": bench.elapsed, "machine": machine,
                       "rows": rows}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
