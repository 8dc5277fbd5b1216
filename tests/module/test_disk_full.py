"""A database on a disk that fills up, a real one: a 6 MiB tmpfs mounted in a private
mount namespace of a child process (root only; skipped where the namespace or the mount
is refused). Writes go on until the disk itself is full, not until a growth of the file
finds no room for its new half; what a write acknowledged is there after reopening, or
close() names its loss; a write that raised is not there; writers that waited while
another's commit failed are refused, not broken; deferred writes that all returned
survive a disk that fills before close(), and a file-size limit met there; and a first
open that finds no room leaves the file empty, so that the next one with room lays it
out."""

import json
import os
import shutil
import sys

import pytest

from conftest import BUILD_DIR, run_within

DISK = 6 << 20
UNSHARE = shutil.which("unshare")

# Runs as `sh -c MOUNT_AND_RUN sh DIR SCRIPT BUILD_DIR`: mounts the tmpfs on DIR, inside
# the new mount namespace only, and runs SCRIPT over it; exits with NOT_MOUNTED when the
# mount is refused.
NOT_MOUNTED = 77
MOUNT_AND_RUN = (f'mount -t tmpfs -o size={DISK} tmpfs "$1" || exit {NOT_MOUNTED}\n'
                 'exec /usr/bin/python3 -c "$2" "$3" "$1"')

# What every script on the small disk starts with: the package importable, the database's
# path on that disk, and a filler file that takes its room, another program's doing.
ON_DISK = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import tarvex

directory = sys.argv[2]
path = os.path.join(directory, "db")
filler = os.path.join(directory, "filler")

def free():
    disk = os.statvfs(directory)
    return disk.f_bavail * disk.f_frsize

# Writes the filler until the disk refuses it, or until at most `room` bytes are free.
def fill(room=None):
    with open(filler, "wb", buffering=0) as out:
        try:
            while room is None or free() > room:
                out.write(b"f" * 4096)
        except OSError:
            pass

# What the database's close raised, None when it closed quietly.
def close_error(db):
    try:
        db.close()
    except tarvex.Error as error:
        return str(error)
    return None
"""

FILL = ON_DISK + r"""
report = {}
for durable in (True, False):
    db = tarvex.open(path, durable=durable)
    coll = db.collection("c")
    acknowledged, refused = 0, None
    for i in range(3000):
        try:
            coll.put(i, {"pad": b"x" * 4000})
        except tarvex.Error as error:
            refused = str(error)
            break
        acknowledged += 1
    left = free()
    lost = close_error(db)
    db = tarvex.open(path)
    coll = db.collection("c")
    kept = sum(1 for i in range(acknowledged) if coll.contains(i))
    db.close()
    os.remove(path)
    report["durable" if durable else "deferred"] = {
        "acknowledged": acknowledged, "refused": refused, "free": left, "lost": lost, "kept": kept}
print(json.dumps(report))
"""

FIRST_OPEN = ON_DISK + r"""
fill()
report = {}
try:
    tarvex.open(path).close()
    report["refused"] = None
except tarvex.Error as error:
    report["refused"] = str(error)
report["left"] = os.path.getsize(path)
os.remove(filler)
db = tarvex.open(path)
db.collection("c").put("a", {"b": 1})
db.close()
db = tarvex.open(path)
report["reopened"] = db.collection("c").get("a")
db.close()
print(json.dumps(report))
"""

# For each amount of free room between 0 and 2 MiB: a durable put of 200 KB, then a
# put_many of 29 such values over acknowledged keys; what raised must not be found after
# close() and a reopen, what returned must.
RAISED = ON_DISK + r"""
big = b"z" * 200000
report = []
for step in range(32):
    room = step * (64 << 10)
    db = tarvex.open(path)
    coll = db.collection("c")
    old = {i: {"v": i} for i in range(29)}
    coll.put_many(list(old.items()))
    fill(room)
    outcome = {"room": room}
    try:
        coll.put("big", {"pad": big})
        outcome["put"] = "ok"
    except tarvex.Error as error:
        outcome["put"] = str(error)
    try:
        coll.put_many([(i, {"pad": big, "new": i}) for i in range(29)])
        outcome["many"] = "ok"
    except tarvex.Error as error:
        outcome["many"] = str(error)
    closed = close_error(db)
    if closed is not None:
        outcome["close"] = closed
    os.remove(filler)
    db = tarvex.open(path)
    coll = db.collection("c")
    outcome["big_found"] = coll.contains("big")
    values = [coll.get(i) for i in range(29)]
    outcome["many_found"] = sum(1 for i, value in enumerate(values) if value == {"pad": big, "new": i})
    outcome["old_found"] = sum(1 for i, value in enumerate(values) if value == old[i])
    db.close()
    os.remove(path)
    report.append(outcome)
print(json.dumps(report))
"""

# Four threads putting durable documents until each is refused.
THREADS = ON_DISK + r"""
import threading
db = tarvex.open(path)
coll = db.collection("c")
acknowledged = []
errors = []
lock = threading.Lock()

def writer(n):
    for i in range(10000):
        key = f"{n}-{i}"
        try:
            coll.put(key, {"pad": b"x" * 4000})
        except BaseException as error:
            with lock:
                errors.append(type(error).__name__ + ": " + str(error))
            return
        with lock:
            acknowledged.append(key)

threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
read_back = sum(1 for key in acknowledged if coll.contains(key))
try:
    db.close()
    closed = None
except BaseException as error:
    closed = type(error).__name__ + ": " + str(error)
db = tarvex.open(path)
coll = db.collection("c")
kept = sum(1 for key in acknowledged if coll.contains(key))
db.close()
print(json.dumps({"acknowledged": len(acknowledged), "errors": errors, "read_back": read_back,
                  "closed": closed, "kept": kept}))
"""

# Deferred puts that all return; then another program takes the disk's last room.
DEFERRED_THEN_FULL = ON_DISK + r"""
report = []
for count in (100, 500):
    db = tarvex.open(path, durable=False)
    coll = db.collection("c")
    for i in range(count):
        coll.put(i, {"pad": b"x" * 4000})
    fill()
    lost = close_error(db)
    os.remove(filler)
    db = tarvex.open(path)
    coll = db.collection("c")
    kept = sum(1 for i in range(count) if coll.contains(i))
    db.close()
    os.remove(path)
    report.append({"count": count, "lost": lost, "kept": kept})
print(json.dumps(report))
"""

NO_SPACE = "I/O error: No space left on device (os error 28)"


def on_small_disk(tmp_path, script):
    if os.geteuid() != 0 or UNSHARE is None:
        pytest.skip("mounting a tmpfs in a private mount namespace needs root and unshare")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    refused = run_within(60, [UNSHARE, "--mount", "--propagation", "private", "true"])
    if refused.returncode != 0:
        pytest.skip("no private mount namespace here: " + refused.stderr)
    done = run_within(
        120,
        [UNSHARE, "--mount", "--propagation", "private", "sh", "-c", MOUNT_AND_RUN, "sh", str(mount_point), script,
         str(BUILD_DIR)],
    )
    if done.returncode == NOT_MOUNTED:
        pytest.skip("the tmpfs is not mounted here: " + done.stderr)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_writes_go_on_until_the_disk_is_full_and_none_acknowledged_is_lost_unsaid(tmp_path):
    report = on_small_disk(tmp_path, FILL)
    for mode, seen in report.items():
        assert seen["refused"] == NO_SPACE, (mode, seen)
        assert seen["free"] < DISK // 10, (mode, seen)
        if seen["lost"] is None:
            assert seen["kept"] == seen["acknowledged"], (mode, seen)
        else:
            assert seen["lost"].startswith("close failed, writes made with durable=False"), (mode, seen)
            assert seen["lost"].endswith(NO_SPACE), (mode, seen)
    # A durable write that returned is never lost.
    assert report["durable"]["lost"] is None, report


def test_a_first_open_on_a_full_disk_leaves_the_file_empty_for_the_next(tmp_path):
    report = on_small_disk(tmp_path, FIRST_OPEN)
    assert report == {"refused": NO_SPACE, "left": 0, "reopened": {"b": 1}}


def test_a_write_that_raised_is_not_in_the_file_after_a_reopen(tmp_path):
    for outcome in on_small_disk(tmp_path, RAISED):
        if outcome["put"] == "ok":
            assert outcome["big_found"], outcome
        else:
            assert outcome["put"] == NO_SPACE and not outcome["big_found"], outcome
        if outcome["many"] == "ok":
            assert outcome["many_found"] == 29, outcome
        else:
            assert outcome["old_found"] == 29, outcome


def test_writers_waiting_while_a_commit_fails_are_refused_and_reads_go_on(tmp_path):
    report = on_small_disk(tmp_path, THREADS)
    assert report["acknowledged"] > 0, report
    assert len(report["errors"]) == 4, report
    assert all(error.startswith("Error: ") for error in report["errors"]), report
    assert NO_SPACE in [error[len("Error: "):] for error in report["errors"]], report
    assert report["read_back"] == report["acknowledged"], report
    assert report["closed"] is None, report
    assert report["kept"] == report["acknowledged"], report


def test_deferred_writes_that_returned_survive_a_disk_that_fills_before_close(tmp_path):
    for outcome in on_small_disk(tmp_path, DEFERRED_THEN_FULL):
        assert outcome["lost"] is None, outcome
        assert outcome["kept"] == outcome["count"], outcome


# Deferred puts that all return; then the process's file-size limit is set where the file
# ends, so that close() cannot grow it. Needs no root: the limit is the child's own.
FILE_SIZE_LIMIT = r"""
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
import tarvex

path = sys.argv[2]
db = tarvex.open(path, durable=False)
coll = db.collection("c")
for i in range(1000):
    coll.put(i, {"pad": b"x" * 4000})
limit = os.path.getsize(path)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    db.close()
    lost = None
except tarvex.Error as error:
    lost = str(error)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
db = tarvex.open(path)
coll = db.collection("c")
kept = sum(1 for i in range(1000) if coll.contains(i))
db.close()
print(json.dumps({"lost": lost, "kept": kept, "limit": limit}))
"""


def test_deferred_writes_that_returned_survive_a_file_size_limit_met_at_close(tmp_path):
    done = run_within(120, [sys.executable, "-c", FILE_SIZE_LIMIT, str(BUILD_DIR), str(tmp_path / "db")])
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["lost"] is None, report
    assert report["kept"] == 1000, report
