"""Finds the built package (tarvex/ with the extension, and _tarvex.py beside it):
TARVEX_BUILD_DIR when set, else the release build."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TARVEX_BUILD_DIR", ROOT / "build" / "release"))

if not (BUILD_DIR / "tarvex" / "_tarvex.abi3.so").exists():
    raise RuntimeError(f"tarvex/_tarvex.abi3.so not found in {BUILD_DIR}; build it first (make build)")
sys.path.insert(0, str(BUILD_DIR))

import pytest  # noqa: E402

import _tarvex  # noqa: E402


@pytest.fixture
def db():
    """An in-memory database, closed after the test."""
    database = _tarvex.open()
    yield database
    database.close()


@pytest.fixture
def coll(db):
    return db.collection("c")


@pytest.fixture
def path(tmp_path):
    """The path of a database file that does not exist yet."""
    return str(tmp_path / "test.db")
