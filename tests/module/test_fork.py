"""A database in a child of fork(): every use refused, nothing of the parent's written."""

import gc
import os
import pathlib
import textwrap
import traceback

import pytest

import _tarvex
from conftest import PYTHON, SANITIZED, run_within

REFUSED = "database was opened in another process (pid {}); open it again after fork()"


def in_child(body):
    """Runs `body` in a child of fork() and gives its exit code: what `body` returned, 99
    when it raised. The child never returns into the test run."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = body()
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def descriptors_of(path):
    """The numbers of this process's open descriptors on the file at `path`."""
    target = os.path.realpath(path)
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == target:
                found.append(int(name))
        except OSError:
            pass
    return found


def memory_files():
    """The descriptors of this process's anonymous memory files, by number."""
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if link.startswith("/memfd:"):
            found[name] = link
    return found


def every_use(objects):
    """Each call a child might make of the inherited objects."""
    db, coll, it = objects["db"], objects["coll"], objects["it"]
    return [
        db.names, lambda: db.has("c"), lambda: db.drop("c"), lambda: db.collection("d"), db.close,
        coll.len, coll.first, coll.last, lambda: coll.get(1), lambda: coll.contains(1),
        lambda: coll.put(1, {"child": True}), lambda: coll.put_many([(1, {"child": True})]),
        lambda: coll.delete(1), lambda: coll.iter_(0, False), lambda: coll.range_(None, None, 0),
        lambda: coll.prefix_("a", 0), lambda: next(it),
    ]


def refuse_every_use_then_free(objects, parent):
    """The child's side: each use must raise the refusal; then the inherited objects are
    freed. Gives 0, or the place of the first call that was not refused."""
    for place, call in enumerate(every_use(objects), start=10):
        try:
            call()
        except _tarvex.Error as error:
            if error.args != (REFUSED.format(parent),):
                return place
        else:
            return place
    objects.clear()
    gc.collect()
    return 0


@pytest.fixture
def on_file(path):
    """A file database with entries 0..99 and an iterator one step in; the objects are
    held only by the dict, so that a child can free them."""
    db = _tarvex.open(path)
    coll = db.collection("c")
    coll.put_many([(i, {"i": i}) for i in range(100)])
    it = coll.iter_(0, False)
    assert next(it) == 0
    objects = {"db": db, "coll": coll, "it": it}
    del db, coll, it
    yield objects
    if "db" in objects:
        objects["db"].close()


@pytest.mark.in_subprocess(timeout=60)
def test_a_child_is_refused_every_use_and_writes_nothing_even_when_it_frees_them(on_file, path):
    parent = os.getpid()
    before = pathlib.Path(path).read_bytes()
    assert descriptors_of(path) != []

    def child():
        # The inherited copy of the descriptor is gone as fork() returns.
        if descriptors_of(path):
            return 1
        # Likely the number the inherited copy had: the child's objects must not touch it.
        scratch = os.open(os.path.join(os.path.dirname(path), "scratch"), os.O_RDWR | os.O_CREAT)
        code = refuse_every_use_then_free(on_file, parent)
        if code:
            return code
        os.write(scratch, b"mine")
        os.fsync(scratch)
        return 0 if os.pread(scratch, 4, 0) == b"mine" else 2

    assert in_child(child) == 0
    assert pathlib.Path(path).read_bytes() == before

    # The parent's data is intact and it goes on writing.
    coll = on_file["coll"]
    assert list(on_file["it"]) == list(range(1, 100))
    coll.put(100, {"i": 100})
    on_file.pop("db").close()
    again = _tarvex.open(path)
    assert list(again.collection("c").iter_(2, False)) == [(i, {"i": i}) for i in range(101)]
    again.close()


@pytest.mark.in_subprocess(timeout=60)
def test_an_in_memory_database_is_refused_in_a_child():
    parent = os.getpid()
    earlier = memory_files()
    db = _tarvex.open()
    coll = db.collection("c")
    coll.put_many([(i, {"i": i}) for i in range(10)])
    objects = {"db": db, "coll": coll, "it": coll.iter_(0, False)}
    del db, coll
    # The in-memory store keeps its bytes in a memory file, which the child shares: a
    # write there (the final commit of an engine freed in the child) would land in the
    # parent's database.
    (store,) = set(memory_files()) - set(earlier)
    store_bytes = lambda: pathlib.Path(f"/proc/self/fd/{store}").read_bytes()
    before = store_bytes()
    assert in_child(lambda: refuse_every_use_then_free(objects, parent)) == 0
    assert store_bytes() == before
    coll = objects["coll"]
    assert list(coll.iter_(2, False)) == [(i, {"i": i}) for i in range(10)]
    coll.put(10, {})
    assert coll.len() == 11
    objects["db"].close()


@pytest.mark.in_subprocess(timeout=60)
def test_a_child_may_open_the_file_anew_once_the_parent_has_closed_it(on_file, path):
    tried_read, tried_write = os.pipe()
    closed_read, closed_write = os.pipe()

    def child():
        os.close(tried_read)
        os.close(closed_write)
        try:
            _tarvex.open(path)
        except _tarvex.Error as error:
            if error.args != ("Database already open. Cannot acquire lock.",):
                return 1
        else:
            return 2
        os.write(tried_write, b"t")
        if os.read(closed_read, 1) != b"c":
            return 3
        own = _tarvex.open(path)
        coll = own.collection("c")
        if coll.len() != 100:
            return 4
        coll.put("child", {"from": "child"})
        own.close()
        return 0

    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = child()
        finally:
            os._exit(code)
    os.close(tried_write)
    os.close(closed_read)
    assert os.read(tried_read, 1) == b"t"
    on_file.pop("db").close()
    os.write(closed_write, b"c")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    again = _tarvex.open(path)
    assert again.collection("c").get("child") == {"from": "child"}
    assert again.collection("c").len() == 101
    again.close()


@pytest.mark.in_subprocess(timeout=60)
def test_a_child_that_lives_on_does_not_keep_the_lock_of_a_parent_that_died(path):
    # This process forks a parent, which opens the file and forks a child of its own,
    # then dies without closing. While that child lives, the file must be free.
    running_read, running_write = os.pipe()
    hold_read, hold_write = os.pipe()
    parent = os.fork()
    if parent == 0:
        code = 99
        try:
            db = _tarvex.open(path)
            db.collection("c").put(1, {"from": "parent"})
            if os.fork() == 0:
                os.close(hold_write)
                os.write(running_write, b"r")
                os.read(hold_read, 1)
                os._exit(0)
            code = 0
        finally:
            os._exit(code)
    os.close(running_write)
    os.close(hold_read)
    try:
        assert os.read(running_read, 1) == b"r"
        _, status = os.waitpid(parent, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        db = _tarvex.open(path)
        assert db.collection("c").get(1) == {"from": "parent"}
        db.close()
    finally:
        os.close(hold_write)
        os.close(running_read)


def test_a_child_that_exits_through_the_interpreter_writes_nothing(path):
    # At a normal exit the interpreter frees every object the child inherited.
    script = textwrap.dedent(
        f"""
        import os, pathlib, sys
        sys.path.insert(0, {os.path.dirname(_tarvex.__file__)!r})
        import _tarvex
        db = _tarvex.open({path!r})
        coll = db.collection("c")
        coll.put(1, {{"a": 1}})
        it = coll.iter_(0, False)
        before = pathlib.Path({path!r}).read_bytes()
        pid = os.fork()
        if pid == 0:
            try:
                coll.put(2, {{}})
            except _tarvex.Error:
                sys.exit(0)
            sys.exit(3)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        assert pathlib.Path({path!r}).read_bytes() == before
        coll.put(2, {{}})
        assert list(it) == [1]
        db.close()
        print(_tarvex.open({path!r}).collection("c").len())
        """
    )
    done = run_within(120, [PYTHON, "-c", script])
    assert done.returncode == 0, done.stderr
    # The child shares the script's stderr: its exit reports nothing, since nothing it
    # inherited is its to close.
    assert done.stderr == ""
    assert done.stdout.strip() == "2"



# What the scripts below share: the wait for a child, which kills one that hangs.
CHILD_WAIT = r"""
import os, select, signal


def exit_code_within(pid, seconds):
    # The child's exit code; None when it did not end in time, and then it is killed.
    handle = os.pidfd_open(pid)
    try:
        ended, _, _ = select.select([handle], [], [], seconds)
        if not ended:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(handle)
    return os.waitstatus_to_exitcode(status) if ended else None
"""

# A parent with writer threads, forking from its main thread. Each child opens, writes,
# reads back and closes databases of its own; a child forked while a writer's thread held
# a lock that outlives its database would wait for it for ever.
#
# argv: the directory for the files, the number of forks, the seconds a child may take.
FORKS_BESIDE_WRITERS = CHILD_WAIT + r"""
import sys, threading, traceback

import _tarvex

directory, forks, child_timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
stop = threading.Event()


def bulk_writer(writing):
    # Big batches: the thread spends its time in the inserts, which run without the
    # interpreter lock, and so go on while the main thread forks.
    db = _tarvex.open()
    coll = db.collection("bulk")
    batch = [(i, {"i": i, "text": "b" * 200}) for i in range(20000)]
    while not stop.is_set():
        coll.put_many(batch)
        writing.set()
    db.close()


def single_writer(writing):
    db = _tarvex.open(os.path.join(directory, "single.db"), durable=False)
    coll = db.collection("single")
    i = 0
    while not stop.is_set():
        coll.put(i % 5000, {"i": i, "text": "s" * 200})
        i += 1
        writing.set()
    db.close()


def child(run):
    code = 3
    try:
        expected = [(i, {"run": run, "i": i, "text": "c" * 100}) for i in range(400)]
        for db in (_tarvex.open(os.path.join(directory, f"child-{run}.db")), _tarvex.open()):
            coll = db.collection("c")
            coll.put_many(expected[1:])
            coll.put(*expected[0])
            if coll.get(200) != expected[200][1] or list(coll.iter_(2, False)) != expected:
                code = 4
                break
            db.close()
        else:
            code = 0
    except BaseException:
        traceback.print_exc()
    finally:
        os._exit(code)


writing = [threading.Event() for _ in range(3)]
writers = [threading.Thread(target=write, args=(started,))
           for write, started in zip((bulk_writer, bulk_writer, single_writer), writing)]
for writer in writers:
    writer.start()
for started in writing:
    started.wait()
failure = None
for run in range(forks):
    pid = os.fork()
    if pid == 0:
        child(run)
    code = exit_code_within(pid, child_timeout)
    if code != 0:
        failure = f"child {run} of {forks}: " + ("hung" if code is None else f"exit code {code}")
        break
stop.set()
for writer in writers:
    writer.join()
sys.exit(failure)
"""

# A lazily made object of the module (here the interpreter's datetime class, which the
# first datetime in a document looks up) is being made on another thread, which has let
# the interpreter lock go, when the main thread forks: the child makes its own.
FORK_WHILE_A_CELL_FILLS = CHILD_WAIT + r"""
import datetime, sys, threading, types

import _datetime
import _tarvex

child_timeout = float(sys.argv[1])
entered, release = threading.Event(), threading.Event()


class SlowDatetime(types.ModuleType):
    @property
    def datetime(self):
        if threading.current_thread() is not threading.main_thread():
            entered.set()
            release.wait()
        return _datetime.datetime


sys.modules["_datetime"] = SlowDatetime("_datetime")
when = datetime.datetime(2001, 2, 3, tzinfo=datetime.timezone.utc)


def put_when():
    db = _tarvex.open()
    coll = db.collection("c")
    coll.put(1, {"when": when})
    found = coll.get(1)
    db.close()
    return found == {"when": when}


filler = threading.Thread(target=put_when)
filler.start()
entered.wait()
pid = os.fork()
if pid == 0:
    code = 3
    try:
        code = 0 if put_when() else 4
    finally:
        os._exit(code)
code = exit_code_within(pid, child_timeout)
release.set()
filler.join()
sys.exit(None if code == 0 else "child: " + ("hung" if code is None else f"exit code {code}"))
"""


def run_script(script, *args, timeout):
    """Runs `script` in a fresh /usr/bin/python3 that imports this build's _tarvex."""
    found = f"import sys\nsys.path.insert(0, {os.path.dirname(_tarvex.__file__)!r})\n"
    return run_within(timeout, [PYTHON, "-c", found + script, *map(str, args)])


# The allocator of clang 14's AddressSanitizer keeps no lock across fork(): a child forked
# while a writer thread is inside malloc waits for that thread's lock for ever.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's allocator can be left locked in a child of fork()")
def test_children_forked_beside_writing_threads_open_write_and_close_their_own_databases(tmp_path):
    done = run_script(FORKS_BESIDE_WRITERS, tmp_path, 80, 20, timeout=240)
    assert done.returncode == 0, done.stderr


def test_a_child_forked_while_another_thread_makes_a_lazy_object_makes_its_own():
    done = run_script(FORK_WHILE_A_CELL_FILLS, 20, timeout=120)
    assert done.returncode == 0, done.stderr
