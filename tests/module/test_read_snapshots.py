"""Point reads share one snapshot of the latest commit until a writer begins: every write,
to any collection, from any thread, durable or not, shows in the next read, and a kept
snapshot left idle holds back no page the writes give up."""

import os
import threading

import pytest

import _tarvex


def observed(db, coll):
    """What every read that may use the kept snapshot says of collection "c" and key 1."""
    try:
        got = coll.get(1)
    except KeyError as missing:
        got = ("KeyError",) + missing.args
    return got, coll.contains(1), coll.len(), coll.first(), coll.last(), db.names(), db.has("c")


WRITES = [
    ("put", lambda db, coll: coll.put(1, {"v": 2}),
     ({"v": 2}, True, 1, (1, {"v": 2}), (1, {"v": 2}), ["c"], True)),
    ("put_many", lambda db, coll: coll.put_many([(1, {"v": 2}), (2, {"v": 3})]),
     ({"v": 2}, True, 2, (1, {"v": 2}), (2, {"v": 3}), ["c"], True)),
    ("delete", lambda db, coll: coll.delete(1),
     (("KeyError", "1"), False, 0, None, None, ["c"], True)),
    ("drop", lambda db, coll: db.drop("c"),
     (("KeyError", "1"), False, 0, None, None, [], False)),
    ("another collection", lambda db, coll: db.collection("d").put(1, {}),
     ({"v": 1}, True, 1, (1, {"v": 1}), (1, {"v": 1}), ["c", "d"], True)),
    ("another Collection object", lambda db, coll: db.collection("c").put(1, {"v": 2}),
     ({"v": 2}, True, 1, (1, {"v": 2}), (1, {"v": 2}), ["c"], True)),
    ("a missing key's delete", lambda db, coll: pytest.raises(KeyError, coll.delete, 9),
     ({"v": 1}, True, 1, (1, {"v": 1}), (1, {"v": 1}), ["c"], True)),
]


@pytest.mark.parametrize("durable", [True, False], ids=["synced", "deferred"])
@pytest.mark.parametrize("name,write,expected", WRITES, ids=[w[0] for w in WRITES])
def test_the_next_read_sees_every_kind_of_write(durable, name, write, expected):
    db = _tarvex.open(None, durable)
    coll = db.collection("c")
    coll.put(1, {"v": 1})
    assert observed(db, coll) == ({"v": 1}, True, 1, (1, {"v": 1}), (1, {"v": 1}), ["c"], True)
    write(db, coll)
    assert observed(db, coll) == expected
    db.close()


@pytest.mark.in_subprocess(timeout=60)
def test_the_next_read_sees_a_write_of_another_thread(coll):
    coll.put("k", {"v": 0})
    assert coll.get("k") == {"v": 0}
    writer = threading.Thread(target=coll.put, args=("k", {"v": 1}))
    writer.start()
    writer.join()
    assert coll.get("k") == {"v": 1}
    assert coll.contains("k")


@pytest.mark.in_subprocess(timeout=60)
def test_reads_beside_a_writer_thread_never_go_back_past_an_acknowledged_put(coll):
    coll.put("k", {"v": 0})
    acknowledged = [0]
    seen_wrong = []

    def write():
        for generation in range(1, 301):
            # Synced commits release the interpreter lock, so the readers run meanwhile.
            coll.put("k", {"v": generation, "pad": "x" * (generation % 7 * 300)})
            acknowledged[0] = generation

    def read():
        last = 0
        while acknowledged[0] < 300:
            before = acknowledged[0]
            generation = coll.get("k")["v"]
            if generation < before or generation < last or not coll.contains("k"):
                seen_wrong.append((before, last, generation))
            last = generation

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen_wrong == []
    assert coll.get("k")["v"] == 300


def test_an_idle_kept_snapshot_does_not_make_the_file_grow(path):
    db = _tarvex.open(path)
    coll = db.collection("c")
    for n in range(20):
        coll.put(n, {"pad": "a" * 3000})
    # Keeps a snapshot; no read follows, so nothing but the next writer lets go of it.
    assert coll.get(0) == {"pad": "a" * 3000}

    def overwrite(rounds):
        for r in range(rounds):
            coll.put(r % 20, {"pad": chr(ord("b") + r % 20) * 3000})

    overwrite(50)
    settled = os.path.getsize(path)
    overwrite(500)
    assert os.path.getsize(path) <= settled
    db.close()


@pytest.mark.parametrize("key", [5, -7, "é", b"\x00", (1, "x", b"y"), ()], ids=repr)
def test_a_miss_reports_the_repr_of_a_plain_key(coll, key):
    coll.put("present", {})
    with pytest.raises(KeyError) as missing:
        coll.get(key)
    assert missing.value.args == (repr(key),)


# A write from inside a read: one that waited for the read would wait for ever.
@pytest.mark.in_subprocess(timeout=60)
def test_the_repr_of_a_key_of_a_subclass_runs_before_the_lookup(coll):
    class Key(str):
        def __repr__(self):
            coll.put("k", {"put by": "repr"})
            return "Key('k')"

    assert coll.get(Key("k")) == {"put by": "repr"}

    class Failing(str):
        def __repr__(self):
            raise LookupError("repr")

    with pytest.raises(LookupError):
        coll.get(Failing("absent"))
