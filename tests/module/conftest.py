"""Finds the built package (tarvex/ with the extension, and _tarvex.py beside it):
TARVEX_BUILD_DIR when set, else the release build; SANITIZED tells whether that build's
extension is built for AddressSanitizer. Holds the seed of the randomized tests:
VORN_TEST_SEED when set, the variable the C++ tests read, else a fresh one; the run's
report ends with it."""

import os
import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Absolute, so that the children the tests start in other directories find it too.
BUILD_DIR = pathlib.Path(os.environ.get("TARVEX_BUILD_DIR", ROOT / "build" / "release")).resolve()
EXTENSION = BUILD_DIR / "tarvex" / "_tarvex.abi3.so"

if not EXTENSION.exists():
    raise RuntimeError(f"tarvex/_tarvex.abi3.so not found in {BUILD_DIR}; build it first (make build)")
sys.path.insert(0, str(BUILD_DIR))
SANITIZED = b"__asan_init" in EXTENSION.read_bytes()

import pytest  # noqa: E402

import _tarvex  # noqa: E402

SEED = int(os.environ["VORN_TEST_SEED"], 0) if os.environ.get("VORN_TEST_SEED") else random.randrange(2**64)


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"seed {SEED} (rerun with VORN_TEST_SEED={SEED})")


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
