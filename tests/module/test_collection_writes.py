"""put, put_many and delete: upserts, one commit per call, and what a failure leaves."""

import json
import sys
import threading

import pytest

import _tarvex
from conftest import BUILD_DIR, PYTHON, run_within
from encoding_signal import Signal

# put_many reserves room for at most this many pairs before it has seen them.
RESERVED_PAIRS = 4096


def test_put_creates_the_collection_and_replaces_by_key(db, coll):
    coll.put("k", {"v": 1})
    assert db.names() == ["c"]
    coll.put("k", {"v": 2})
    assert coll.len() == 1
    assert coll.get("k") == {"v": 2}


def test_a_one_item_tuple_and_its_item_are_one_key(coll):
    coll.put(5, {"a": 1})
    coll.put((5,), {"a": 2})
    assert coll.len() == 1
    assert coll.get(5) == {"a": 2}


def test_put_many_stores_all_pairs_in_order_the_later_winning(coll):
    assert coll.put_many([]) is None
    coll.put_many([("k", {"n": 1}), ("j", {}), ("k", {"n": 2})])
    assert coll.len() == 2
    assert coll.get("k") == {"n": 2}
    coll.put_many(tuple((i, {"i": i}) for i in range(3)))
    assert coll.len() == 5


class PairList(list):
    """A list subclass, which put_many takes by iterating it as any other sequence."""


@pytest.mark.parametrize("container", [list, tuple, PairList])
def test_put_many_of_more_pairs_than_it_reserves_stores_every_pair(coll, container):
    items = container((i, {"i": i}) for i in range(3 * RESERVED_PAIRS + 5))
    assert coll.put_many(items) is None
    assert list(coll.iter_(2, False)) == list(items)


LONG_PUT_MANY = 50_000


def long_items(first_key):
    """Many pairs behind `first_key`, built afresh: nothing but the list holds them."""
    return [(first_key, {"first": True})] + [(i, {"i": i, "pad": "x" * 40}) for i in range(LONG_PUT_MANY)]


def stored_long_items(first_text):
    return [(i, {"i": i, "pad": "x" * 40}) for i in range(LONG_PUT_MANY)] + [(first_text, {"first": True})]


def replacing(count):
    """Replaces the whole list with new pairs under other keys, built beforehand."""
    fresh = [(-1 - i, {"replaced": True}) for i in range(count)]
    return lambda items, n: items.__setitem__(slice(None), fresh)


def replace_some(items, n):
    for i in range(n % 7, len(items), 7):
        items[i] = (-1 - i, {"replaced": n})


# Each makes, given the list's length, the n-th step of changes to the list.
MUTATIONS = {
    "clear": lambda count: lambda items, n: items.clear(),
    "replace some items": lambda count: replace_some,
    "replace every item": replacing,
    "drop the front": lambda count: lambda items, n: items.__delitem__(slice(0, 1000)),
}


@pytest.mark.in_subprocess(timeout=60)
@pytest.mark.parametrize("mutation", MUTATIONS)
def test_put_many_stores_what_it_was_given_while_another_thread_changes_the_list(coll, mutation):
    # put_many takes every element before it encodes the first, and lets other threads
    # run while it encodes and inserts: what they do to the list then changes nothing.
    encoding = threading.Event()
    items = long_items(Signal("first", encoding))
    finished = threading.Event()
    steps_taken = []
    step = MUTATIONS[mutation](len(items))

    def mutate():
        encoding.wait()
        while not finished.is_set():
            step(items, len(steps_taken))
            steps_taken.append(True)

    thread = threading.Thread(target=mutate)
    thread.start()
    try:
        assert coll.put_many(items) is None
    finally:
        changes = len(steps_taken)
        finished.set()
        thread.join()
    assert changes > 0
    assert list(coll.iter_(2, False)) == stored_long_items("first")


@pytest.mark.in_subprocess(timeout=60)
def test_other_threads_run_python_code_while_a_long_put_many_encodes(coll):
    # Every document holds the one dict that a counting thread steps: the stored
    # documents tell how far it got while put_many encoded them, between the first and
    # the last, where the call runs no Python code of its own. A call too short for a
    # release is followed by a longer one.
    state = {"steps": 0}
    counting, finished = threading.Event(), threading.Event()

    def count():
        counting.set()
        while not finished.is_set():
            state["steps"] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=count)
    thread.start()
    try:
        counting.wait()
        for pairs in (10_000, 40_000, 160_000):
            coll.put_many([(i, {"s": state}) for i in range(pairs)])
            steps = coll.get(pairs - 1)["s"]["steps"] - coll.get(0)["s"]["steps"]
            if steps > 0:
                break
    finally:
        finished.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert steps > 0


# A child in which another thread shrinks `items` (by `mutation`) as soon as it runs
# after put_many has begun, and then marks the dict every document holds. A round in
# which the change came after the first document was encoded (the first stored one is
# unmarked), or before the call (fewer pairs were given), is followed by a longer one.
SHRINKING_CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import _tarvex
mutation = sys.argv[2]
sys.setswitchinterval(0.0005)
db = _tarvex.open()
rounds = []
for pairs in (50_000, 200_000, 800_000):
    coll = db.collection(str(pairs))
    state = {"changed": False}
    document = {"s": state}
    items = [(i, document) for i in range(pairs)]
    calling = threading.Event()

    def change():
        calling.wait()
        if mutation == "clear":
            items.clear()
        else:
            del items[len(items) // 2:]
        state["changed"] = True

    thread = threading.Thread(target=change)
    thread.start()
    calling.set()
    try:
        coll.put_many(items)
        outcome = "stored"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    thread.join()
    length = coll.len()
    first = coll.get(0) if length else None
    last = coll.get(length - 1) if length else None
    keys = list(coll.iter_(0, False))
    rounds.append({"pairs": pairs, "outcome": outcome, "length": length, "first": first, "last": last,
                   "prefix": keys == list(range(length))})
    if length == pairs and first == {"s": {"changed": True}}:
        break
print(json.dumps(rounds))
"""


@pytest.mark.parametrize("mutation", ["clear", "drop the back half"])
def test_put_many_stores_the_pairs_it_took_while_another_thread_shrinks_the_list(mutation):
    done = run_within(120, [PYTHON, "-c", SHRINKING_CHILD, str(BUILD_DIR), mutation])
    assert done.returncode == 0, done.stderr
    rounds = json.loads(done.stdout)
    for round_ in rounds:
        # What it took is stored, in order, or the call raised and stored nothing.
        assert round_["prefix"]
        if round_["outcome"] != "stored":
            assert round_["length"] == 0
        for stored in (round_["first"], round_["last"]):
            assert stored in (None, {"s": {"changed": True}}, {"s": {"changed": False}})
    last = rounds[-1]
    assert (last["length"], last["first"]) == (last["pairs"], {"s": {"changed": True}}), rounds


@pytest.mark.in_subprocess(timeout=60)
@pytest.mark.parametrize("durable", [True, False])
def test_a_close_on_another_thread_during_put_many_lets_it_commit_and_closes_after(path, durable):
    # The last key's encoding wakes the closing thread, which then runs while put_many
    # begins its write and inserts without the interpreter lock: the call still commits,
    # and the engine closes when it ends. A close that came before the write would leave
    # nothing stored and raise "database is closed".
    db = _tarvex.open(path, durable=durable)
    coll = db.collection("c")
    last_encoded = threading.Event()
    items = long_items("first") + [(Signal("last", last_encoded), {"last": True})]
    closer = threading.Thread(target=lambda: (last_encoded.wait(), db.close()))
    closer.start()
    try:
        coll.put_many(items)
        outcome = "stored"
    except _tarvex.Error as error:
        assert error.args == ("database is closed",)
        outcome = "refused"
    finally:
        closer.join()
    with pytest.raises(_tarvex.Error, match="database is closed"):
        coll.len()
    again = _tarvex.open(path)
    reopened = again.collection("c")
    if outcome == "stored":
        assert list(reopened.iter_(2, False)) == stored_long_items("first") + [("last", {"last": True})]
    else:
        assert again.names() == []
    again.close()


class Held(str):
    """A key whose encoding sets `reached` and then waits for `released`, noting in
    `released_in_time` whether it came."""

    def __new__(cls, text, reached, released):
        key = super().__new__(cls, text)
        key.reached, key.released = reached, released
        key.released_in_time = None
        return key

    def __str__(self):
        self.reached.set()
        self.released_in_time = self.released.wait(60)
        return str.__str__(self)


@pytest.mark.in_subprocess(timeout=180)
def test_a_close_while_put_many_encodes_returns_unlocked_and_the_call_then_stores_nothing(path):
    # close() waits only for a write past its encoding: it returns while put_many is
    # still inside a key's str(), which goes on once the file has been opened again.
    db = _tarvex.open(path)
    coll = db.collection("c")
    reached, released = threading.Event(), threading.Event()
    reopened = {}

    def close_and_reopen():
        reached.wait(60)
        db.close()
        again = _tarvex.open(path)
        reopened["names"] = again.names()
        again.close()
        released.set()

    held = Held("held", reached, released)
    closer = threading.Thread(target=close_and_reopen)
    closer.start()
    try:
        with pytest.raises(_tarvex.Error) as closed:
            coll.put_many([(1, {}), (held, {}), (2, {})])
    finally:
        closer.join()
    assert held.released_in_time
    assert closed.value.args == ("database is closed",)
    assert reopened == {"names": []}
    again = _tarvex.open(path)
    assert again.names() == []
    again.close()


@pytest.mark.parametrize(
    "items, text",
    [
        ("ab", "items must be a sequence of (key, doc) pairs, not str"),
        ({}, "items must be a sequence of (key, doc) pairs, not dict"),
        ((x for x in []), "items must be a sequence of (key, doc) pairs, not generator"),
        ([(1, {}, 2)], "items must be a sequence of (key, doc) pairs, found tuple of length 3"),
        ([[1, {}]], "items must be a sequence of (key, doc) pairs, found list"),
    ],
)
def test_put_many_refuses_what_is_not_a_sequence_of_pairs(coll, items, text):
    with pytest.raises(TypeError) as refused:
        coll.put_many(items)
    assert refused.value.args == (text,)
    assert "while processing 'items'" in refused.value.__notes__


@pytest.mark.parametrize(
    "pairs, error",
    [
        ([(1, {}), (True, {})], TypeError),
        ([(1, {}), (2, [])], TypeError),
        ([(1, {}), (2**63, {})], ValueError),
        ([(1, {}), (2, {"x": 2**64})], ValueError),
    ],
)
def test_put_many_with_a_bad_pair_stores_nothing(db, coll, pairs, error):
    with pytest.raises(error):
        coll.put_many(pairs)
    assert db.names() == []


def test_a_bad_key_is_reported_before_a_bad_document_of_the_same_pair(coll):
    with pytest.raises(TypeError, match="bool is not a valid key type"):
        coll.put_many([(True, [])])
    with pytest.raises(TypeError, match="bool is not a valid key type"):
        coll.put(True, [])


def test_put_many_on_a_closed_database_encodes_first(db, coll):
    db.close()
    with pytest.raises(TypeError):
        coll.put_many([(True, {})])
    with pytest.raises(_tarvex.Error, match="database is closed"):
        coll.put_many([(1, {})])


@pytest.mark.parametrize("key", ["a", b"x", (1, "a"), 7, ()])
def test_delete_reports_a_missing_key_with_its_repr_text(coll, key):
    coll.put("other", {})
    with pytest.raises(KeyError) as missing:
        coll.delete(key)
    assert missing.value.args == (repr(key),)
    assert coll.len() == 1


def test_delete_of_a_missing_collection_creates_nothing(db, coll):
    with pytest.raises(KeyError) as missing:
        coll.delete("a")
    assert missing.value.args == ("'a'",)
    assert db.names() == []


# A refused write that kept the writer would leave the next one waiting for ever.
@pytest.mark.in_subprocess(timeout=60)
@pytest.mark.parametrize("durable", [True, False])
def test_delete_from_a_dropped_collection_raises_and_leaves_it_dropped(tmp_path, durable):
    database = _tarvex.open(str(tmp_path / "dropped.db"), durable=durable)
    coll = database.collection("c")
    coll.put("a", {"v": 1})
    database.drop("c")
    with pytest.raises(KeyError) as missing:
        coll.delete("a")
    assert missing.value.args == ("'a'",)
    assert database.names() == []
    # The refused delete left the writer free and committed nothing.
    coll.put("b", {})
    assert list(coll.iter_(0, False)) == ["b"]
    database.close()


def test_delete_of_the_last_document_keeps_the_collection(db, coll):
    coll.put(1, {})
    assert coll.delete(1) is None
    assert db.has("c")
    assert coll.len() == 0


def test_delete_checks_the_key_then_its_repr_before_storage(db, coll):
    class BadRepr(str):
        def __repr__(self):
            raise RuntimeError("no repr")

    db.close()
    with pytest.raises(TypeError):
        coll.delete(1.5)
    with pytest.raises(RuntimeError, match="no repr"):
        coll.delete(BadRepr("k"))
    with pytest.raises(_tarvex.Error, match="database is closed"):
        coll.delete("k")


# A refused write that kept the writer would leave the next one waiting for ever.
@pytest.mark.in_subprocess(timeout=60)
def test_delete_of_a_stored_key_whose_repr_raises_fails_and_deletes_nothing(coll):
    class BadRepr(str):
        def __repr__(self):
            raise RuntimeError("no repr")

    coll.put("k", {"v": 1})
    with pytest.raises(RuntimeError, match="no repr"):
        coll.delete(BadRepr("k"))
    assert coll.get("k") == {"v": 1}
    # The writer is free again, and a key with the interpreter's repr deletes as before.
    coll.delete("k")
    assert coll.len() == 0


def test_a_str_subclass_whose_str_raises_stores_nothing(db, coll):
    class Unprintable(str):
        def __str__(self):
            raise RuntimeError("unprintable")

    with pytest.raises(RuntimeError, match="unprintable"):
        coll.put(Unprintable("a"), {})
    assert db.names() == []


def test_many_documents_split_pages_and_read_back(coll):
    coll.put_many([(i, {"i": i, "pad": "x" * 200}) for i in range(2000)])
    for i in range(0, 2000, 2):
        coll.delete(i)
    assert coll.len() == 1000
    assert list(coll.iter_(0, False)) == list(range(1, 2000, 2))
    assert coll.get(1999) == {"i": 1999, "pad": "x" * 200}


@pytest.mark.parametrize("path_or_memory", ["memory", "file"])
def test_large_values_read_back_whole_in_memory_and_on_a_file(tmp_path, path_or_memory):
    # Values of megabytes fill leaves of many pages; the neighbours keep their bytes.
    database = _tarvex.open(None if path_or_memory == "memory" else str(tmp_path / "large.db"))
    coll = database.collection("c")
    big = bytes(range(251)) * (9 << 12)
    coll.put(1, {"head": 0, "v": big, "tail": "end"})
    coll.put_many([(2, {"v": big[::-1]}), (3, {"small": 3}), (4, {"s": "y" * (3 << 20)})])
    coll.put(1, {"head": 1, "v": big[:-1], "tail": "end"})
    assert coll.get(1) == {"head": 1, "v": big[:-1], "tail": "end"}
    assert coll.get(2) == {"v": big[::-1]}
    assert coll.get(3) == {"small": 3}
    assert coll.get(4) == {"s": "y" * (3 << 20)}
    database.close()
    if path_or_memory == "file":
        reopened = _tarvex.open(str(tmp_path / "large.db"))
        assert reopened.collection("c").get(2) == {"v": big[::-1]}
        reopened.close()


def test_keyword_arguments_and_argument_errors_name_the_method(coll):
    coll.put(key=1, doc={"a": 1})
    assert coll.get(key=1) == {"a": 1}
    with pytest.raises(TypeError, match="get"):
        coll.get()
    with pytest.raises(TypeError, match="doc"):
        coll.put(1)
    with pytest.raises(TypeError, match="multiple values for argument 'key'"):
        coll.put(1, {}, key=2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        coll.get(1, x=2)
    with pytest.raises(TypeError, match="positional"):
        coll.get(1, 2)
