"""A write that runs out of memory raises MemoryError and rolls back; reads, later writes
and a quiet close() follow. Each case runs in a child process under an address-space
limit (RLIMIT_AS) set just before the write, so that the memory its key or document needs
is not there. Out of memory, nothing may end the process: not the encoding of a batch of
small documents, wherever its memory runs out."""

import json

import pytest

import _tarvex
from conftest import BUILD_DIR, PYTHON, SANITIZED, run_within

# What every child starts with: the package importable, a report to print as JSON, an
# address-space limit of what the process maps now plus some headroom (and its lifting),
# and a step that reports what a call returned or raised.
PRELUDE = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import tarvex

report = {}
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

def limit_address_space(headroom):
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, HARD))

def lift_limit():
    resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))

def step(name, call):
    try:
        report[name] = repr(call())
    except BaseException as error:
        report[name] = "raised " + type(error).__name__ + ": " + str(error)
"""

# The child: commits "before" and "zzz", limits its address space to what it maps now plus
# `headroom` MiB, runs the large write, lifts the limit again, then reads, writes
# "after" and closes, and prints what each step did as JSON.
CHILD = PRELUDE + r"""
path, durable, method, large, headroom = sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5], int(sys.argv[6])
MIB = 1 << 20
db = tarvex.open(path, durable=durable)
c = db.collection("c")
c.put("before", {"a": 1})
c.put("zzz", {"z": 26})
if large == "key":
    # 128 MiB encoded, from one text held once; its leaf page is 256 MiB.
    key, doc = tuple(["k" * MIB] * 128), {}
else:
    # 128 MiB of text; its BSON buffer would be 256 MiB.
    key, doc = "doc", {"t": "d" * (128 * MIB)}

limit_address_space(headroom * MIB)
try:
    if method == "put":
        c.put(key, doc)
    else:
        c.put_many([(key, doc)])
    report["raised"] = None
except BaseException as error:
    report["raised"] = type(error).__name__
    report["is_exception"] = isinstance(error, Exception)
    report["text"] = str(error)
lift_limit()
del key, doc

step("get", lambda: c.get("before"))
step("put", lambda: c.put("after", {"b": 2}))
step("close", db.close)
print(json.dumps(report))
"""


def run_child(path, durable, method, large, headroom):
    done = run_within(
        120, [PYTHON, "-c", CHILD, str(BUILD_DIR), path, "1" if durable else "0", method, large, str(headroom)])
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# AddressSanitizer's shadow memory takes terabytes of address space: no limit leaves it room.
@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")
@pytest.mark.parametrize("durable", [True, False], ids=["durable", "deferred"])
@pytest.mark.parametrize(
    "method, large, headroom, text",
    [
        # The engine's leaf page for the key: put, and put_many, whose inserts run
        # without the interpreter lock.
        pytest.param("put", "key", 192, "Out of memory: cannot allocate 268435456 bytes", id="put-key-page"),
        pytest.param("put_many", "key", 192, "Out of memory: cannot allocate 268435456 bytes", id="put_many-key-page"),
        # The leaf fits, but not the copies of the key that the split of its leaf makes
        # for the separator in the parent (in the middle of the headroom that allows it).
        pytest.param("put", "key", 460, "Out of memory", id="put-key-separator"),
        # The document codec's buffer, before any transaction.
        pytest.param(
            "put",
            "document",
            192,
            "BSON error. Kind: Out of memory. Message: cannot allocate 268435456 bytes.",
            id="put-document",
        ),
    ],
)
def test_a_write_out_of_memory_raises_memory_error_and_the_database_goes_on(
    path, durable, method, large, headroom, text
):
    report = run_child(path, durable, method, large, headroom)
    assert report == {
        "raised": "MemoryError",
        "is_exception": True,
        "text": text,
        "get": "{'a': 1}",
        "put": "None",
        "close": "None",
    }
    db = _tarvex.open(path)
    try:
        assert list(db.collection("c").iter_(2, False)) == [
            ("after", {"b": 2}),
            ("before", {"a": 1}),
            ("zzz", {"z": 26}),
        ]
    finally:
        db.close()


# The child: commits "before", makes a batch of small documents (nested ones and arrays
# among their fields), limits its address space to what it maps now plus `headroom` KiB,
# stores the batch in one put_many, lifts the limit, and reports what the call did and
# what the collection holds then and after "after" is written and the database closed.
BATCH_CHILD = PRELUDE + r"""
path, headroom, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
db = tarvex.open(path)
c = db.collection("c")
c.put("before", {"a": 1})
items = [(i, {"n": i, "s": "x" * 20, "sub": {"a": [i, "y"]}}) for i in range(count)]

limit_address_space(headroom * 1024)
try:
    c.put_many(items)
    report["raised"] = None
except MemoryError as error:
    report["raised"] = "MemoryError"
lift_limit()
report["len"] = c.len()
report["ends"] = repr([c.get(k) for k in (0, count - 1)]) if report["raised"] is None else None
c.put("after", {"b": 2})
db.close()
print(json.dumps(report))
"""

BATCH = 50_000


# AddressSanitizer's shadow memory takes terabytes of address space: no limit leaves it room.
@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")
@pytest.mark.parametrize("headroom", [1024, 2048, 4096, 6144, 8192, 12288, 16384, 24576, 32768],
                         ids=lambda kib: f"{kib // 1024}MiB")
def test_a_batch_of_small_documents_out_of_memory_raises_memory_error_wherever_it_runs_out(path, headroom):
    done = run_within(120, [PYTHON, "-c", BATCH_CHILD, str(BUILD_DIR), path, str(headroom), str(BATCH)])
    # A signal (the abort of an allocator that gives up) shows as a negative code.
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    if report["raised"] is None:
        # Stored whole, as one commit.
        last = BATCH - 1
        assert report == {
            "raised": None,
            "len": BATCH + 1,
            "ends": repr([{"n": 0, "s": "x" * 20, "sub": {"a": [0, "y"]}},
                          {"n": last, "s": "x" * 20, "sub": {"a": [last, "y"]}}]),
        }
    else:
        # Nothing of the batch.
        assert report == {"raised": "MemoryError", "len": 1, "ends": None}
    db = _tarvex.open(path)
    try:
        assert db.collection("c").len() == report["len"] + 1
        assert db.collection("c").get("after") == {"b": 2}
    finally:
        db.close()


# The child: writes `count` documents of a KiB with durable=False, one put each, then
# starves the heap: under a limit of what the process maps now it takes every free block
# malloc still holds (their number and sizes vary from one machine to another, and a close
# could be served from them), and then lets the process map `headroom` KiB more. It closes,
# gives the blocks back, lifts the limit, then reads, writes "after" and closes again, and
# reports what each step did.
CLOSE_CHILD = PRELUDE + r"""
import ctypes

path, headroom, count = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
taken = (ctypes.c_void_p * (1 << 20))()
taken_count = 0

def starve_heap(headroom):
    global taken_count
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped, HARD))
    # Largest first, then every small size class, so that no free block of any size is left.
    for size in [1 << s for s in range(20, 10, -1)] + list(range(1024, 0, -16)):
        while taken_count < len(taken):
            block = libc.malloc(size)
            if not block:
                break
            taken[taken_count] = block
            taken_count += 1
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, HARD))

def feed_heap():
    for i in range(taken_count):
        libc.free(taken[i])

db = tarvex.open(path, durable=False)
c = db.collection("c")
for i in range(count):
    c.put(i, {"n": i, "s": "x" * 1000})

starve_heap(headroom * 1024)
try:
    db.close()
    first_close = None
except BaseException as error:
    first_close = type(error).__name__
feed_heap()
lift_limit()
report["first close"] = first_close

step("len", c.len)
step("put", lambda: c.put("after", {"b": 2}))
step("close", db.close)
print(json.dumps(report))
"""

DEFERRED_WRITES = 20_000


# AddressSanitizer's shadow memory takes terabytes of address space: no limit leaves it room.
@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")
@pytest.mark.parametrize("headroom", [0, 32, 64, 100], ids=lambda kib: f"{kib}KiB")
def test_a_close_out_of_memory_raises_memory_error_and_a_later_close_keeps_every_write(path, headroom):
    done = run_within(120, [PYTHON, "-c", CLOSE_CHILD, str(BUILD_DIR), path, str(headroom), str(DEFERRED_WRITES)])
    # A signal (std::terminate's abort) shows as a negative code.
    assert done.returncode == 0, done.stderr
    # The database stayed open: the writes read back, the next one is taken, and the
    # close with memory keeps them all.
    assert json.loads(done.stdout) == {
        "first close": "MemoryError",
        "len": repr(DEFERRED_WRITES),
        "put": "None",
        "close": "None",
    }
    db = _tarvex.open(path)
    try:
        c = db.collection("c")
        assert c.len() == DEFERRED_WRITES + 1
        assert [c.get(k) for k in (0, DEFERRED_WRITES - 1, "after")] == [
            {"n": 0, "s": "x" * 1000},
            {"n": DEFERRED_WRITES - 1, "s": "x" * 1000},
            {"b": 2},
        ]
    finally:
        db.close()


# The child: limits its address space to what it maps now plus 128 MiB before it opens a
# database in memory, whose store then has room to grow only as far as the limit allows
# (opened without it, the store maps a gigabyte of address space at once). It commits
# "before" and "zzz", then writes a 32 MiB document: its encoding (64 MiB) fits, but the
# store cannot grow by twice its 64 MiB page. A delete and a small put follow under the
# limit, then, with the limit lifted, the large document again; then the reads and close.
MEMORY_CHILD = PRELUDE + r"""
method, durable = sys.argv[2], sys.argv[3] == "1"
MIB = 1 << 20
doc = {"t": "d" * (32 * MIB)}

def write_large():
    if method == "put":
        c.put("doc", doc)
    else:
        c.put_many([("doc", doc)])

limit_address_space(128 * MIB)
db = tarvex.open(None, durable=durable)
c = db.collection("c")
c.put("before", {"a": 1})
c.put("zzz", {"z": 26})
step("large", write_large)
step("delete", lambda: c.delete("zzz"))
step("small", lambda: c.put("after", {"b": 2}))
step("read", lambda: list(c.iter_(2, False)))
lift_limit()
step("again", write_large)
step("keys", lambda: list(c.iter_(0, False)))
step("doc", lambda: c.get("doc") == doc)
step("close", db.close)
print(json.dumps(report))
"""


# AddressSanitizer's shadow memory takes terabytes of address space: no limit leaves it room.
@pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")
@pytest.mark.parametrize("durable", [True, False], ids=["durable", "deferred"])
@pytest.mark.parametrize("method", ["put", "put_many"])
def test_a_database_in_memory_that_cannot_grow_raises_memory_error_and_goes_on(method, durable):
    done = run_within(120, [PYTHON, "-c", MEMORY_CHILD, str(BUILD_DIR), method, "1" if durable else "0"])
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        # The growth of the store by twice the document's page.
        "large": "raised MemoryError: Out of memory: cannot allocate 134217728 bytes",
        "delete": "None",
        "small": "None",
        "read": "[('after', {'b': 2}), ('before', {'a': 1})]",
        "again": "None",
        "keys": "['after', 'before', 'doc']",
        "doc": "True",
        "close": "None",
    }
