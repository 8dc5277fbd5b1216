#!/usr/bin/python3
"""How long Ctrl-C takes to stop one put_many on the main thread.

Each run opens a fresh database (a file under --dir, durable), starts one put_many of
--count documents on the main thread, and has another thread send SIGINT to the process
--at seconds later. The delay is the time from the os.kill() to the KeyboardInterrupt
reaching the caller's `except`. The table gives, for each moment, the median of --runs
runs with the lowest and highest beside it, whether the call stopped (nothing stored) or
had already begun its commit (all stored, the exception after it), and, for reference,
how long the whole call takes without a signal.

Usage: bench/module/interrupt_latency.py [--count N] [--runs N] [--at S,S,...] [--dir DIR] [--build-dir DIR]
"""

import argparse
import os
import shutil
import signal
import statistics
import tempfile
import threading
import time

from built_tarvex import add_build_dir_option, import_tarvex

from put_many_latency import make_documents


def one_run(tarvex, path, items, at):
    """(delay in seconds or None when no signal was sent, documents stored)."""
    db = tarvex.open(path)
    coll = db.collection("c")
    sent = []

    def interrupt():
        time.sleep(at)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt) if at is not None else None
    if sender:
        sender.start()
    try:
        coll.put_many(items)
        # The exception of a signal that came once the commit had begun follows the call.
        if sender:
            sender.join()
            time.sleep(1)
        caught = None
    except KeyboardInterrupt:
        caught = time.perf_counter()
    if sender:
        sender.join()
    stored = coll.len()
    db.close()
    os.remove(path)
    return (caught - sent[0] if caught is not None and sent else None), stored


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--at", default="0.05,0.3,1.0,2.0")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary directory)")
    add_build_dir_option(parser)
    args = parser.parse_args()
    tarvex = import_tarvex(args.build_dir, "interrupt_latency.py")
    directory = args.dir or tempfile.mkdtemp(prefix="tarvex-interrupt-")
    path = os.path.join(directory, "bench.db")
    items = list(enumerate(make_documents(args.count)))
    try:
        started = time.perf_counter()
        _, stored = one_run(tarvex, path, items, None)
        print(f"put_many of {args.count:,} documents, no signal: {time.perf_counter() - started:.2f} s, {stored:,} stored")
        print(f"{'SIGINT at':>10} {'delay ms (median, low-high)':>30} {'stopped':>8} {'completed':>10}")
        for at in (float(text) for text in args.at.split(",")):
            delays, stopped, completed = [], 0, 0
            for _ in range(args.runs):
                delay, stored = one_run(tarvex, path, items, at)
                if delay is not None:
                    delays.append(delay * 1000)
                stopped += stored == 0
                completed += stored == args.count
            figures = (f"{statistics.median(delays):.1f} ({min(delays):.1f}-{max(delays):.1f})" if delays else "-")
            print(f"{at:>9.2f}s {figures:>30} {stopped:>8} {completed:>10}")
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
