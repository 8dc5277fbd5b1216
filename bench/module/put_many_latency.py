#!/usr/bin/python3
"""How long a thread doing point reads in a loop waits while another thread's put_many
loads many documents in one call.

The reader calls `get` on a collection loaded beforehand, over and over; its wait is the
time from the end of one `get` to the end of the next, which is the call itself plus any
time it spent waiting for the interpreter lock. The figures count the waits that overlap
the put_many, which writes fresh keys into a collection of its own. Each of the four
stores (a file under --dir or memory; durable or not) is measured --runs times in a fresh
database; the table gives the median of the runs and, beside it, the lowest and highest.

Usage: bench/module/put_many_latency.py [--count N] [--runs N] [--dir DIR] [--build-dir DIR]
"""

import argparse
import gc
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time

from built_tarvex import add_build_dir_option, import_tarvex

READ_KEYS = 1000


def make_documents(count):
    """`count` documents of eight fields, about 150 bytes each as BSON."""
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    return [
        {
            "id": n,
            "name": f"user-{n:08d}",
            "email": f"{words[n % 8]}{n}@ex.org",
            "score": n * 0.25,
            "active": n % 3 == 0,
            "tags": [words[n % 5], words[n % 7]],
            "home": {"city": words[n % 6].title(), "zip": 10000 + n % 90000},
            "token": n.to_bytes(8, "little"),
        }
        for n in range(count)
    ]


def percentile(figures, fraction):
    ordered = sorted(figures)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def measure(tarvex, path, durable, pairs):
    """One put_many of `pairs` beside a reading thread: (put_many ms, gets during it, max wait ms, p99 ms)."""
    db = tarvex.open(path, durable=durable)
    read = db.collection("read")
    read.put_many([(n, {"n": n}) for n in range(READ_KEYS)])
    written = db.collection("written")
    window = {}
    ends = []
    stop = threading.Event()
    reading = threading.Event()

    def reader():
        n = 0
        while not stop.is_set():
            read.get(n % READ_KEYS)
            ends.append(time.perf_counter_ns())
            n += 1
            if n == 100:
                reading.set()

    thread = threading.Thread(target=reader)
    gc.collect()
    gc.disable()
    try:
        thread.start()
        reading.wait()
        window["start"] = time.perf_counter_ns()
        written.put_many(pairs)
        window["end"] = time.perf_counter_ns()
        # A few more reads, so that the wait which spans the end of the call is counted.
        time.sleep(0.01)
        stop.set()
        thread.join()
    finally:
        gc.enable()
    stored = written.len()
    db.close()
    if stored != len(pairs):
        sys.exit(f"put_many_latency.py: {stored} documents stored of {len(pairs)}")
    start, end = window["start"], window["end"]
    waits = [(later - earlier) / 1e6 for earlier, later in zip(ends, ends[1:]) if later > start and earlier < end]
    return (end - start) / 1e6, len(waits), max(waits), percentile(waits, 0.99)


def main():
    parser = argparse.ArgumentParser(description="the waits of a reading thread during a long put_many")
    parser.add_argument("--count", type=int, default=300_000, help="documents of the put_many (default 300,000)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each store (default 3)")
    parser.add_argument("--dir", default="/tmp", help="where the file databases live (default /tmp)")
    add_build_dir_option(parser)
    args = parser.parse_args()
    tarvex = import_tarvex(args.build_dir, "put_many_latency.py")
    docs = make_documents(args.count)
    pairs = [(n + READ_KEYS, doc) for n, doc in enumerate(docs)]
    # Out of the collector's sight: a collection on the reader's thread does not walk them.
    gc.collect()
    gc.freeze()
    root = pathlib.Path(tempfile.mkdtemp(prefix="tarvex-put-many-latency-", dir=args.dir))
    stores = [("file", True), ("file", False), ("memory", True), ("memory", False)]
    figures = {store: [] for store in stores}
    try:
        for run in range(args.runs):
            for where, durable in stores:
                path = None
                if where == "file":
                    path = str(root / f"run{run}-{durable}.db")
                figures[(where, durable)].append(measure(tarvex, path, durable, pairs))
                if path is not None:
                    os.unlink(path)
                print(f"  run {run + 1}/{args.runs}: {where}, durable={durable} done", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"put_many of {args.count:,} documents beside a thread calling get in a loop; "
          f"median [lowest, highest] of {args.runs} runs; tarvex from {tarvex._tarvex.__file__}")
    columns = [("put_many ms", "{:.1f}"), ("gets during it", "{:.0f}"), ("max wait ms", "{:.2f}"),
               ("p99 wait ms", "{:.3f}")]
    rows = []
    for (where, durable), runs in figures.items():
        cells = []
        for column, (_, form) in enumerate(columns):
            values = [run[column] for run in runs]
            cells.append(f"{form.format(statistics.median(values))} "
                         f"[{form.format(min(values))}, {form.format(max(values))}]")
        rows.append((f"{where}, durable={durable}", cells))
    widths = [max(len(title), *(len(cells[i]) for _, cells in rows)) for i, (title, _) in enumerate(columns)]
    header = f"{'store':<21} | " + " | ".join(f"{title:>{width}}" for (title, _), width in zip(columns, widths))
    print(header)
    print("-" * len(header))
    for store, cells in rows:
        print(f"{store:<21} | " + " | ".join(f"{cell:>{width}}" for cell, width in zip(cells, widths)))
    print(f"Load at the end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
