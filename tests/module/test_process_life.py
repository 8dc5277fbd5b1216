"""The edges of a process's life, each met in a child process as a program meets it: the
interpreter exiting while other threads still write, Python code (gc callbacks,
finalizers) running while a call writes, and Ctrl-C inside put_many."""

import json
import os
import random
import signal
import subprocess
import textwrap

import pytest

import _tarvex
from conftest import BUILD_DIR, PYTHON, SEED, run_within

def run_child(script, *args, timeout=60):
    """Runs `script` under Debian's Python with the built package importable; a child
    that hangs fails the test when the timeout kills it."""
    prelude = f"import sys\nsys.path.insert(0, {str(BUILD_DIR)!r})\n"
    return run_within(timeout, [PYTHON, "-c", prelude + textwrap.dedent(script), *map(str, args)])


def stored_keys(path):
    db = _tarvex.open(path)
    try:
        return set(db.collection("c").iter_(0, False))
    finally:
        db.close()


# --- Exit while another thread writes.

# The main thread opens DATABASES files in `directory` (0.db, 1.db, ...) and stores 1,000
# documents in each, hands them to a daemon thread that keeps writing to each in turn and
# records in the log every key whose call has returned ("<database> <key>"), lets go of
# its own references, and ends without close(): only the thread holds the databases.
EXIT_CHILD = """
import os, threading, time
import _tarvex

directory, durable, how = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
pause, count = float(sys.argv[4]), int(sys.argv[5])
colls = []
for n in range(count):
    coll = _tarvex.open(os.path.join(directory, f"{n}.db"), durable=durable).collection("c")
    coll.put_many([(i, {"main": i}) for i in range(1000)])
    colls.append(coll)
record = os.open(os.path.join(directory, "log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
encoded = [(k, {"pad": "p" * 100}) for k in range(20000)]

def writer(colls):
    key = 1000
    try:
        while True:
            for n, coll in enumerate(colls):
                if how == "put":
                    coll.put(key, {"thread": key})
                    os.write(record, b"%d %d\\n" % (n, key))
                elif how == "put_many":
                    batch = list(range(key, key + 500))
                    coll.put_many([(k, {"thread": k}) for k in batch])
                    os.write(record, b"".join(b"%d %d\\n" % (n, k) for k in batch))
                elif how == "encode":
                    # Encoding lets go of the interpreter lock now and then, the database
                    # closed or not: the exit finds the thread away from it, and it must
                    # never come back.
                    try:
                        coll.put_many(encoded)
                    except _tarvex.Error:
                        pass
                else:
                    threading.Event().wait()
            key += 500 if how == "put_many" else 1
    except _tarvex.Error as error:
        # The exit closed the database under the thread's feet.
        if str(error) != "database is closed":
            raise

threading.Thread(target=writer, args=(colls,), daemon=True).start()
del coll, colls
time.sleep(pause)
"""

# More than one, so that the exit is seen to close every database, not only the first.
DATABASES = 3
EXIT_CASES = [(durable, how) for durable in (False, True) for how in ("put", "put_many", "encode", "hold")]


@pytest.mark.parametrize("durable,how", EXIT_CASES)
def test_exit_with_a_daemon_thread_writing_keeps_every_acknowledged_write(tmp_path, durable, how):
    rng = random.Random(SEED)
    thread_writes = 0
    for run in range(6):
        directory = tmp_path / str(run)
        directory.mkdir()
        pause = rng.uniform(0.0, 0.1)
        done = run_child(EXIT_CHILD, directory, int(durable), how, pause, DATABASES)
        assert done.returncode == 0, f"run {run} (seed {SEED}, pause {pause:.3f}): {done.returncode} {done.stderr}"
        assert done.stderr == "", done.stderr
        log = directory / "log"
        lines = log.read_text().splitlines() if log.exists() else []
        acknowledged = [set() for _ in range(DATABASES)]
        for line in lines:
            n, key = map(int, line.split())
            acknowledged[n].add(key)
        thread_writes += len(lines)
        for n in range(DATABASES):
            missing = (set(range(1000)) | acknowledged[n]) - stored_keys(str(directory / f"{n}.db"))
            assert not missing, f"run {run} (seed {SEED}): {len(missing)} acknowledged writes lost in database {n}"
    if how in ("put", "put_many"):
        assert thread_writes, "the thread wrote nothing before any exit"


def test_exit_reports_what_its_close_cannot_keep(tmp_path):
    # The disk refuses the growth a deferred write needs: the final commit at exit fails,
    # and the loss is reported as a freed database reports it, not passed over.
    script = """
    import resource, signal
    import _tarvex
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    db = _tarvex.open(sys.argv[1], durable=False)
    coll = db.collection("c")
    size = __import__("os").path.getsize(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        for i in range(100000):
            coll.put(i, {"pad": "x" * 2000})
    except _tarvex.Error as error:
        print(error, flush=True)
    keep = db
    sys.exit(3)
    """
    done = run_child(script, tmp_path / "t.db")
    # The loss is reported, and the status is still the one the program gave.
    assert done.returncode == 3, done.stderr
    assert done.stdout.strip() == "I/O error: File too large (os error 27)"
    assert "close failed, writes made with durable=False since the last durable commit are lost" in done.stderr


# --- Endings a program may not take for abnormal: what a durable=False session keeps.

# A pool of two workers started with fork: each worker opens its own database (named for
# its pid) in the pool's initializer and keeps it in a global; `close_in_task` closes it at
# the end of the task. Workers end with os._exit(), which runs no exit handler. Each task
# first waits at a barrier for the other: a worker runs one task at a time, so the two
# tasks pass it only together, in the two workers, and each worker writes its 100. Prints
# the pids of the workers that ran a task.
POOL_CHILD = """
import json, multiprocessing, os
import _tarvex

directory, durable, close_in_task = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
context = multiprocessing.get_context("fork")
both_started = context.Barrier(2)
db = None

def start():
    global db
    db = _tarvex.open(os.path.join(directory, f"{os.getpid()}.db"), durable=durable)

def task(count):
    both_started.wait()
    db.collection("c").put_many([(i, {"n": i}) for i in range(count)])
    if close_in_task:
        db.close()
    return os.getpid()

with context.Pool(2, initializer=start) as pool:
    print(json.dumps(pool.map(task, [100, 100], chunksize=1)))
    pool.close()
    pool.join()
"""


@pytest.mark.parametrize("durable,close_in_task,kept", [
    (False, False, 0),
    (False, True, 100),
    (True, False, 100),
], ids=["durable=False, never closed", "durable=False, closed in the task", "durable=True"])
def test_a_forked_pool_worker_keeps_its_durable_false_writes_only_when_it_closes(tmp_path, durable, close_in_task,
                                                                                   kept):
    done = run_child(POOL_CHILD, tmp_path, int(durable), int(close_in_task))
    assert done.returncode == 0, done.stderr
    workers = json.loads(done.stdout)
    assert len(set(workers)) == 2, workers
    files = sorted(tmp_path.glob("*.db"))
    assert sorted(int(file.stem) for file in files) == sorted(workers)
    assert [len(stored_keys(str(file))) for file in files] == [kept, kept]


# Writes 200 documents, says so, and waits for the signal.
TERM_CHILD = """
import signal, threading
import _tarvex

durable, handled = sys.argv[2] == "1", sys.argv[3] == "1"
if handled:
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
db = _tarvex.open(sys.argv[1], durable=durable)
db.collection("c").put_many([(i, {"n": i}) for i in range(200)])
print("written", flush=True)
threading.Event().wait()
"""


@pytest.mark.parametrize("durable,handled,kept", [
    (False, False, 0),
    (False, True, 200),
    (True, False, 200),
], ids=["durable=False, default action", "durable=False, handler exits", "durable=True"])
def test_sigterm_keeps_durable_false_writes_only_through_a_handler_that_exits(tmp_path, durable, handled, kept):
    path = tmp_path / "t.db"
    prelude = f"import sys\nsys.path.insert(0, {str(BUILD_DIR)!r})\n"
    with subprocess.Popen([PYTHON, "-c", prelude + textwrap.dedent(TERM_CHILD), str(path), str(int(durable)),
                           str(int(handled))], stdout=subprocess.PIPE, text=True, start_new_session=True) as child:
        try:
            assert child.stdout.readline().strip() == "written"
            child.send_signal(signal.SIGTERM)
            status = child.wait(timeout=60)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
    assert status == (0 if handled else -signal.SIGTERM)
    assert len(stored_keys(str(path))) == kept


# An exit handler that writes, registered before or after the module is imported.
ATEXIT_CHILD = """
import atexit, os

state = {}

def last_write():
    try:
        state["coll"].put("at-exit", {"a": 1})
    except Exception as error:
        print(type(error).__name__ + ": " + str(error), flush=True)

if sys.argv[2] == "before":
    atexit.register(last_write)
import _tarvex
if sys.argv[2] == "after":
    atexit.register(last_write)
state["coll"] = _tarvex.open(sys.argv[1], durable=False).collection("c")
state["coll"].put("first", {"a": 0})
"""


@pytest.mark.parametrize("registered,printed,kept", [
    ("before", "Error: database is closed", {"first"}),
    ("after", "", {"first", "at-exit"}),
])
def test_an_exit_handler_writes_only_when_registered_after_the_import(tmp_path, registered, printed, kept):
    path = tmp_path / "t.db"
    done = run_child(ATEXIT_CHILD, path, registered)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == printed
    assert stored_keys(str(path)) == kept


# --- Python code that runs while a call writes.

# A gc callback that uses the database while a call whose error is raised inside its
# write runs: in an except block CPython makes the error at once (to chain it), and that
# allocation may start a collection. Which allocation of the call starts one depends on
# the threshold, so each of a few thresholds gets its own database: with some of them the
# collection comes inside the call, after its write has begun. The callback acts once per
# database, at the first collection that the call starts.
REENTRY_CHILD = """
import gc, json, os, resource, signal
import _tarvex

directory, failing, action = sys.argv[1], sys.argv[2], sys.argv[3]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
state = {}

def callback(phase, info):
    if phase != "start" or not state.get("armed") or sys._getframe(1).f_code is not state["call"].__code__:
        return
    state["armed"] = False
    try:
        if action == "close":
            state["db"].close()
        elif action == "put":
            state["db"].collection("c").put("from-callback", {"b": 2})
        else:
            state["db"].drop("other")
        state["seen"] = "done"
    except Exception as error:
        state["seen"] = type(error).__name__ + ": " + str(error)

gc.callbacks.append(callback)
results = []
for threshold in range(1, 7):
    path = os.path.join(directory, f"{threshold}.db")
    db = state["db"] = _tarvex.open(path)
    coll = db.collection("c")
    coll.put("kept", {"a": 1})
    state["seen"] = None
    if failing == "drop":
        state["call"] = lambda: db.drop("missing")
    else:
        state["call"] = lambda: coll.put("big", {"pad": "x" * 2000000})
    if failing == "put":
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), hard))
    try:
        raise LookupError("outer")
    except LookupError:
        gc.set_threshold(threshold)
        gc.collect()
        state["armed"] = True
        try:
            state["call"]()
        except Exception as error:
            raised = type(error).__name__ + ": " + str(error)
        state["armed"] = False
        gc.set_threshold(700)
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    db.close()
    results.append({"path": path, "raised": raised, "seen": state["seen"]})
print(json.dumps(results))
"""

CALL_ERRORS = {"drop": "KeyError: 'missing'", "put": "Error: I/O error: File too large (os error 27)"}


@pytest.mark.parametrize("failing", ["drop", "put"])
@pytest.mark.parametrize("action", ["close", "put", "drop"])
def test_callbacks_inside_a_failing_write_do_not_hang(tmp_path, failing, action):
    done = run_child(REENTRY_CHILD, tmp_path, failing, action, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    # With at least one threshold the callback ran inside the call, once it had begun
    # its write: the call still failed as it fails without the callback.
    inside = [result for result in results if result["seen"] and result["raised"] == CALL_ERRORS[failing]]
    assert inside, results
    for result in inside:
        assert "already running" not in result["seen"], result
    for result in results:
        db = _tarvex.open(result["path"])
        assert db.collection("c").get("kept") == {"a": 1}
        db.close()


# --- Ctrl-C inside put_many.

# Another thread sends SIGINT once the main thread's put_many has encoded the key at
# `at`: while it encodes the rest (from the first key), or, from the last key, while it
# inserts. Only that key runs Python code (it is a str subclass that says when it is
# encoded), so nothing but put_many itself can notice the signal before the call ends.
#
# With `where` "forked" all this runs in a child that a thread other than the main one
# forked, once this process's main thread has run a put_many of its own: the child's
# main thread is the one that forked, and it alone gets the signal.
# What both children below run: put_many, with SIGINT sent to the process by another
# thread once `started` is set; "returned" or "interrupted".
PUT_MANY_INTERRUPTED = """
import os, signal, threading


def put_many_interrupted(coll, items, started):
    def interrupt():
        started.wait()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        coll.put_many(items)
        return "returned"
    except KeyboardInterrupt:
        return "interrupted"
"""

INTERRUPT_CHILD = PUT_MANY_INTERRUPTED + """
import json, os, select, signal, threading
import _tarvex

COUNT = 200000
path, at, handler, where = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]


def interrupted_put_many():
    encoded = threading.Event()

    class Marker(str):
        def __str__(self):
            encoded.set()
            return "marker"

    marked = 1000 if at == "encoding" else COUNT - 1
    db = _tarvex.open(path)
    coll = db.collection("c")
    items = [(Marker() if i == marked else i, {"n": i, "pad": "p" * 64}) for i in range(COUNT)]
    calls = []
    # Python's own handler, as a program started from a terminal has it: one started in
    # the background by a shell inherits SIGINT ignored, and the signal would never arrive.
    if handler == "returns":
        signal.signal(signal.SIGINT, lambda *_: calls.append(1))
    else:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    outcome = put_many_interrupted(coll, items, encoded)
    print(json.dumps({"outcome": outcome, "stored": coll.len(), "handler_calls": len(calls)}), flush=True)
    db.close()


def in_a_child_forked_off_the_main_thread():
    # A put_many here first, so that this process has looked up its main thread, which
    # the child must not take for its own.
    warm = _tarvex.open()
    warm.collection("c").put_many([(0, {})])
    warm.close()
    ended = []

    def fork():
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                interrupted_put_many()
                code = 0
            finally:
                os._exit(code)
        # A child that hangs is killed, and reported.
        handle = os.pidfd_open(pid)
        if not select.select([handle], [], [], 30)[0]:
            os.kill(pid, signal.SIGKILL)
            print("the child hung", file=sys.stderr)
        _, status = os.waitpid(pid, 0)
        os.close(handle)
        ended.append(os.waitstatus_to_exitcode(status))

    forker = threading.Thread(target=fork)
    forker.start()
    forker.join()
    sys.exit(ended[0])


if where == "main":
    interrupted_put_many()
else:
    in_a_child_forked_off_the_main_thread()
"""

INTERRUPT_PLACES = [("main", "encoding"), ("main", "inserting"), ("forked", "inserting")]


@pytest.mark.parametrize("where,at", INTERRUPT_PLACES)
def test_ctrl_c_in_put_many_stops_it_with_nothing_stored(tmp_path, where, at):
    done = run_child(INTERRUPT_CHILD, tmp_path / "t.db", at, "default", where)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"outcome": "interrupted", "stored": 0, "handler_calls": 0}


@pytest.mark.parametrize("where,at", INTERRUPT_PLACES)
def test_ctrl_c_with_a_handler_that_returns_stores_the_whole_batch(tmp_path, where, at):
    done = run_child(INTERRUPT_CHILD, tmp_path / "t.db", at, "returns", where)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"outcome": "returned", "stored": 200000, "handler_calls": 1}


# A list subclass, which put_many iterates as any other sequence, whose iterator is
# itertools.repeat: taking its items runs no Python code, so only put_many's own looks
# can notice a signal while it takes them. Another thread sends SIGINT as soon as it
# runs after the iteration has begun; what the iterator has left tells where the call
# stopped.
REPEATING_CHILD = PUT_MANY_INTERRUPTED + """
import itertools, json, operator, os, signal, threading
import _tarvex

COUNT = 20_000_000
iterating = threading.Event()


class Repeating(list):
    def __iter__(self):
        self.source = itertools.repeat(("k", {"pad": "p" * 64}), COUNT)
        iterating.set()
        return self.source


db = _tarvex.open()
coll = db.collection("c")
items = Repeating()
signal.signal(signal.SIGINT, signal.default_int_handler)
outcome = put_many_interrupted(coll, items, iterating)
print(json.dumps({"outcome": outcome, "left": operator.length_hint(items.source), "stored": coll.len()}))
db.close()
"""


def test_ctrl_c_while_put_many_takes_the_items_of_a_sequence_stops_it_there():
    done = run_child(REPEATING_CHILD)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert (seen["outcome"], seen["stored"]) == ("interrupted", 0), seen
    # Stopped while it took them, not only once they were all taken.
    assert seen["left"] > 0, seen


# --- A pool whose workers close their databases as they end.

# Each worker of a pool opens its own database in the initializer and registers its close
# as a finalizer, which a worker runs when it ends normally, whatever the start method
# (a fork or forkserver worker ends with os._exit() before Python 3.13, a spawned one
# through the interpreter). The pool is ended with close() and join(): `with` alone would
# terminate its workers with SIGTERM, which runs no finalizer. A file of its own, so that
# spawned and forkserver workers can import its functions.
FINALIZED_POOL_CHILD = """
import json, multiprocessing, multiprocessing.util, os, sys
sys.path.insert(0, sys.argv[3])
import _tarvex

db = None

def start(directory):
    global db
    db = _tarvex.open(os.path.join(directory, f"{os.getpid()}.db"), durable=False)
    multiprocessing.util.Finalize(None, db.close, exitpriority=10)

def task(first):
    db.collection("c").put_many([(i, {"n": i}) for i in range(first, first + 50)])
    return os.getpid(), first

if __name__ == "__main__":
    directory, method = sys.argv[1], sys.argv[2]
    with multiprocessing.get_context(method).Pool(2, initializer=start, initargs=(directory,)) as pool:
        done = pool.map(task, range(0, 400, 50), chunksize=1)
        pool.close()
        pool.join()
    print(json.dumps(done))
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_pool_worker_closing_in_a_finalizer_keeps_its_durable_false_writes(tmp_path, method):
    script = tmp_path / "pool.py"
    script.write_text(FINALIZED_POOL_CHILD)
    directory = tmp_path / "databases"
    directory.mkdir()
    done = run_within(120, [PYTHON, str(script), str(directory), method, str(BUILD_DIR)], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    acknowledged = {}
    for pid, first in json.loads(done.stdout):
        acknowledged.setdefault(pid, set()).update(range(first, first + 50))
    files = {int(file.stem): file for file in directory.glob("*.db")}
    assert set(acknowledged) <= set(files)
    assert {pid: stored_keys(str(file)) for pid, file in files.items()} == {
        pid: acknowledged.get(pid, set()) for pid in files}
