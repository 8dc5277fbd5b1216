"""Input that cannot be stored faithfully or safely: refused before anything is written."""

import collections
import os
import pathlib
import sys
import textwrap

import pytest

import _tarvex
from conftest import PYTHON, run_within

SURROGATES_REFUSED = "surrogates not allowed"
TOO_LARGE = "The value (length={}) being inserted exceeds the maximum of 3GiB"


@pytest.fixture
def stored(path):
    """A file database holding one collection with a few entries, and its bytes on disk."""
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put_many([(i, {"i": i}) for i in range(5)])
    yield db, coll, lambda: pathlib.Path(path).read_bytes()
    db.close()


def assert_unchanged(db, coll, file_bytes, before):
    assert db.names() == ["c"]
    assert list(coll.iter_(2, False)) == [(i, {"i": i}) for i in range(5)]
    # No transaction committed: a commit rewrites the header.
    assert file_bytes() == before


# Two file names that are not UTF-8 come to Python with their bytes surrogate-escaped.
ESCAPED_NAMES = [os.fsdecode(b"\xff"), os.fsdecode(b"\xfe")]

SURROGATE_KEYS = ["\ud800", "\udfff", "a\ud800b", ("x", "\udfff"), (1, "\ud800", b"z")] + ESCAPED_NAMES
SURROGATE_DOCUMENTS = [
    {"s": "\ud800"},
    {"ok": 1, "s": "x\udfff"},
    {"a": {"b": [1, {"c": "\udc80"}]}},
    {"l": ["fine", ESCAPED_NAMES[0]]},
    # A field name is stored text too.
    {"\ud800": 1},
    {"ok": 1, "a": {"x\udfff": [1]}},
    collections.OrderedDict([("ok", 1), (ESCAPED_NAMES[1], 2)]),
]


def test_a_lone_surrogate_is_a_value_error():
    assert issubclass(UnicodeEncodeError, ValueError)


@pytest.mark.parametrize("key", SURROGATE_KEYS, ids=repr)
def test_a_key_with_a_lone_surrogate_is_refused_by_every_call_and_nothing_is_written(stored, key):
    db, coll, file_bytes = stored
    before = file_bytes()
    calls = [
        lambda: coll.put(key, {}),
        lambda: coll.put_many([(10, {}), (key, {})]),
        lambda: coll.get(key),
        lambda: coll.contains(key),
        lambda: coll.delete(key),
        lambda: coll.range_(key, None, 0),
        lambda: coll.range_(None, key, 0),
        lambda: coll.prefix_(key, 0),
    ]
    for call in calls:
        with pytest.raises(UnicodeEncodeError, match=SURROGATES_REFUSED):
            call()
    assert_unchanged(db, coll, file_bytes, before)


def test_distinct_escaped_file_names_no_longer_collapse_into_one_key(coll):
    for name in ESCAPED_NAMES:
        with pytest.raises(UnicodeEncodeError):
            coll.put(name, {"name": name})
    assert coll.len() == 0
    # Their bytes are what can be stored faithfully, and stay apart.
    for name in ESCAPED_NAMES:
        coll.put(os.fsencode(name), {})
    assert list(coll.iter_(0, False)) == [b"\xfe", b"\xff"]


@pytest.mark.parametrize("document", SURROGATE_DOCUMENTS, ids=repr)
def test_a_document_with_a_lone_surrogate_at_any_depth_is_refused_and_nothing_is_written(stored, document):
    db, coll, file_bytes = stored
    before = file_bytes()
    with pytest.raises(UnicodeEncodeError, match=SURROGATES_REFUSED):
        coll.put(1, document)
    with pytest.raises(UnicodeEncodeError, match=SURROGATES_REFUSED):
        coll.put_many([(10, {"fine": 1}), (11, document)])
    assert_unchanged(db, coll, file_bytes, before)


def test_a_str_subclass_whose_text_holds_a_lone_surrogate_is_refused(coll):
    class Lone(str):
        def __str__(self):
            return "x\ud800"

    with pytest.raises(UnicodeEncodeError):
        coll.put(Lone("k"), {})
    with pytest.raises(UnicodeEncodeError):
        coll.put("k", {"v": Lone("v")})
    assert coll.len() == 0


def test_text_outside_the_basic_plane_is_stored_and_read_back(coll):
    text = "\U0001F600 \u00e9 \x00"
    coll.put((text, 1), {"t": text, "l": [text]})
    assert coll.get((text, 1)) == {"t": text, "l": [text]}
    assert list(coll.prefix_(text[:1], 0)) == [(text, 1)]


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "make_path",
    [str, os.fsencode, pathlib.Path, FsPath, lambda text: FsPath(os.fsencode(text))],
    ids=["str", "bytes", "Path", "PathLike-str", "PathLike-bytes"],
)
def test_a_path_with_an_embedded_nul_is_refused_and_creates_no_file(tmp_path, make_path):
    with pytest.raises(ValueError) as refused:
        _tarvex.open(make_path(str(tmp_path / "a\x00b")))
    assert refused.value.args == ("embedded null byte",)
    assert list(tmp_path.iterdir()) == []


class ClaimedLength:
    """A sequence whose `__len__` says what it is told to, whatever it holds."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.items[index]


# Past the most put_many reserves before it has seen the pairs (4096), and below it.
@pytest.mark.parametrize("count", [300, 3 * 4096 + 5])
@pytest.mark.parametrize(
    "length",
    [10**12, sys.maxsize, 2**64, 0, 1, 3, 4096, -1, RuntimeError("no length")],
    ids=repr,
)
def test_put_many_takes_a_claimed_length_only_as_a_hint(coll, length, count):
    items = [(i, {"i": i}) for i in range(count)]
    assert coll.put_many(ClaimedLength(items, length)) is None
    assert list(coll.iter_(2, False)) == items


LIMIT = 0xC0000000
MIB = 2**20


def encoded_length(key):
    """The length of a key's stored form, each distinct part measured once."""
    lengths = {}
    for part in key if isinstance(key, tuple) else (key,):
        if id(part) not in lengths:
            if isinstance(part, int):
                lengths[id(part)] = 9
            else:
                body = part.encode() if isinstance(part, str) else part
                lengths[id(part)] = 2 + len(body) + body.count(0)
    return sum(lengths[id(part)] for part in key) if isinstance(key, tuple) else lengths[id(key)]


# Keys over the limit made of one 1 MiB part: just over it, and a thousand times over.
KEYS_OVER_THE_LIMIT = {
    "text": 'key = ("x" * 2**20,) * 3073',
    "zero-bytes": 'key = (b"\\0" * 2**20,) * 1537',
    "text repeated 2**20 times": 'key = ("x" * 2**20,) * 2**20',
    "zero-bytes repeated 2**20 times": 'key = (b"\\0" * 2**20,) * 2**20',
}


def key_over_the_limit(name):
    scope = {}
    exec(KEYS_OVER_THE_LIMIT[name], scope)
    return scope["key"]


@pytest.mark.parametrize("name", KEYS_OVER_THE_LIMIT)
def test_a_key_over_the_limit_is_refused_with_its_length_and_nothing_is_written(stored, name):
    db, coll, file_bytes = stored
    before = file_bytes()
    key = key_over_the_limit(name)
    length = encoded_length(key)
    assert length > LIMIT
    for call in [lambda: coll.put(key, {}), lambda: coll.put_many([(10, {}), (key, {})])]:
        with pytest.raises(_tarvex.Error) as refused:
            call()
        assert refused.value.args == (TOO_LARGE.format(length),)
    assert_unchanged(db, coll, file_bytes, before)


# Counting the escapes matters: unescaped, the zero bytes would seem to fit, and their
# copy would be made.
@pytest.mark.parametrize("name", ["text", "zero-bytes"])
def test_the_refusal_of_a_key_over_the_limit_copies_none_of_it(path, name):
    # With the address space capped a gigabyte above what the process holds, a copy of
    # the gigabytes the key encodes to cannot even be made.
    script = textwrap.dedent(
        f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(_tarvex.__file__)!r})
        import _tarvex
        db = _tarvex.open({path!r})
        coll = db.collection("c")
        {KEYS_OVER_THE_LIMIT[name]}
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
        cap = size * 1024 + 2**30
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            coll.put(key, {{}})
        except _tarvex.Error as error:
            print(error.args[0])
        db.close()
        """
    )
    done = run_within(120, [PYTHON, "-c", script])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == TOO_LARGE.format(encoded_length(key_over_the_limit(name)))


TEXT = "x" * MIB


def stored_order(key):
    """The order of stored keys: part by part, ints before texts before byte strings, a
    key before the longer keys it leads."""
    parts = key if isinstance(key, tuple) else (key,)
    return [(0 if isinstance(p, int) else 1 if isinstance(p, str) else 2, p) for p in parts]


# Keys near the long bounds below: some lead them, some part from them early or late.
NEAR_KEYS = [
    5,
    (),
    "x",
    "y",
    b"x",
    TEXT,
    TEXT[:-1] + "w",
    TEXT + "x",
    (TEXT, "x"),
    (TEXT, "y"),
    (TEXT, TEXT),
    (TEXT, TEXT, 0),
    (TEXT, TEXT, "y"),
    (TEXT, TEXT, b""),
    (TEXT, TEXT + "x"),
]

# Keys too long to be stored: far over the limit, and one byte over it.
LONG_BOUNDS = {
    "32 GiB": lambda: (TEXT,) * 2**15,
    "32 GiB of zero bytes after two texts": lambda: (TEXT, TEXT) + (b"\0" * MIB,) * 2**14,
    "32 GiB after a stored key": lambda: (TEXT, TEXT, "y") + (TEXT,) * 2**15,
    "one byte over": lambda: (TEXT,) * 3071 + ("x" * (LIMIT + 1 - 3071 * (MIB + 2) - 2),),
}


@pytest.fixture
def near(coll):
    coll.put_many([(key, {}) for key in NEAR_KEYS])
    return coll, sorted(NEAR_KEYS, key=stored_order)


def test_the_long_bounds_are_too_long_to_store():
    lengths = {name: encoded_length(make()) for name, make in LONG_BOUNDS.items()}
    assert lengths["one byte over"] == LIMIT + 1
    assert all(length > LIMIT for length in lengths.values())


@pytest.mark.parametrize("name", LONG_BOUNDS)
def test_a_key_too_long_to_store_is_missing_at_once_and_nothing_is_written(stored, name):
    db, coll, file_bytes = stored
    before = file_bytes()
    key = LONG_BOUNDS[name]()
    for collection in [coll, db.collection("absent")]:
        with pytest.raises(KeyError) as missing:
            collection.get(key)
        # The key itself: a text of it would be as long as its stored form.
        assert len(missing.value.args) == 1 and missing.value.args[0] is key
        assert collection.contains(key) is False
        with pytest.raises(KeyError) as missing:
            collection.delete(key)
        assert len(missing.value.args) == 1 and missing.value.args[0] is key
        assert list(collection.prefix_(key, 0)) == []
    assert_unchanged(db, coll, file_bytes, before)


def test_a_key_too_long_to_store_meets_a_closed_database_as_any_key_does(db, coll):
    key = LONG_BOUNDS["32 GiB"]()
    db.close()
    for call in [coll.get, coll.contains, coll.delete, lambda k: coll.range_(k, None, 0), lambda k: coll.prefix_(k, 0)]:
        with pytest.raises(_tarvex.Error, match="database is closed"):
            call(key)


@pytest.mark.parametrize("name", LONG_BOUNDS)
def test_a_bound_too_long_to_store_selects_what_its_whole_stored_form_would(near, name):
    coll, ordered = near
    bound = LONG_BOUNDS[name]()
    # Bounds of every kind on the other end: open, stored keys on either side, the same.
    others = [None, TEXT, (TEXT, TEXT), (TEXT, "y"), "y", bound]
    for other in others:
        for start, stop in [(bound, other), (other, bound)]:
            expected = [
                key
                for key in ordered
                if (start is None or stored_order(start) <= stored_order(key))
                and (stop is None or stored_order(key) < stored_order(stop))
            ]
            assert list(coll.range_(start, stop, 0)) == expected, (name, other is bound, start is bound)


@pytest.mark.parametrize("name", LONG_BOUNDS)
def test_a_prefix_too_long_to_store_leads_no_key(near, name):
    coll, ordered = near
    prefix = LONG_BOUNDS[name]()
    assert list(coll.prefix_(prefix, 0)) == []
    # Its leading parts as a prefix of their own still lead what they lead.
    leading = prefix[:2]
    assert list(coll.prefix_(leading, 0)) == [key for key in ordered if stored_order(key)[:2] == stored_order(leading)]


class Rewriting(str):
    """A text value whose `str()` runs `change` (on the document being stored) first."""

    def __new__(cls, change):
        text = super().__new__(cls, "v")
        text.change = change
        return text

    def __str__(self):
        self.change()
        return "v"


class ClaimsMissing(dict):
    def __iter__(self):
        return iter(["i", "missing"])


class ClaimsFewer(dict):
    def __iter__(self):
        return iter(["i"])


class Endless(dict):
    """Gives its one key over and over; a walk that does not stop fails rather than hangs."""

    def __iter__(self):
        for _ in range(100000):
            yield "i"
        raise AssertionError("walked on")


class SortedKeys(dict):
    """Walks a copy of its keys, which a change made meanwhile leaves as it was."""

    def __iter__(self):
        return iter(sorted(dict.keys(self)))


class OwnHash(str):
    def __hash__(self):
        return 7


def growing():
    document = {"i": 1}
    document["v"] = Rewriting(lambda: document.setdefault("new", 1))
    return document


def rebuilt():
    # Five entries fill the dict, so the insert rebuilds it and the walk goes on at
    # moved entries, meeting as many as it holds.
    document = {"a": None, "b": 1, "c": 2, "d": 3, "e": 4}
    document["a"] = Rewriting(lambda: (document.pop("a"), document.setdefault("z", 0)))
    return document


def swapped_behind_a_copy():
    document = SortedKeys(a=None, b="b-text")
    document["a"] = Rewriting(lambda: (document.pop("a"), document.setdefault("c", 0)))
    return document


def nested_shrinking():
    inner = {"i": 1}
    inner["v"] = Rewriting(lambda: inner.pop("i"))
    return {"l": [0, {"inner": inner}]}


# Documents whose dicts change, or misstate what they hold, while they are encoded: the
# caller's objects, refused with the path of the dict, as CPython refuses a dict changed
# while iterated; and keys that would store two fields of one name.
CHANGING_DOCUMENTS = [
    (growing, RuntimeError, "dictionary changed size during iteration at $"),
    (rebuilt, RuntimeError, "dictionary keys changed during iteration at $"),
    (swapped_behind_a_copy, RuntimeError, "dictionary keys changed during iteration at $"),
    (nested_shrinking, RuntimeError, "dictionary changed size during iteration at $.l[1].inner"),
    (lambda: ClaimsMissing(i=1, j=2), RuntimeError, "dictionary keys changed during iteration at $"),
    (lambda: {"sub": ClaimsFewer(i=1, j=2)}, RuntimeError, "dictionary changed size during iteration at $.sub"),
    (lambda: Endless(i=1), RuntimeError, "dictionary keys changed during iteration at $"),
    (lambda: {"k": 1, OwnHash("k"): 2}, ValueError, "duplicate field name at $.k"),
]


@pytest.mark.parametrize("make, error, text", CHANGING_DOCUMENTS, ids=[case[2] for case in CHANGING_DOCUMENTS])
def test_a_document_changed_while_it_is_encoded_is_refused_and_nothing_is_written(stored, make, error, text):
    db, coll, file_bytes = stored
    before = file_bytes()
    for call in [lambda: coll.put(1, make()), lambda: coll.put_many([(10, {"fine": 1}), (11, make())])]:
        with pytest.raises(error) as refused:
            call()
        assert refused.value.args == (text,)
    assert_unchanged(db, coll, file_bytes, before)
