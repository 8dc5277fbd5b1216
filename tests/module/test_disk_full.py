"""A database on a disk that fills up, a real one: a 6 MiB tmpfs mounted in a private
mount namespace of a child process (root only; skipped where the namespace or the mount
is refused). Writes go on until the disk itself is full, not until a growth of the file
finds no room for its new half; what a write acknowledged is there after reopening, or
close() names its loss; and a first open that finds no room leaves the file empty, so
that the next one with room lays it out."""

import json
import os
import shutil
import subprocess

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

FILL = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import tarvex

directory = sys.argv[2]
path = os.path.join(directory, "db")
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
    disk = os.statvfs(directory)
    free = disk.f_bavail * disk.f_frsize
    try:
        db.close()
        lost = None
    except tarvex.Error as error:
        lost = str(error)
    db = tarvex.open(path)
    coll = db.collection("c")
    kept = sum(1 for i in range(acknowledged) if coll.contains(i))
    db.close()
    os.remove(path)
    report["durable" if durable else "deferred"] = {
        "acknowledged": acknowledged, "refused": refused, "free": free, "lost": lost, "kept": kept}
print(json.dumps(report))
"""

FIRST_OPEN = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import tarvex

directory = sys.argv[2]
path = os.path.join(directory, "db")
filler = os.path.join(directory, "filler")
with open(filler, "wb", buffering=0) as out:
    try:
        while True:
            out.write(b"f" * 4096)
    except OSError:
        pass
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

NO_SPACE = "I/O error: No space left on device (os error 28)"


def on_small_disk(tmp_path, script):
    if os.geteuid() != 0 or UNSHARE is None:
        pytest.skip("mounting a tmpfs in a private mount namespace needs root and unshare")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    refused = subprocess.run([UNSHARE, "--mount", "--propagation", "private", "true"], capture_output=True)
    if refused.returncode != 0:
        pytest.skip("no private mount namespace here: " + refused.stderr.decode())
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
