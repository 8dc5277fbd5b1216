"""Damaged files from Python: a patched catalog record, key or document raises and the
process goes on. The bytes are patched wherever they appear in the file (stale copies in
freed pages included); lookups and scans verify no checksums, so the damage is met when
the entry is read."""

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


def test_a_patched_table_record_kind_is_an_internal_failure_and_the_process_goes_on(path):
    db = _tarvex.open(path)
    db.collection("victim").put_many([(i, {}) for i in range(7)])
    db.collection("other").put(1, {})
    db.close()
    # The record: kind 3 (normal), the entry count 7, the root flag set.
    patch_all(path, b"\x03" + (7).to_bytes(8, "little") + b"\x01", 0, 0x09)
    db = _tarvex.open(path)
    with pytest.raises(BaseException) as failed:
        db.collection("victim").len()
    assert not isinstance(failed.value, Exception)
    assert type(failed.value).__name__ == "InternalFailure"
    assert type(failed.value).__module__ == "tarvex"
    db.collection("other").put(2, {"still": "works"})
    assert db.collection("other").get(2) == {"still": "works"}
    db.close()


def test_a_patched_key_tag_raises_error(path):
    db = _tarvex.open(path)
    db.collection("c").put("uniquekeytext", {"a": 1})
    db.close()
    patch_all(path, b"\x02uniquekeytext\x00", 0, 0x07)
    db = _tarvex.open(path)
    coll = db.collection("c")
    for read in (coll.first, lambda: list(coll.iter_(0, False))):
        with pytest.raises(_tarvex.Error):
            read()
    # The document is still readable: mode 1 never looks at the key.
    assert list(coll.iter_(1, False)) == [{"a": 1}]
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
    for read in (lambda: coll.get(1), coll.first, lambda: list(coll.iter_(1, False))):
        with pytest.raises(_tarvex.Error):
            read()
    assert list(coll.iter_(0, False)) == [1]
    db.close()


def test_a_damaged_leaf_poisons_the_scan_that_met_it_and_nothing_else(path):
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
    with pytest.raises(BaseException) as failed:
        for key in it:
            seen.append(key)
    assert type(failed.value).__name__ == "InternalFailure"
    assert seen == list(range(len(seen))) and len(seen) < 400
    with pytest.raises(BaseException) as poisoned:
        next(it)
    assert poisoned.value.args[0].startswith("iter poisoned")
    # Other reads and writes go on.
    coll.put(1000, {"new": True})
    assert coll.get(1000) == {"new": True}
    assert coll.get(5)["pad"].startswith("marker00005")
    db.close()
