#!/usr/bin/python3
"""How much of the disk a database file takes, and what makes it take more.

A collection of --count documents is loaded in one durable put_many and the file closed;
each measurement then starts from a copy of that file, in a directory under --dir:

1. A scan left alive: --puts single durable puts (each replacing a document) while an
   iterator, read one step, keeps its snapshot; then as many once it is dropped. A
   commit cannot reuse the pages it frees while a live snapshot can still see them, so
   it takes fresh ones. The file grows by doubling, so its size says what a put takes
   only between two growths: the figure is the room the last growth added over the puts
   that filled it.
2. durable=False: every document replaced once, one put each, in a session opened with
   durable=False and in one opened with durable=True; the file size before close() and
   after it.
3. Growth: every size the file takes while a fresh file is loaded with single puts
   (durable=False), its size once every document is deleted again (still open), and
   after close(), which gives back the free pages at the file's end.

File sizes are os.stat's st_size.

Usage: bench/module/disk_space.py [--dir DIR] [--build-dir DIR] [--count N] [--puts N]
"""

import argparse
import os
import shutil
import tempfile

from built_tarvex import add_build_dir_option, import_tarvex

KIB = 1024
PAD = 800


def document(n, round_=0):
    return {"n": n, "round": round_, "pad": bytes([n % 251]) * PAD}


def bson_size(doc):
    """The BSON size of a document of ints (int32) and bytes, as the codec writes it."""
    size = 4 + 1
    for name, value in doc.items():
        size += 1 + len(name.encode()) + 1
        size += 4 if isinstance(value, int) else 4 + 1 + len(value)
    return size


def data_bytes(count):
    """The bytes of `count` keys (an int key is 9 bytes: a tag and 8 of value) and documents."""
    return count * (9 + bson_size(document(0)))


def file_size(path):
    return os.stat(path).st_size


def kib(size):
    return f"{size / KIB:,.0f} KiB"


def loaded_copy(loaded, directory, name):
    path = os.path.join(directory, name)
    shutil.copyfile(loaded, path)
    return path


def scan_alive(tarvex, path, puts):
    db = tarvex.open(path)
    coll = db.collection("c")
    before = file_size(path)
    growths = [(0, before)]
    scan = coll.iter_(tarvex.KEYS, False)
    next(scan)
    for n in range(puts):
        coll.put(n, document(n, 1))
        if file_size(path) != growths[-1][1]:
            growths.append((n + 1, file_size(path)))
    pinned = file_size(path)
    del scan
    for n in range(puts):
        coll.put(n, document(n, 2))
    dropped = file_size(path)
    db.close()
    return before, growths, pinned, dropped


def replace_all(tarvex, path, count, durable):
    db = tarvex.open(path, durable=durable)
    coll = db.collection("c")
    for n in range(count):
        coll.put(n, document(n, 1))
    size = file_size(path)
    db.close()
    return size, file_size(path)


def growth_and_shrink(tarvex, path, count):
    db = tarvex.open(path, durable=False)
    coll = db.collection("c")
    sizes = [file_size(path)]
    for n in range(count):
        coll.put(n, document(n))
        if file_size(path) != sizes[-1]:
            sizes.append(file_size(path))
    for n in range(count):
        coll.delete(n)
    emptied = file_size(path)
    db.close()
    return sizes, emptied, file_size(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None, help="where the files go (a fresh directory in /tmp by default)")
    add_build_dir_option(parser)
    parser.add_argument("--count", type=int, default=5000, help="documents loaded (default 5,000)")
    parser.add_argument("--puts", type=int, default=3000, help="single puts of the first measurement (default 3,000)")
    args = parser.parse_args()
    tarvex = import_tarvex(args.build_dir, "disk_space.py")
    directory = tempfile.mkdtemp(prefix="tarvex-disk-", dir=args.dir)
    try:
        loaded = os.path.join(directory, "loaded.db")
        db = tarvex.open(loaded)
        db.collection("c").put_many([(n, document(n)) for n in range(args.count)])
        db.close()
        print(f"{args.count:,} documents of {bson_size(document(0))} bytes as BSON under int keys, "
              f"{kib(data_bytes(args.count))} of keys and documents, loaded in one put_many: "
              f"file {kib(file_size(loaded))}")

        before, growths, pinned, dropped = scan_alive(tarvex, loaded_copy(loaded, directory, "scan.db"), args.puts)
        print(f"\n1. {args.puts:,} single durable puts with a scan alive, then {args.puts:,} once it is dropped")
        print("   with the scan alive: " + " -> ".join(f"{kib(size)} (put {n:,})" for n, size in growths))
        # The room a growth added, over the puts until the next growth used it up.
        for (_, earlier), (grown_at, grown), (next_at, _) in zip(growths, growths[1:], growths[2:]):
            print(f"   the {kib(grown - earlier)} added at put {grown_at:,} lasted {next_at - grown_at:,} puts: "
                  f"{(grown - earlier) / (next_at - grown_at) / KIB:.1f} KiB per put")
        print(f"   once it is dropped: {kib(pinned)} -> {kib(dropped)}")

        print("\n2. every document replaced once, one put each")
        for durable in (False, True):
            open_size, closed_size = replace_all(
                tarvex, loaded_copy(loaded, directory, f"replace-{durable}.db"), args.count, durable)
            print(f"   durable={durable}: {kib(file_size(loaded))} -> {kib(open_size)} before close() "
                  f"({open_size / file_size(loaded):.1f} times the loaded file), {kib(closed_size)} after it")

        loading, emptied, closed = growth_and_shrink(tarvex, os.path.join(directory, "growth.db"), args.count)
        print(f"\n3. {args.count:,} single puts into a new file (durable=False), then every document deleted")
        print("   sizes while loading: " + " -> ".join(kib(size) for size in loading))
        print(f"   after deleting them all: {kib(emptied)}; after close(): {kib(closed)}")
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
