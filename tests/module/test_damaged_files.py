"""Damaged files from Python: a patched catalog record, key or document raises and the
process goes on. The bytes are patched wherever they appear in the file (stale copies in
freed pages included); a page read from the file is checked against its checksum, so the
damage is met, as a checksum mismatch, by every read of the page that holds it. A file
that is no database, or a store whose header was damaged or that was cut, is refused with
its bytes unchanged; one that holds only what an unfinished first open wrote opens anew."""

import random
import sqlite3

import pytest

import _tarvex
from conftest import SEED

MAGIC = b"vorn\x1a\n\xa9\r\n"
INVALID = "I/O error: invalid data"


def patch_all(path, needle, offset, value):
    data = bytearray(open(path, "rb").read())
    found = 0
    start = data.find(needle)
    while start >= 0:
        data[start + offset] = value
        found += 1
        start = data.find(needle, start + 1)
    assert found > 0, f"{needle!r} not in the file"
    open(path, "wb").write(bytes(data))


def test_a_patched_table_record_raises_error_and_the_process_goes_on(path):
    db = _tarvex.open(path)
    db.collection("victim").put_many([(i, {}) for i in range(7)])
    db.collection("other").put(1, {})
    db.close()
    # The record: kind 3 (normal), the entry count 7, the root flag set.
    patch_all(path, b"\x03" + (7).to_bytes(8, "little") + b"\x01", 0, 0x09)
    db = _tarvex.open(path)
    # Both records share the catalog's one page, which no longer matches its checksum.
    for call in (lambda: db.collection("victim").len(), lambda: db.collection("other").put(2, {"still": "works"})):
        with pytest.raises(_tarvex.Error, match="checksum mismatch"):
            call()
    db.close()
    other = _tarvex.open()
    other.collection("c").put(2, {"still": "works"})
    assert other.collection("c").get(2) == {"still": "works"}
    other.close()


def test_a_patched_key_tag_raises_error(path):
    db = _tarvex.open(path)
    db.collection("c").put("uniquekeytext", {"a": 1})
    db.close()
    patch_all(path, b"\x02uniquekeytext\x00", 0, 0x07)
    db = _tarvex.open(path)
    coll = db.collection("c")
    # Mode 1 never looks at the key, but its page fails the check all the same.
    for read in (coll.first, lambda: list(coll.iter_(0, False)), lambda: list(coll.iter_(1, False))):
        with pytest.raises(_tarvex.Error):
            read()
    db.close()


@pytest.mark.parametrize("offset, value", [(0, 0xFF), (0, 0x03), (13, 0x7F)])
def test_a_patched_bson_document_raises_error(path, offset, value):
    db = _tarvex.open(path)
    document = {"field": "distinctive-text"}
    db.collection("c").put(1, document)
    db.close()
    patch_all(path, b"!\x00\x00\x00\x02field\x00\x11\x00\x00\x00distinctive-text\x00\x00", offset, value)
    db = _tarvex.open(path)
    coll = db.collection("c")
    # Mode 0 never looks at the document, but its page fails the check all the same.
    reads = (lambda: coll.get(1), coll.first, lambda: list(coll.iter_(1, False)), lambda: list(coll.iter_(0, False)))
    for read in reads:
        with pytest.raises(_tarvex.Error):
            read()
    db.close()


# A failed step that kept its scan would leave the next one waiting for ever.
@pytest.mark.in_subprocess(timeout=60)
def test_a_damaged_leaf_fails_the_scan_that_met_it_and_nothing_else(path):
    db = _tarvex.open(path)
    db.collection("c").put_many([(i, {"pad": f"marker{i:05}" + "y" * 100}) for i in range(400)])
    db.close()
    data = bytearray(open(path, "rb").read())
    start = data.find(b"marker00300")
    while start >= 0:
        # An unknown page type in the first byte of every page holding the entry.
        data[start // 4096 * 4096] = 0x77
        start = data.find(b"marker00300", start + 1)
    open(path, "wb").write(bytes(data))
    db = _tarvex.open(path)
    coll = db.collection("c")
    it = coll.iter_(0, False)
    seen = []
    with pytest.raises(_tarvex.Error, match="checksum mismatch"):
        for key in it:
            seen.append(key)
    assert seen == list(range(len(seen))) and len(seen) < 400
    # The scan stays where it was: the next step meets the same page again.
    with pytest.raises(_tarvex.Error, match="checksum mismatch"):
        next(it)
    # Other reads and writes go on.
    coll.put(1000, {"new": True})
    assert coll.get(1000) == {"new": True}
    assert coll.get(5)["pad"].startswith("marker00005")
    db.close()


def first_layout_length(tmp_path):
    """The length of a new database's file while it is open: its first layout."""
    path = tmp_path / "sized.db"
    db = _tarvex.open(str(path))
    length = path.stat().st_size
    db.close()
    return length


def closed_store(path):
    db = _tarvex.open(path)
    db.collection("c").put_many([(i, {"i": i}) for i in range(50)])
    db.close()
    return bytearray(open(path, "rb").read())


def random_bytes(path, length):
    rng = random.Random(SEED)
    return rng.randbytes(length)


def text(path, length):
    line = b"A file of plain text, as any editor leaves it.\n"
    return (line * (length // len(line) + 1))[:length]


def sqlite_database(path, length):
    connection = sqlite3.connect(path)
    connection.execute("create table t (k integer primary key, v text)")
    connection.executemany("insert into t values (?, ?)", [(i, "v" * i) for i in range(100)])
    connection.commit()
    connection.close()
    return open(path, "rb").read()


def sqlite_header_in_zeros(path, length):
    return sqlite_database(path, length)[:100].ljust(length, b"\0")


def zeros_with_a_byte_past_the_header(offset):
    def build(path, length):
        data = bytearray(length)
        data[offset % length] = 1
        return data
    return build


def zeros_a_page_longer(path, length):
    return bytes(length + 4096)


def magic_wiped(path, length):
    data = closed_store(path)
    data[:len(MAGIC)] = bytes(len(MAGIC))
    return data


def magic_damaged(path, length):
    data = closed_store(path)
    data[0] ^= 0x20
    return data


def slot_version_damaged(path, length):
    data = closed_store(path)
    data[64] = 0
    return data


def cut_by_a_page(path, length):
    return closed_store(path)[:-4096]


@pytest.mark.parametrize("build, error", [
    pytest.param(random_bytes, INVALID, id="random bytes"),
    pytest.param(text, INVALID, id="text"),
    pytest.param(sqlite_database, INVALID, id="a sqlite database"),
    pytest.param(sqlite_header_in_zeros, INVALID, id="a sqlite header in zeros"),
    pytest.param(zeros_with_a_byte_past_the_header(320), INVALID, id="zeros, a byte set just past the header"),
    pytest.param(zeros_with_a_byte_past_the_header(-1), INVALID, id="zeros, the last byte set"),
    pytest.param(zeros_a_page_longer, INVALID, id="zeros a page longer than a first layout"),
    pytest.param(magic_wiped, INVALID, id="a store, its magic wiped"),
    pytest.param(magic_damaged, INVALID, id="a store, its magic damaged"),
    pytest.param(slot_version_damaged, "DB corrupted: Expected file format version <= 3, found 0",
                 id="a store, a slot's version damaged"),
    pytest.param(cut_by_a_page, "DB corrupted: File of [0-9]+ bytes is shorter than its layout of [0-9]+ bytes",
                 id="a store cut by a page"),
])
def test_a_file_that_no_first_open_left_is_refused_with_its_bytes_unchanged(tmp_path, path, build, error):
    data = bytes(build(path, first_layout_length(tmp_path)))
    open(path, "wb").write(data)
    with pytest.raises(_tarvex.Error, match=f"^{error}$"):
        _tarvex.open(path)
    assert open(path, "rb").read() == data


def test_a_file_of_zeros_as_long_as_a_first_layout_opens_as_a_new_database(tmp_path, path):
    # A kill between the growth of a new file and its header's first write leaves it so.
    open(path, "wb").write(bytes(first_layout_length(tmp_path)))
    db = _tarvex.open(path)
    assert db.names() == []
    db.collection("c").put(1, {"a": 1})
    db.close()
    db = _tarvex.open(path)
    assert db.collection("c").get(1) == {"a": 1}
    db.close()
    assert open(path, "rb").read().startswith(MAGIC)
