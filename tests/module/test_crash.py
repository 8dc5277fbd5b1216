"""Crashes from Python: a child process writes and dies (os._exit from a timer thread, or
SIGKILL from this process) in the middle of its puts; the file is then reopened here.
With durable=True every put the child saw return is there; with durable=False the
collection is a state the writer passed through, at least its last synced commit. A
child killed inside its first open of a new file, at each call that changes the file,
leaves a file that opens as a new database."""

import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import _tarvex
from conftest import BUILD_DIR, SEED, run_within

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


STRACE = shutil.which("strace")
MAGIC = b"vorn\x1a\n\xa9\r\n"
# The calls by which the engine changes a file.
FILE_CHANGING_CALLS = ("ftruncate", "fallocate", "pwrite64", "pwritev", "fsync", "fdatasync")

FIRST_OPEN = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import _tarvex
    db = _tarvex.open(sys.argv[2])
    # Gone before the close, which would change the file again.
    os._exit(0)
    """
)


def strace_command(*arguments):
    """strace with `arguments`; a preloaded sanitizer runtime goes to the traced child only."""
    command = [STRACE, "-f", "-qq", "-o", os.devnull, *arguments]
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        command += ["-E", f"LD_PRELOAD={preload}"]
    return command, env


def first_open_killed_at(path, call, count):
    """A child's first open of `path`, SIGKILLed as it enters its `count`-th `call`, so
    that the file is as every earlier call left it. False when the open finished first."""
    command, env = strace_command("-e", f"inject={call}:signal=KILL:when={count}")
    ran = run_within(120, [*command, sys.executable, "-c", FIRST_OPEN, str(BUILD_DIR), path], env=env)
    if ran.returncode == 0:
        return False
    assert ran.returncode == -signal.SIGKILL, ran.stderr
    return True


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
def test_a_first_open_killed_at_any_call_that_changes_the_file_leaves_a_file_that_opens(tmp_path):
    command, env = strace_command("true")
    if run_within(60, command, env=env).returncode != 0:
        pytest.skip("strace cannot trace here")
    without_magic = 0
    for call in FILE_CHANGING_CALLS:
        for count in range(1, 100):
            path = str(tmp_path / f"{call}-{count}.db")
            if not first_open_killed_at(path, call, count):
                break
            left = open(path, "rb").read()
            without_magic += bool(left) and not left.startswith(MAGIC)
            db = _tarvex.open(path)
            assert db.names() == [], (call, count)
            db.collection("c").put(1, {"killed at": f"{call} {count}"})
            db.close()
            db = _tarvex.open(path)
            assert db.collection("c").get(1) == {"killed at": f"{call} {count}"}
            db.close()
        else:
            pytest.fail(f"the first open made more than 99 calls of {call}")
    # Among them the kills that left a file without the magic, which open used to refuse.
    assert without_magic > 0


# durable=False puts, then a close whose sync is failed by strace, with every write
# after it when asked; the marker call just before the close lets the counts start there.
FAILED_SYNC_CHILD = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import _tarvex
    db = _tarvex.open(sys.argv[2], durable=False)
    db.collection("c").put_many([(i, {"n": i}) for i in range(200)])
    os.access("/tarvex-close-starts", os.F_OK)
    try:
        db.close()
        print("closed")
    except _tarvex.Error as error:
        print(error)
    """
)
MARKER = "/tarvex-close-starts"
WRITES = ("pwrite64", "pwritev")


def calls_before_close(path, sync):
    """The fsyncs the child makes before its close; and of each write call, how many it
    makes before the close's `sync`-th fsync."""
    log = path + ".strace"
    command, env = strace_command("-e", "trace=fsync,access,faccessat,faccessat2," + ",".join(WRITES))
    command[command.index("-o") + 1] = log
    ran = run_within(120, [*command, sys.executable, "-c", FAILED_SYNC_CHILD, str(BUILD_DIR), path], env=env)
    assert ran.returncode == 0 and ran.stdout.strip() == "closed", ran.stderr
    lines = open(log).read().splitlines()
    os.remove(path)
    marker = next(i for i, line in enumerate(lines) if MARKER in line)
    syncs = [i for i, line in enumerate(lines) if "fsync(" in line]
    before = sum(i < marker for i in syncs)
    failing = syncs[before + sync - 1]
    return before, {call: sum(f"{call}(" in line for line in lines[:failing]) for call in WRITES}


LOST = "are lost: I/O error: Input/output error (os error 5)"
IN_DOUBT = ("may be lost (a flush failed; the file may reopen with or without them): I/O error: Input/output error "
            "(os error 5)")


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
@pytest.mark.parametrize("sync,writes_fail,said,kept", [
    (1, False, LOST, 0),
    (2, False, LOST, 0),
    # The header that flips the final commit in stays in the file: it cannot be taken back.
    (2, True, IN_DOUBT, 200),
], ids=["first sync of the close", "second sync of the close", "second sync, and every write after it"])
def test_a_close_whose_sync_fails_names_the_loss_of_durable_false_writes(tmp_path, sync, writes_fail, said, kept):
    # After a failed fsync the kernel may have dropped the pages it covered and marked
    # them clean, and the next fsync succeeds without them: close must not then make the
    # writes durable by a header alone and report success.
    command, env = strace_command("true")
    if run_within(60, command, env=env).returncode != 0:
        pytest.skip("strace cannot trace here")
    path = str(tmp_path / "t.db")
    before, writes = calls_before_close(path, sync)
    injected = ["-e", f"inject=fsync:error=EIO:when={before + sync}"]
    if writes_fail:
        for call, count in writes.items():
            injected += ["-e", f"inject={call}:error=EIO:when={count + 1}+"]
    command, env = strace_command(*injected)
    ran = run_within(120, [*command, sys.executable, "-c", FAILED_SYNC_CHILD, str(BUILD_DIR), path], env=env)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "close failed, writes made with durable=False since the last durable commit " + said
    db = _tarvex.open(path)
    assert db.collection("c").len() == kept
    db.close()
