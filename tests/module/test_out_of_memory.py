"""A write that runs out of memory raises MemoryError and rolls back; reads, later writes
and a quiet close() follow. Each case runs in a child process under an address-space
limit (RLIMIT_AS) set just before the write, so that the memory its key or document needs
is not there."""

import json

import pytest

import _tarvex
from conftest import BUILD_DIR, PYTHON, SANITIZED, run_within

# The child: commits "before" and "zzz", limits its address space to what it maps now plus
# `headroom` MiB, runs the large write, lifts the limit again, then reads, writes
# "after" and closes, and prints what each step did as JSON.
CHILD = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import tarvex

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

def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

report = {}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + headroom * MIB, hard))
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
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
del key, doc

def step(name, call):
    try:
        report[name] = repr(call())
    except BaseException as error:
        report[name] = "raised " + type(error).__name__ + ": " + str(error)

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
