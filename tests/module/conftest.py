"""Finds the built package (tarvex/ with the extension, and _tarvex.py beside it):
TARVEX_BUILD_DIR when set, else the release build; SANITIZED tells whether that build's
extension is built for AddressSanitizer. Holds the seed of the randomized tests:
VORN_TEST_SEED when set, the variable the C++ tests read, else a fresh one; the run's
report ends with it.

A test that could hang (threads it joins, waits, forks, a call made from inside another)
runs in a process of its own with a time limit: either it starts its children through
run_within, or it is marked `@pytest.mark.in_subprocess(timeout=seconds)` and runs whole
in a pytest of its own. A child that hangs is killed and fails its test with what it
printed, and the run goes on."""

import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile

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


PYTHON = "/usr/bin/python3"
# Names the one test that a pytest started by the in_subprocess marker runs itself.
IN_SUBPROCESS = "TARVEX_TEST_IN_SUBPROCESS"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "in_subprocess(timeout): runs the test in a pytest of its own, killed after `timeout` seconds")


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"seed {SEED} (rerun with VORN_TEST_SEED={SEED})")


def run_within(seconds, command, **options):
    """Runs `command` as subprocess.run does, its output captured as text, and gives the
    CompletedProcess. It runs in a process group of its own: when it has not ended after
    `seconds`, the group (every process it started) is killed and the test fails with
    what it printed."""
    hung = False
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                          **options) as child:
        try:
            stdout, stderr = child.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            stdout, stderr = child.communicate()
            hung = True
    if hung:
        pytest.fail(f"{' '.join(map(str, command))}\ndid not end within {seconds} s and was killed; its output:\n"
                    f"{stdout}\n{stderr}", pytrace=False)
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """A test marked in_subprocess runs in a pytest started for it alone, with this run's
    seed and build; its fixtures are made there afresh (those made here go unused)."""
    marker = pyfuncitem.get_closest_marker("in_subprocess")
    if marker is None or os.environ.get(IN_SUBPROCESS) == pyfuncitem.nodeid:
        return None
    root = pyfuncitem.config.rootpath
    seconds = marker.kwargs["timeout"]
    with tempfile.TemporaryDirectory(prefix="tarvex-test-") as scratch:
        done = run_within(
            seconds,
            # Shortly before it is killed, the child prints where each of its threads is.
            [PYTHON, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", f"faulthandler_timeout={seconds * 0.9}",
             "--rootdir", str(root), "--basetemp", os.path.join(scratch, "tmp"), pyfuncitem.nodeid],
            cwd=root,
            env={**os.environ, IN_SUBPROCESS: pyfuncitem.nodeid, "VORN_TEST_SEED": str(SEED),
                 "TARVEX_BUILD_DIR": str(BUILD_DIR)},
        )
    if done.returncode != 0:
        pytest.fail(f"failed in its own pytest:\n{done.stdout}\n{done.stderr}", pytrace=False)
    return True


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
