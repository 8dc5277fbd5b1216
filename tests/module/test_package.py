"""The package users import: `tarvex` re-exports the extension's own objects, its errors
pickle, its stub agrees with the built extension, and pip installs it from the source."""

import os
import pickle
import shutil
import sys
import textwrap

import pytest

import _tarvex
import tarvex
from conftest import BUILD_DIR, ROOT, SANITIZED, run_within


def test_the_package_names_are_the_extensions_own_objects():
    for name in _tarvex.__all__:
        assert getattr(tarvex, name) is getattr(_tarvex, name)
    assert _tarvex is tarvex._tarvex
    assert set(_tarvex.__all__) <= set(tarvex.__all__)
    assert isinstance(tarvex.__version__, str) and tarvex.__version__


def test_the_scan_modes_are_named_ints():
    assert issubclass(tarvex.ScanMode, int)
    assert (tarvex.KEYS, tarvex.VALUES, tarvex.ITEMS) == (0, 1, 2)
    assert [tarvex.KEYS, tarvex.VALUES, tarvex.ITEMS] == list(tarvex.ScanMode)


def test_the_named_scan_modes_pass_where_the_scans_take_a_mode(coll):
    coll.put_many([(1, {"a": 1}), (2, {"a": 2})])
    assert list(coll.iter_(tarvex.KEYS, True)) == [2, 1]
    assert list(coll.range_(2, None, tarvex.VALUES)) == [{"a": 2}]
    assert list(coll.prefix_((1,), tarvex.ITEMS)) == [(1, {"a": 1})]


def test_an_error_pickles_as_itself(db):
    copy = pickle.loads(pickle.dumps(tarvex.Error("x")))
    assert type(copy) is tarvex.Error and copy.args == ("x",)
    db.close()
    with pytest.raises(tarvex.Error) as raised:
        db.names()
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is tarvex.Error and copy.args == ("database is closed",)


def typing_environment():
    return {**os.environ, "PYTHONPATH": str(BUILD_DIR), "MYPYPATH": str(BUILD_DIR)}


def test_the_stub_agrees_with_the_built_extension(tmp_path):
    # stubtest imports the package and its extension and compares every class, method,
    # parameter and default with the stub; a name missing on either side fails it.
    checked = run_within(300, [sys.executable, "-m", "mypy.stubtest", "tarvex"], cwd=tmp_path,
                         env=typing_environment())
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_typed_code_passes_mypy_strict(tmp_path):
    program = tmp_path / "typed.py"
    program.write_text(textwrap.dedent(
        """
        import datetime
        from typing import Any, TypedDict

        import tarvex

        class Person(TypedDict):
            name: str
            born: int

        def titles(coll: tarvex.Collection) -> list[str]:
            found: list[str] = []
            for doc in coll.range_("a", None, tarvex.VALUES):
                found.append(str(doc["title"]))
            return found

        db: tarvex.Database = tarvex.open(None, durable=False)
        books = db.collection("books")
        books.put(("b", 1), {"title": "B", "at": datetime.datetime(2020, 1, 1)})
        books.put_many([("a", {"title": "A"}), (b"z", {})])
        ada: Person = {"name": "Ada", "born": 1815}
        people = db.collection("people")
        people.put("ada", ada)
        rows: list[tuple[str, Person]] = [("alan", {"name": "Alan", "born": 1912}), ("ada", ada)]
        people.put_many(rows)
        doc: dict[str, Any] = books.get("a")
        edge: tuple[object, dict[str, Any]] | None = books.first()
        count: int = books.len()
        present: bool = books.contains(("b", 1))
        scan: tarvex.CollectionIter = books.prefix_(("b",), tarvex.ITEMS)
        try:
            books.delete("missing")
        except KeyError:
            pass
        except tarvex.Error as error:
            print(error.args)
        names: list[str] = db.names()
        db.drop("books")
        db.close()
        print(titles, doc, edge, count, present, list(scan), names, db.has("books"))
        """
    ))
    checked = run_within(
        300, [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(program)],
        cwd=tmp_path, env=typing_environment(),
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr


USE_INSTALLED = textwrap.dedent(
    """
    import os, pickle, sys
    import tarvex, _tarvex
    assert tarvex.__file__.startswith(sys.argv[1]), tarvex.__file__
    assert _tarvex is tarvex._tarvex
    db = tarvex.open(os.path.join(sys.argv[2], "file.db"))
    db.collection("c").put(("k", 1), {"v": [1.5, None]})
    db.close()
    db = tarvex.open(os.path.join(sys.argv[2], "file.db"))
    assert db.collection("c").get(("k", 1)) == {"v": [1.5, None]}
    copy = pickle.loads(pickle.dumps(tarvex.Error("x")))
    assert type(copy) is tarvex.Error and copy.args == ("x",)
    print("ok")
    """
)

IGNORED = shutil.ignore_patterns("build", ".git", "__pycache__", ".pytest_cache", ".hypothesis", "*.egg-info",
                                 ".mypy_cache")


# The package it builds and runs is a release build of its own, not the build under test,
# and its compilers would run under the preloaded sanitizer runtime, several times slower.
@pytest.mark.skipif(SANITIZED, reason="builds and tests a release build of its own, which the release run covers")
def test_pip_installs_the_package_from_a_copy_of_the_source(tmp_path):
    # The slow one: a whole build of the engine and the extension, as a fresh clone does.
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, ignore=IGNORED)
    target = tmp_path / "site"
    # A whole build of the module, which takes minutes on a busy machine.
    installed = run_within(
        3600,
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--target", str(target), "."],
        cwd=source,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert sorted(path.name for path in (target / "tarvex").iterdir() if path.name != "__pycache__") == [
        "__init__.py", "_tarvex.abi3.so", "_tarvex.pyi", "py.typed",
    ]
    # The package build configured nothing of the tests or benchmarks.
    caches = list(source.glob("build/temp.*/cmake/CMakeCache.txt"))
    assert len(caches) == 1
    cache = caches[0].read_text()
    assert "VORN_BUILD_TESTS:BOOL=OFF" in cache
    assert "GTest_DIR" not in cache and "benchmark_DIR" not in cache and "leveldb_DIR" not in cache
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    used = run_within(120, [sys.executable, "-c", USE_INSTALLED, str(target), str(elsewhere)], cwd=elsewhere,
                      env={**os.environ, "PYTHONPATH": str(target)})
    assert used.returncode == 0 and used.stdout == "ok\n", used.stdout + used.stderr
