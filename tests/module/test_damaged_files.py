"""Damaged files from Python: a patched catalog record, key or document raises and the
process goes on. The bytes are patched wherever they appear in the file (stale copies in
freed pages included); a page read from the file is checked against its checksum, so the
damage is met, as a checksum mismatch, by every read of the page that holds it."""

import pytest

import _tarvex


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
