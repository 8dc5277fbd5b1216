"""The example in the README's "Using tarvex" runs as written, prints what the README says
it prints, and passes mypy --strict against the package's stub; and the README's other
claims that a program can check: its errors, its key order, the libraries the extension
loads, where `import tarvex` finds the package."""

import datetime
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tarvex

from conftest import BUILD_DIR, EXTENSION, PYTHON, ROOT, SANITIZED, run_within


def readme_example():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Using tarvex\n"):]
    program = re.search(r"```python\n(.*?)```", section, re.S)
    output = re.search(r"```text\n(.*?)```", section[program.end():], re.S)
    return program.group(1), output.group(1)


@pytest.fixture
def example(tmp_path):
    program, _ = readme_example()
    path = tmp_path / "example.py"
    path.write_text(program)
    return path


def test_the_readme_example_prints_what_the_readme_shows(example, tmp_path):
    _, output = readme_example()
    ran = run_within(120, [sys.executable, str(example)], cwd=tmp_path,
                     env={**os.environ, "PYTHONPATH": str(BUILD_DIR)})
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == output


def test_the_readme_example_passes_mypy_strict(example, tmp_path):
    checked = run_within(
        300, [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(example)],
        cwd=tmp_path, env={**os.environ, "MYPYPATH": str(BUILD_DIR)},
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr


class AddsAKey(str):
    """A text whose str() adds a key to the document that holds it."""

    def __str__(self):
        DOCUMENT["late"] = 1
        return "text"


DOCUMENT = {}


def put_changing_document(people):
    DOCUMENT.clear()
    DOCUMENT["a"] = AddsAKey("x")
    people.put(1, DOCUMENT)


def put_self_holding(people):
    document = {}
    document["self"] = document
    people.put("x", document)


def closed_names(db, people):
    db.close()
    db.names()


def next_inside_its_own_step(db, people):
    """Steps a scan from the `fromtimestamp` of a class put in the place of
    `datetime.datetime`, which the scan's step calls for a stored datetime."""
    people.put(1, {"t": datetime.datetime(2020, 1, 1)})
    scan = people.iter_(tarvex.VALUES, False)
    genuine = datetime.datetime

    class Stepping(genuine):
        @classmethod
        def fromtimestamp(cls, seconds, tz=None):
            next(scan)
            return genuine.fromtimestamp(seconds, tz)

    datetime.datetime = Stepping
    try:
        next(scan)
    finally:
        datetime.datetime = genuine


# The README's statements on errors, each as the README gives it: the call, the exception,
# its arguments, and the note it carries (None: none at all).
README_ERRORS = [
    ("closed", closed_names, tarvex.Error, ("database is closed",), None),
    ("missing key", lambda db, people: people.get("bob"), KeyError, ("'bob'",), None),
    ("missing collection", lambda db, people: db.drop("nope"), KeyError, ("nope",), None),
    ("key type", lambda db, people: people.put(1.5, {}), TypeError,
     ("invalid key type float (expected str | int | bytes | tuple of those)",), None),
    ("key range", lambda db, people: people.put(2**64, {}), ValueError, ("int key outside 64-bit range",), None),
    ("empty name", lambda db, people: db.collection(""), ValueError, ("collection name must be non-empty",), "name"),
    ("NUL in a path", lambda db, people: tarvex.open("a\0b"), ValueError, ("embedded null byte",), "path"),
    ("next inside its own step", next_inside_its_own_step, ValueError, ("iterator already executing",), None),
    ("surrogate key", lambda db, people: people.put("\ud800", {}), UnicodeEncodeError,
     ("utf-8", "\ud800", 0, 1, "surrogates not allowed"), None),
    ("surrogate field name", lambda db, people: people.put(1, {"\ud800": 1}), UnicodeEncodeError,
     ("utf-8", "\ud800", 0, 1, "surrogates not allowed"), None),
    ("surrogate collection name", lambda db, people: db.collection("\ud800"), UnicodeEncodeError,
     ("utf-8", "\ud800", 0, 1, "surrogates not allowed"), "name"),
    ("document changed", lambda db, people: put_changing_document(people), RuntimeError,
     ("dictionary changed size during iteration at $",), None),
    ("document nesting", lambda db, people: put_self_holding(people), RecursionError,
     ("document nested more than 1000 levels deep",), None),
    ("document value", lambda db, people: people.put(1, {"a": [1, (2,)]}), TypeError,
     ("unsupported type tuple at $.a[1]",), None),
    ("mode", lambda db, people: people.iter_(256, False), OverflowError,
     ("mode must be from 0 to 255, not 256",), "mode"),
    ("put_many lists", lambda db, people: people.put_many([["k", {}]]), TypeError,
     ("items must be a sequence of (key, doc) pairs, found list",), "items"),
    ("put_many generator", lambda db, people: people.put_many(pair for pair in [("k", {})]), TypeError,
     ("items must be a sequence of (key, doc) pairs, not generator",), "items"),
    ("os error", lambda db, people: tarvex.open("/no/such/dir/x.db"), tarvex.Error,
     ("I/O error: No such file or directory (os error 2)",), None),
    ("no context manager", lambda db, people: db.__enter__(), AttributeError, None, None),
    ("no subscript", lambda db, people: people["k"], TypeError, None, None),
    ("no len()", lambda db, people: len(people), TypeError, None, None),
    ("no in", lambda db, people: "k" in people, TypeError, None, None),
    ("no for", lambda db, people: iter(people), TypeError, None, None),
]


@pytest.fixture
def people():
    db = tarvex.open()
    yield db, db.collection("people")
    db.close()


# A step waiting for itself would never return: that case runs in a process of its own.
MAY_HANG = {"next inside its own step"}


@pytest.mark.parametrize("call, error, args, note", [
    pytest.param(*case[1:], id=case[0], marks=[pytest.mark.in_subprocess(timeout=60)] * (case[0] in MAY_HANG))
    for case in README_ERRORS
])
def test_each_error_is_the_one_the_readme_names(people, call, error, args, note):
    with pytest.raises(error) as raised:
        call(*people)
    assert type(raised.value) is error
    if args is not None:
        assert raised.value.args == args
    assert getattr(raised.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_an_os_error_is_not_an_oserror():
    assert not issubclass(tarvex.Error, OSError)


def test_a_collection_is_always_true(people):
    db, coll = people
    assert bool(coll) and bool(db.collection("absent"))


# The README's key order rules: each chain ascends, and every scan follows it.
KEY_ORDERS = [
    [-1, 0, 5, "a", b"a"],
    ["a", ("a", 0), "a\x00", "ab"],
    [5, (5, "a"), 6],
    [(), -(2**63), "", b""],
    [-1, 2, 10, 2**63 - 1],
    ["Z", "a", "\u00e9", "\U0001F600"],
    [b"\x00", b"\x00\x00", b"\x01", b"\xff"],
]


@pytest.mark.parametrize("chain", KEY_ORDERS, ids=repr)
def test_keys_are_kept_in_the_readme_order(people, chain):
    _, coll = people
    coll.put_many([(key, {}) for key in reversed(chain)])
    assert list(coll.iter_(tarvex.KEYS, False)) == chain
    assert list(coll.iter_(tarvex.KEYS, True)) == chain[::-1]


def test_a_one_item_tuple_is_its_item(people):
    _, coll = people
    coll.put((5,), {"a": 1})
    assert coll.get(5) == {"a": 1} and coll.len() == 1


def test_a_tuple_prefix_matches_whole_leading_components(people):
    _, coll = people
    coll.put_many([(key, {}) for key in ["team", ("team", 1), ("team", "x", 2), "teams", "tea"]])
    assert list(coll.prefix_(("team",), tarvex.KEYS)) == ["team", ("team", 1), ("team", "x", 2)]


def test_a_scan_outliving_its_database_says_it_has_been_closed(tmp_path):
    path = str(tmp_path / "scan.db")
    db = tarvex.open(path)
    db.collection("c").put_many([(n, {"pad": b"x" * 200}) for n in range(20000)])
    db.close()

    def scan():
        return tarvex.open(path).collection("c").iter_(tarvex.KEYS, False)

    it = scan()
    with pytest.raises(tarvex.Error) as closed:
        for _ in it:
            pass
    assert closed.value.args == ("Database has been closed",)


def test_a_scan_of_a_database_in_memory_closed_under_it_runs_to_its_end():
    db = tarvex.open()
    db.collection("c").put_many([(n, {"pad": b"x" * 200}) for n in range(20000)])
    it = db.collection("c").iter_(tarvex.KEYS, False)
    db.close()
    assert list(it) == list(range(20000))


def readme_libraries():
    """The libraries the README names: those `readelf -d` shows, and those `ldd` adds."""
    text = (ROOT / "README.md").read_text()
    start = text.index("The extension loads shared libraries of the system")
    paragraph = text[start:text.index("\n\n", start)]
    linked, _, loaded = paragraph.partition("`ldd` adds")
    names = re.compile(r"`((?:lib|ld-)[\w.+-]*\.so[\w.]*)`")
    return set(names.findall(linked)), set(names.findall(loaded))


@pytest.mark.skipif(SANITIZED, reason="the libraries named are those of the release build, which a wheel holds")
def test_the_readme_names_the_libraries_that_readelf_and_ldd_show():
    linked, loaded = readme_libraries()
    dynamic = subprocess.run(["readelf", "-d", str(EXTENSION)], capture_output=True, text=True, check=True).stdout
    assert set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)) == linked
    resolved = subprocess.run(["ldd", str(EXTENSION)], capture_output=True, text=True, check=True).stdout
    shown = {pathlib.PurePath(line.split()[0]).name for line in resolved.splitlines() if line.strip()}
    assert shown - {"linux-vdso.so.1"} == linked | loaded


def test_from_the_clones_root_import_finds_the_source_folder_unless_python_starts_with_p():
    environment = {**os.environ, "PYTHONPATH": str(BUILD_DIR)}
    shadowed = run_within(60, [PYTHON, "-c", "import tarvex"], cwd=ROOT, env=environment)
    assert shadowed.returncode == 1
    assert shadowed.stderr.splitlines()[-1] == "ModuleNotFoundError: No module named 'tarvex._tarvex'"
    found = run_within(60, [PYTHON, "-P", "-c", "import tarvex; print(tarvex.__file__)"], cwd=ROOT, env=environment)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(BUILD_DIR / "tarvex" / "__init__.py")
