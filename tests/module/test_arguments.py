"""The argument errors of every entry point: their exact texts, in Python's terms, and the
note that names the argument."""

import pytest

import _tarvex


class BytesPath:
    def __fspath__(self):
        return b"x.db"


ARGUMENT_ERRORS = [
    (lambda db, c: c.iter_(0, 1), TypeError, "reverse must be bool, not int", "reverse"),
    (lambda db, c: c.iter_(0, None), TypeError, "reverse must be bool, not NoneType", "reverse"),
    (lambda db, c: db.has(5), TypeError, "name must be str, not int", "name"),
    (lambda db, c: db.drop(b"c"), TypeError, "name must be str, not bytes", "name"),
    (lambda db, c: db.collection(None), TypeError, "name must be str, not NoneType", "name"),
    (lambda db, c: db.collection(""), ValueError, "collection name must be non-empty", "name"),
    (lambda db, c: db.drop(""), ValueError, "collection name must be non-empty", "name"),
    (lambda db, c: c.put_many(x for x in []), TypeError,
     "items must be a sequence of (key, doc) pairs, not generator", "items"),
    (lambda db, c: c.put_many("ab"), TypeError, "items must be a sequence of (key, doc) pairs, not str", "items"),
    (lambda db, c: c.put_many([(1, {}), 3]), TypeError,
     "items must be a sequence of (key, doc) pairs, found int", "items"),
    (lambda db, c: c.put_many([(1,)]), TypeError,
     "items must be a sequence of (key, doc) pairs, found tuple of length 1", "items"),
    (lambda db, c: c.iter_("0", False), TypeError, "mode must be int, not str", "mode"),
    (lambda db, c: c.prefix_("a", 1.0), TypeError, "mode must be int, not float", "mode"),
    (lambda db, c: c.range_(None, None, 256), OverflowError, "mode must be from 0 to 255, not 256", "mode"),
    (lambda db, c: c.iter_(-1, False), OverflowError, "mode must be from 0 to 255, not -1", "mode"),
    (lambda db, c: c.iter_(2**70, False), OverflowError, "mode must be from 0 to 255", "mode"),
    (lambda db, c: _tarvex.open(durable=1), TypeError, "durable must be bool, not int", "durable"),
    (lambda db, c: _tarvex.open(b"x.db"), TypeError, "path must be str, not bytes", "path"),
    (lambda db, c: _tarvex.open(BytesPath()), TypeError, "path must be str, not bytes", "path"),
]


@pytest.mark.parametrize("call, error, text, parameter", ARGUMENT_ERRORS)
def test_a_wrong_argument_says_what_was_expected(db, coll, call, error, text, parameter):
    with pytest.raises(error) as refused:
        call(db, coll)
    assert refused.value.args == (text,)
    assert refused.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda db, c: c.get(1, 2), "get() takes 1 positional argument but 2 were given"),
        (lambda db, c: c.put(1, {}, 2), "put() takes 2 positional arguments but 3 were given"),
        (lambda db, c: _tarvex.open(None, True, 3), "open() takes 2 positional arguments but 3 were given"),
        (lambda db, c: c.get(), "get() missing required argument 'key'"),
        (lambda db, c: c.put(1, {}, key=2), "put() got multiple values for argument 'key'"),
        (lambda db, c: db.has(name="a", other=1), "has() got an unexpected keyword argument 'other'"),
        # The point reads take their key without a tuple; every other shape is bound as above.
        (lambda db, c: c.contains(1, 2), "contains() takes 1 positional argument but 2 were given"),
        (lambda db, c: c.contains(), "contains() missing required argument 'key'"),
        (lambda db, c: c.get(1, key=1), "get() got multiple values for argument 'key'"),
        (lambda db, c: c.contains(k=1), "contains() got an unexpected keyword argument 'k'"),
        (lambda db, c: c.get(1, 2, key=3), "get() takes 1 positional argument but 2 were given"),
    ],
)
def test_a_call_of_the_wrong_shape_names_the_method(db, coll, call, text):
    with pytest.raises(TypeError) as refused:
        call(db, coll)
    assert refused.value.args == (text,)


def test_a_point_read_takes_its_key_by_name_or_position(coll):
    coll.put(("k", 1), {"a": 1})
    assert coll.get(("k", 1)) == coll.get(key=("k", 1)) == {"a": 1}
    assert coll.contains(("k", 1)) is coll.contains(key=("k", 1)) is True
    assert coll.contains(key=("k", 2)) is False
    with pytest.raises(KeyError) as missing:
        coll.get(key=("k", 2))
    assert missing.value.args == ("('k', 2)",)
