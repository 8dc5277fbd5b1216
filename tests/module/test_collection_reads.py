"""get, contains, len, first and last, over missing, empty and filled collections."""

import pytest

import _tarvex


@pytest.fixture(params=["absent", "empty"])
def nothing(request, db):
    """A collection that does not exist, or exists without documents."""
    coll = db.collection("c")
    if request.param == "empty":
        coll.put(1, {})
        coll.delete(1)
        assert db.has("c")
    return coll


def test_a_missing_or_empty_collection_reads_as_empty(nothing):
    with pytest.raises(KeyError) as missing:
        nothing.get("a")
    assert missing.value.args == ("'a'",)
    assert nothing.contains("a") is False
    assert nothing.len() == 0
    assert nothing.first() is None
    assert nothing.last() is None


def test_first_and_last_follow_the_key_order(coll):
    coll.put("a", {"t": "a"})
    coll.put(b"a", {"t": "b"})
    coll.put(-1, {"t": "i"})
    assert coll.first() == (-1, {"t": "i"})
    assert coll.last() == (b"a", {"t": "b"})
    coll.put((), {"t": "e"})
    assert coll.first() == ((), {"t": "e"})


def test_get_and_contains_of_present_and_absent_keys(coll):
    coll.put((1, "x"), {"a": [1, 2, {"b": None}]})
    assert coll.get((1, "x")) == {"a": [1, 2, {"b": None}]}
    assert coll.contains((1, "x")) is True
    assert coll.contains((1, "y")) is False
    with pytest.raises(KeyError) as missing:
        coll.get((1, "y"))
    assert missing.value.args == (repr((1, "y")),)


def test_get_of_a_key_whose_repr_raises_propagates_even_when_stored(coll):
    class Key(str):
        def __repr__(self):
            raise LookupError("repr")

    coll.put("k", {})
    with pytest.raises(LookupError):
        coll.get(Key("k"))
    assert coll.contains(Key("k")) is True


def test_bad_keys_raise_the_key_codec_errors(coll):
    with pytest.raises(TypeError, match="bool is not a valid key type"):
        coll.get(False)
    with pytest.raises(ValueError, match="int key outside 64-bit range"):
        coll.contains(2**64)
    with pytest.raises(TypeError, match="invalid key type float"):
        coll.get(1.0)


def test_len_counts_distinct_encoded_keys(coll):
    coll.put_many([(5, {}), ((5,), {}), ("5", {}), (b"5", {})])
    assert coll.len() == 3


def test_after_close_reads_say_database_is_closed_but_bad_keys_come_first(db, coll):
    coll.put(1, {})
    db.close()
    for read in (coll.len, coll.first, coll.last, lambda: coll.get(1), lambda: coll.contains(1)):
        with pytest.raises(_tarvex.Error, match="database is closed"):
            read()
    with pytest.raises(TypeError):
        coll.contains(True)


def test_a_read_sees_a_deferred_commit_at_once(path):
    db = _tarvex.open(path, durable=False)
    coll = db.collection("c")
    coll.put(1, {"v": 1})
    assert coll.get(1) == {"v": 1}
    assert coll.first() == (1, {"v": 1})
    db.close()
