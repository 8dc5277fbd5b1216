"""iter_, range_ and prefix_: order, bounds of every kind, snapshots and iterator lifetimes."""

import datetime
import gc
import os
import threading

import pytest

import _tarvex

MIXED = [(), -2**63, -1, 0, 5, (5, "a"), 2**63 - 1, "a", ("a", 1), "a\x00", "ab", b"a"]


@pytest.fixture
def mixed(coll):
    # Stored out of order, so only the key encoding can put them back in order.
    coll.put_many([(key, {"k": i}) for i, key in reversed(list(enumerate(MIXED)))])
    return coll


def test_mixed_keys_come_in_order_forwards_and_backwards(mixed):
    assert list(mixed.iter_(0, False)) == MIXED
    assert list(mixed.iter_(0, True)) == MIXED[::-1]


@pytest.mark.parametrize("mode, shape", [(0, "key"), (1, "doc"), (2, "item"), (200, "item"), (255, "item")])
def test_the_mode_chooses_what_an_entry_becomes(mixed, mode, shape):
    got = list(mixed.iter_(mode, False))
    expected = {
        "key": MIXED,
        "doc": [{"k": i} for i in range(len(MIXED))],
        "item": [(key, {"k": i}) for i, key in enumerate(MIXED)],
    }[shape]
    assert got == expected


@pytest.mark.parametrize(
    "call, error, parameter",
    [
        (lambda c: c.iter_(256, False), OverflowError, "mode"),
        (lambda c: c.iter_(-1, False), OverflowError, "mode"),
        (lambda c: c.iter_("0", False), TypeError, "mode"),
        (lambda c: c.iter_(0, 1), TypeError, "reverse"),
        (lambda c: c.range_(True, None, 300), OverflowError, "mode"),
        (lambda c: c.prefix_(5, 1.5), TypeError, "mode"),
    ],
)
def test_argument_errors_name_their_parameter_and_mode_comes_first(coll, call, error, parameter):
    with pytest.raises(error) as refused:
        call(coll)
    assert f"while processing '{parameter}'" in refused.value.__notes__


@pytest.mark.parametrize(
    "start, stop, expected",
    [
        (5, 5, []),
        (6, 5, []),
        (None, None, MIXED),
        (None, 5, [(), -2**63, -1, 0]),
        (5, None, MIXED[4:]),
        ("a", "b", ["a", ("a", 1), "a\x00", "ab"]),
        ((5,), (5, "b"), [5, (5, "a")]),
        (0, "a", [0, 5, (5, "a"), 2**63 - 1]),
    ],
)
def test_range_is_half_open_and_none_is_unbounded(mixed, start, stop, expected):
    assert list(mixed.range_(start, stop, 0)) == expected


def test_range_with_a_bad_bound_raises_the_key_error(mixed):
    with pytest.raises(TypeError, match="bool is not a valid key type"):
        mixed.range_(True, None, 0)
    with pytest.raises(ValueError):
        mixed.range_(None, 2**64, 0)


@pytest.mark.parametrize(
    "prefix, expected",
    [
        ("a", ["a", ("a", 1), "a\x00", "ab"]),
        ((), MIXED),
        ((5,), [5, (5, "a")]),
        (b"a", [b"a"]),
        ("", ["a", ("a", 1), "a\x00", "ab"]),
        (("a",), ["a", ("a", 1)]),
        (("a\x00",), ["a\x00"]),
        ((b"a",), [b"a"]),
    ],
)
def test_prefix_yields_every_key_that_begins_with_it(mixed, prefix, expected):
    assert list(mixed.prefix_(prefix, 0)) == expected


def test_a_prefix_of_ff_bytes_ends_at_the_next_tag(coll):
    keys = [b"\xfe", b"\xff", b"\xff\x00", b"\xff\xff", b"\xff\xff\xff"]
    coll.put_many([(k, {}) for k in keys] + [("z", {}), (9, {})])
    assert list(coll.prefix_(b"\xff", 0)) == keys[1:]


def test_prefix_refuses_ints_and_bools(coll):
    for bad in (5, True):
        with pytest.raises(TypeError):
            coll.prefix_(bad, 0)


def test_a_scan_of_a_missing_collection_yields_nothing(coll):
    for it in (coll.iter_(0, False), coll.iter_(0, True), coll.range_(None, None, 0), coll.prefix_("", 0)):
        assert iter(it) is it
        assert list(it) == []


def test_stop_iteration_repeats_after_the_end(mixed):
    it = mixed.range_(0, 5, 0)
    assert next(it) == 0
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_a_scan_reads_the_snapshot_it_was_created_in(db, mixed):
    it = mixed.iter_(0, False)
    mixed.put("new", {})
    mixed.delete(-1)
    db.drop("c")
    assert list(it) == MIXED
    assert db.has("c") is False
    assert mixed.len() == 0


def test_an_iterator_outlives_its_database_and_collection(path):
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put_many([(i, {"i": i}) for i in range(100)])
    it = coll.iter_(1, True)
    del db, coll
    gc.collect()
    # The engine has closed; the pages the scan needs are still cached.
    assert [doc["i"] for doc in it] == list(range(99, -1, -1))


def test_a_scan_beside_writes_in_both_directions(coll):
    coll.put_many([(i, {"i": i}) for i in range(500)])
    forward, backward = coll.iter_(0, False), coll.iter_(0, True)
    seen = []
    for i in range(500):
        seen.append((next(forward), next(backward)))
        coll.put(1000 + i, {})
        coll.delete(i)
    assert seen == [(i, 499 - i) for i in range(500)]
    assert coll.len() == 500


def file_growth_during_rewrites(path, scan):
    """How much the file grows while every document is rewritten ten times, with the
    iterator `scan` makes from the collection still alive (or None)."""
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put_many([(i, {"pad": "x" * 500}) for i in range(300)])
    it = scan(coll)
    gc.collect()
    before = os.path.getsize(path)
    for round_ in range(10):
        coll.put_many([(i, {"pad": str(round_) * 500}) for i in range(300)])
    grown = os.path.getsize(path) - before
    del it
    db.close()
    return grown


def test_a_live_scan_pins_its_pages_and_a_broken_off_or_exhausted_one_does_not(tmp_path):
    def broken_off(coll):
        it = coll.iter_(0, False)
        next(it)
        return None

    def exhausted(coll):
        it = coll.range_(0, 3, 0)
        list(it)
        return it

    def live(coll):
        it = coll.iter_(0, False)
        next(it)
        return it

    pinned = file_growth_during_rewrites(str(tmp_path / "live.db"), live)
    assert pinned > 0
    for name, scan in (("broken", broken_off), ("exhausted", exhausted)):
        assert file_growth_during_rewrites(str(tmp_path / f"{name}.db"), scan) < pinned


@pytest.mark.in_subprocess(timeout=60)
def test_two_threads_stepping_one_iterator_share_its_entries(coll):
    stamp = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    coll.put_many([(i, {"t": stamp}) for i in range(3000)])
    it = coll.iter_(0, False)
    taken = [[], []]

    def drain(out):
        for key in it:
            out.append(key)

    threads = [threading.Thread(target=drain, args=(out,)) for out in taken]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(taken[0] + taken[1]) == list(range(3000))


@pytest.mark.in_subprocess(timeout=60)
def test_a_step_asked_for_inside_a_step_of_the_same_iterator_is_refused(coll, monkeypatch):
    stamp = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    coll.put_many([(i, {"t": stamp}) for i in range(3)])
    it = coll.iter_(2, False)
    inner = []

    class Stepping(datetime.datetime):
        # Reading a datetime back runs the fromtimestamp of the class the module names.
        @classmethod
        def fromtimestamp(cls, seconds, zone):
            if not inner:
                with pytest.raises(ValueError) as refused:
                    next(it)
                inner.append(refused.value.args)
            return super().fromtimestamp(seconds, zone)

    monkeypatch.setattr(datetime, "datetime", Stepping)
    assert next(it) == (0, {"t": stamp})
    assert inner == [("iterator already executing",)]
    # The iterator goes on where it was.
    assert list(it) == [(1, {"t": stamp}), (2, {"t": stamp})]
