"""Opening, closing, durability and the lifetime of the engine behind Database objects."""

import gc
import json
import os
import pathlib
import threading
import time

import pytest

import _tarvex
from conftest import BUILD_DIR, PYTHON, run_within


def test_a_second_open_of_a_file_is_refused_until_the_first_closes(path):
    first = _tarvex.open(path)
    with pytest.raises(_tarvex.Error) as refused:
        _tarvex.open(path)
    assert refused.value.args == ("Database already open. Cannot acquire lock.",)
    first.close()
    _tarvex.open(path).close()


def test_a_path_in_a_missing_directory_is_an_io_error(tmp_path):
    with pytest.raises(_tarvex.Error) as failed:
        _tarvex.open(str(tmp_path / "missing" / "x.db"))
    assert failed.value.args[0].startswith("I/O error: ")


def test_close_twice_and_every_storage_call_after_it(db):
    coll = db.collection("c")
    coll.put(1, {})
    it = coll.iter_(0, False)
    assert db.close() is None
    assert db.close() is None
    calls = [
        db.names, lambda: db.has("c"), lambda: db.drop("c"),
        coll.len, coll.first, coll.last, lambda: coll.get(1), lambda: coll.contains(1),
        lambda: coll.put(1, {}), lambda: coll.put_many([(1, {})]), lambda: coll.delete(1),
        lambda: coll.iter_(0, False), lambda: coll.range_(None, None, 0), lambda: coll.prefix_("a", 0),
    ]
    for call in calls:
        with pytest.raises(_tarvex.Error) as closed:
            call()
        assert closed.value.args == ("database is closed",)
    # Checks and encodings still come first.
    with pytest.raises(TypeError):
        coll.get(True)
    with pytest.raises(TypeError):
        coll.put(1, [])
    with pytest.raises(ValueError):
        db.drop("")
    assert coll.put_many([]) is None
    assert isinstance(db.collection("x"), _tarvex.Collection)
    # The iterator keeps its own snapshot, served from the cache.
    assert list(it) == [1]


def test_in_memory_databases_are_independent():
    first, second = _tarvex.open(), _tarvex.open(None)
    first.collection("c").put(1, {})
    assert second.names() == []
    assert first.names() == ["c"]


@pytest.mark.parametrize("durable", [True, False])
def test_writes_are_visible_at_once_and_survive_a_clean_close(path, durable):
    db = _tarvex.open(path, durable=durable)
    coll = db.collection("c")
    for i in range(20):
        coll.put(i, {"i": i})
        assert coll.get(i) == {"i": i}
    db.close()
    again = _tarvex.open(path)
    assert list(again.collection("c").iter_(0, False)) == list(range(20))
    again.close()


def test_dropping_every_object_closes_the_file(path):
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put(1, {"a": 1})
    del db
    gc.collect()
    # The collection keeps the engine open and the file locked.
    with pytest.raises(_tarvex.Error):
        _tarvex.open(path)
    coll.put(2, {})
    del coll
    gc.collect()
    reopened = _tarvex.open(path)
    assert reopened.collection("c").len() == 2
    reopened.close()


def test_open_succeeds_while_an_iterator_of_the_closed_database_lives(path):
    db = _tarvex.open(path)
    db.collection("c").put_many([(i, {"i": i}) for i in range(5)])
    it = db.collection("c").iter_(0, False)
    db.close()
    again = _tarvex.open(path)
    assert again.collection("c").len() == 5
    assert list(it) == [0, 1, 2, 3, 4]
    again.close()


@pytest.mark.in_subprocess(timeout=60)
def test_a_write_running_while_another_thread_closes_commits(path):
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put(0, {})
    started, done = threading.Event(), []

    def writer():
        started.set()
        for i in range(1, 200):
            try:
                coll.put(i, {"i": i})
            except _tarvex.Error as error:
                done.append(error.args[0])
                return
            done.append(i)

    thread = threading.Thread(target=writer)
    thread.start()
    started.wait()
    db.close()
    thread.join()
    written = [item for item in done if isinstance(item, int)]
    assert all(isinstance(item, int) for item in done[:-1])
    if not isinstance(done[-1], int):
        assert done[-1] == "database is closed"
    again = _tarvex.open(path)
    assert list(again.collection("c").iter_(0, False)) == [0] + written
    again.close()


@pytest.mark.in_subprocess(timeout=60)
def test_writers_on_several_threads_take_turns(db):
    coll = db.collection("c")

    def write(base):
        for i in range(50):
            coll.put(base + i, {"t": base})

    threads = [threading.Thread(target=write, args=(n * 1000,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert coll.len() == 200


def test_the_file_stays_locked_while_any_object_lives(path):
    db = _tarvex.open(path)
    coll = db.collection("x")
    del db
    with pytest.raises(_tarvex.Error, match="already open"):
        _tarvex.open(path)
    del coll
    _tarvex.open(path).close()
    assert os.path.exists(path)


def test_freeing_the_last_objects_while_their_exception_is_raised_keeps_it(path):
    # The temporaries go (and the engine closes) while the KeyError is on its way out.
    with pytest.raises(KeyError):
        _tarvex.open(path).collection("c").get(1)
    with pytest.raises(TypeError, match="bool is not a valid key type"):
        _tarvex.open(path).collection("c").get(True)
    _tarvex.open(path).close()


@pytest.mark.in_subprocess(timeout=60)
@pytest.mark.parametrize("delay", [0.0, 0.05, 0.15, 0.3, 0.5])
def test_close_waits_for_a_write_in_flight_and_leaves_the_file_unlocked(path, delay):
    db = _tarvex.open(path)
    coll = db.collection("c")
    items = [(i, {"i": i}) for i in range(200_000)]
    outcome = []

    def writer():
        try:
            coll.put_many(items)
            outcome.append("stored")
        except _tarvex.Error as error:
            outcome.append(error.args[0])

    thread = threading.Thread(target=writer)
    thread.start()
    time.sleep(delay)
    db.close()
    # Before the writer is joined: close has returned, so the file is free.
    again = _tarvex.open(path)
    thread.join()
    assert outcome in (["stored"], ["database is closed"])
    assert again.collection("c").len() == (len(items) if outcome == ["stored"] else 0)
    again.close()


# Two threads close while a put_many on a third holds its write: the last key's encoding
# wakes both, and they run while the write begins and inserts without the interpreter
# lock. Each close records, once it has returned, whether the file is unlocked. A round
# whose closes came before the write began (which refuses it) is followed by another, up
# to the first in which both came while the write was in flight and it stored.
TWO_CLOSES_CHILD = r"""
import fcntl, json, os, sys, threading
# The build, and the tests' folder for the signalling key.
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import _tarvex
from encoding_signal import Signal
directory = sys.argv[3]


probing = threading.Lock()


def unlocked(path):
    # One probe at a time: a probe's own lock would make the other's fail.
    with probing:
        fd = os.open(path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return "unlocked"
        except BlockingIOError:
            return "locked"
        finally:
            os.close(fd)


rounds = []
for attempt in range(20):
    path = os.path.join(directory, f"{attempt}.db")
    db = _tarvex.open(path)
    coll = db.collection("c")
    last_encoded = threading.Event()
    items = [(i, {"i": i}) for i in range(50_000)] + [(Signal("last", last_encoded), {})]
    log = []

    def close():
        last_encoded.wait()
        log.append("close")
        db.close()
        log.append(unlocked(path))

    def write():
        try:
            coll.put_many(items)
            log.append("stored")
        except _tarvex.Error as error:
            log.append(str(error))

    threads = [threading.Thread(target=close) for _ in range(2)] + [threading.Thread(target=write)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    again = _tarvex.open(path)
    rounds.append({"log": log, "length": again.collection("c").len(), "items": len(items)})
    again.close()
    if log[:2] == ["close", "close"] and "stored" in log:
        break
print(json.dumps(rounds))
"""


def test_two_closes_while_a_write_is_in_flight_both_return_once_the_file_is_unlocked(tmp_path):
    done = run_within(
        120, [PYTHON, "-c", TWO_CLOSES_CHILD, str(BUILD_DIR), str(pathlib.Path(__file__).parent), str(tmp_path)])
    assert done.returncode == 0, done.stderr
    rounds = json.loads(done.stdout)
    for round_ in rounds:
        log = round_["log"]
        assert log.count("close") == 2 and log.count("unlocked") == 2, log
        (outcome,) = [entry for entry in log if entry not in ("close", "unlocked")]
        assert outcome in ("stored", "database is closed")
        assert round_["length"] == (round_["items"] if outcome == "stored" else 0)
    last = rounds[-1]["log"]
    assert last[:2] == ["close", "close"] and "stored" in last, rounds


# A child whose file may not grow past its first growth: its durable=False puts go on
# until one needs more space, then it lets go of the database by `how` (a close is
# followed by a second one) and says what it saw.
FULL_DISK_CHILD = r"""
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
import _tarvex
path, how = sys.argv[2], sys.argv[3]
seen = {"acknowledged": [], "refused": None, "closed": None, "closed_again": None}
unraisable = []
sys.unraisablehook = lambda report: unraisable.append(f"{type(report.exc_value).__name__}: {report.exc_value}")
db = _tarvex.open(path, durable=False)
coll = db.collection("c")
opened = os.path.getsize(path)
for i in range(1_000_000):
    try:
        coll.put(i, {"text": "x" * 500})
    except _tarvex.Error as error:
        seen["refused"] = str(error)
        break
    seen["acknowledged"].append(i)
    # Once the file has grown, it may grow no more.
    size = os.path.getsize(path)
    if size != opened and resource.getrlimit(resource.RLIMIT_FSIZE)[0] == resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
if how == "close":
    try:
        db.close()
    except _tarvex.Error as error:
        seen["closed"] = str(error)
    try:
        db.close()
    except _tarvex.Error as error:
        seen["closed_again"] = str(error)
else:
    del coll, db
    seen["closed"] = unraisable[0] if unraisable else None
print(json.dumps(seen))
"""

LOST = "close failed, writes made with durable=False since the last durable commit are lost: "


@pytest.mark.parametrize("how", ["close", "drop"])
def test_writes_that_a_full_disk_loses_are_reported_at_close(path, how):
    first = _tarvex.open(path)
    first.collection("c").put(-1, {"kept": True})
    first.close()
    done = run_within(300, [PYTHON, "-c", FULL_DISK_CHILD, str(BUILD_DIR), path, how])
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    # The put that needed the space is the one refused, with the reason.
    assert seen["refused"] == "I/O error: File too large (os error 27)"
    assert seen["acknowledged"]
    again = _tarvex.open(path)
    coll = again.collection("c")
    missing = [i for i in seen["acknowledged"] if not coll.contains(i)]
    assert coll.get(-1) == {"kept": True}
    again.close()
    # Every acknowledged write is either kept or named lost at close.
    if missing:
        expected = LOST + seen["refused"]
        assert seen["closed"] == (expected if how == "close" else "Error: " + expected)
    else:
        assert seen["closed"] is None
    # The loss is told once: a second close has nothing left to report.
    assert seen["closed_again"] is None
