"""names, has, drop, collection and close."""

import pytest

import _tarvex


def test_names_are_sorted_by_their_utf8_bytes(db):
    assert db.names() == []
    for name in ["b", "a", "B", "é", "ab"]:
        db.collection(name).put(1, {})
    assert db.names() == ["B", "a", "ab", "b", "é"]
    assert db.has("a") and db.has("é")
    assert not db.has("") and not db.has("A")


def test_drop_removes_a_collection_and_a_later_put_recreates_it(db):
    coll = db.collection("c")
    coll.put_many([(i, {}) for i in range(50)])
    assert db.drop("c") is None
    assert not db.has("c")
    with pytest.raises(KeyError):
        coll.get(1)
    assert coll.len() == 0
    coll.put(7, {"x": 1})
    assert list(coll.iter_(2, False)) == [(7, {"x": 1})]


def test_drop_of_a_missing_collection_raises_its_name_and_commits_nothing(db):
    db.collection("a").put(1, {})
    with pytest.raises(KeyError) as missing:
        db.drop("nope")
    assert missing.value.args == ("nope",)
    assert db.names() == ["a"]


@pytest.mark.parametrize("method", ["drop", "collection"])
def test_the_empty_name_is_refused_also_when_closed(db, method):
    for _ in range(2):
        with pytest.raises(ValueError) as refused:
            getattr(db, method)("")
        assert refused.value.args == ("collection name must be non-empty",)
        db.close()


@pytest.mark.parametrize("method", ["has", "drop", "collection"])
def test_a_name_must_be_a_str(db, method):
    with pytest.raises(TypeError) as refused:
        getattr(db, method)(5)
    assert "while processing 'name'" in refused.value.__notes__


def test_a_str_subclass_name_is_its_text(db):
    class Name(str):
        pass

    db.collection(Name("n")).put(1, {})
    assert db.has(Name("n"))
    assert db.names() == ["n"]


def test_collection_needs_no_storage(db):
    db.close()
    assert isinstance(db.collection("x"), _tarvex.Collection)
    with pytest.raises(_tarvex.Error, match="database is closed"):
        db.names()
    with pytest.raises(_tarvex.Error, match="database is closed"):
        db.drop("x")
    assert db.close() is None
