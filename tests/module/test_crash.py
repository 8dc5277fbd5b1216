"""Crashes from Python: a child process writes and dies (os._exit from a timer thread, or
SIGKILL from this process) in the middle of its puts; the file is then reopened here.
With durable=True every put the child saw return is there; with durable=False the
collection is a state the writer passed through, at least its last synced commit."""

import os
import random
import signal
import subprocess
import sys
import textwrap

import pytest

import _tarvex
from conftest import BUILD_DIR, SEED

CHILD = textwrap.dedent(
    """
    import os, sys, threading
    sys.path.insert(0, sys.argv[1])
    import _tarvex
    path, durable, exit_after, start = sys.argv[2], sys.argv[3] == "1", float(sys.argv[4]), int(sys.argv[5])
    db = _tarvex.open(path, durable=durable)
    coll = db.collection("c")
    if exit_after > 0:
        threading.Timer(exit_after, lambda: os._exit(0)).start()
    print("ready", flush=True)
    i = start
    while True:
        coll.put(i, {"i": i, "pad": "x" * (i % 300)})
        # Every few puts overwrite an earlier key, so that states differ in content too.
        if i % 7 == 0:
            coll.put(start, {"i": i, "pad": ""})
        print(i, flush=True)
        i += 1
    """
)


def run_child(path, durable, how, start, rng):
    exit_after = rng.uniform(0.05, 0.4) if how == "exit" else 0
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(BUILD_DIR), path, "1" if durable else "0", str(exit_after), str(start)],
        stdout=subprocess.PIPE, text=True,
    )
    assert child.stdout.readline().strip() == "ready"
    acknowledged = []
    kill_at = rng.randrange(20, 200)
    for line in child.stdout:
        acknowledged.append(int(line))
        if how == "kill" and len(acknowledged) == kill_at:
            os.kill(child.pid, signal.SIGKILL)
            break
    # The child goes on until the signal lands: what it printed meanwhile returned too.
    acknowledged.extend(int(line) for line in child.stdout)
    child.wait()
    child.stdout.close()
    return acknowledged


def expected_state(start, last):
    """The collection after the child's loop completed the put of `last` (None: none)."""
    state = {}
    if last is None:
        return state
    for i in range(start, last + 1):
        state[i] = {"i": i, "pad": "x" * (i % 300)}
        if i % 7 == 0:
            state[start] = {"i": i, "pad": ""}
    return state


def read_all(path):
    db = _tarvex.open(path)
    items = dict(db.collection("c").iter_(2, False))
    db.close()
    return items


@pytest.mark.in_subprocess(timeout=120)
@pytest.mark.parametrize("how", ["exit", "kill"])
def test_durable_puts_that_returned_survive(path, how):
    rng = random.Random(SEED)
    print(f"crash test seed: {SEED} (set VORN_TEST_SEED to replay)")
    acknowledged = run_child(path, True, how, 0, rng)
    assert acknowledged, "the child wrote nothing before it died"
    stored = read_all(path)
    for i in acknowledged:
        assert i in stored, f"put {i} returned but is missing (seed {SEED})"
    # Nothing beyond the put in flight.
    assert max(stored) <= acknowledged[-1] + 1
    # A second crash on the recovered file.
    more = run_child(path, True, how, 100000, rng)
    stored = read_all(path)
    assert all(i in stored for i in acknowledged + more)


@pytest.mark.in_subprocess(timeout=120)
@pytest.mark.parametrize("how", ["exit", "kill"])
def test_deferred_puts_leave_a_state_the_writer_passed_through(path, how):
    rng = random.Random(SEED)
    print(f"crash test seed: {SEED} (set VORN_TEST_SEED to replay)")
    # A synced base: written durably and closed cleanly.
    base = _tarvex.open(path)
    base.collection("c").put_many([(-i, {"base": i}) for i in range(1, 11)])
    base.close()
    start = 0
    acknowledged = run_child(path, False, how, start, rng)
    stored = read_all(path)
    base_items = {-i: {"base": i} for i in range(1, 11)}
    assert {k: v for k, v in stored.items() if k < 0} == base_items, f"seed {SEED}"
    written = {k: v for k, v in stored.items() if k >= 0}
    last = max(written) if written else None
    assert last is None or not acknowledged or last <= acknowledged[-1] + 1
    candidates = [expected_state(start, last)]
    if last is not None and last % 7 == 0:
        # The crash may fall between the put of `last` and the overwrite after it.
        partial = expected_state(start, last - 1)
        partial[last] = {"i": last, "pad": "x" * (last % 300)}
        candidates.append(partial)
    assert written in candidates, f"not a state the writer passed through (seed {SEED})"
