"""Damaged tree pages in a cleanly closed file: every read that meets a page whose bytes no
longer match the checksum its parent (or its table record) holds raises tarvex.Error, never
data and never the internal-failure exception, and everything that does not touch that
page goes on working.

The file is written in one commit and closed, so the pages are easy to tell apart: the
victim's leaves hold its keys and documents, its one branch (the root) holds separators
cut from its keys, and the other collection holds texts of its own. The damage is made to
every page that matches, stale copies in freed pages included, so the live page is always
among them."""

import pytest

import _tarvex

PAGE = 4096
LEAF = 1
BRANCH = 2
ENTRIES = 1000
# Where the damaged leaf lies in the victim, and a key it holds. The first and the last leaf
# are where the first descent of a forward and of a reverse scan (and of first() and last())
# ends.
TARGETS = {"first leaf": 0, "middle leaf": ENTRIES // 2, "last leaf": ENTRIES - 1}


def key(i):
    return f"key-{i:05}"


def document(i):
    return {"text": f"value-{i:05}", "pad": "p" * 80}


def write_fixture(path):
    db = _tarvex.open(path)
    db.collection("victim").put_many([(key(i), document(i)) for i in range(ENTRIES)])
    db.collection("other").put_many([(f"other-{i:03}", {"n": i}) for i in range(20)])
    db.close()


def pages_of_type(data, page_type, needle):
    """The offsets of every page of `page_type` that holds `needle`, with its position."""
    found = []
    for start in range(0, len(data) - PAGE + 1, PAGE):
        page = data[start : start + PAGE]
        at = page.find(needle)
        if page[0] == page_type and at >= 0:
            found.append((start, at))
    assert found, f"no page of type {page_type} holds {needle!r}"
    return found


def flip_in_leaf_key(data, target):
    # The last digit of the target's key: the key stays valid text, only wrong.
    for start, at in pages_of_type(data, LEAF, ("\x02" + key(target) + "\x00").encode()):
        data[start + at + 9] ^= 0x01


def flip_in_leaf_value(data, target):
    for start, at in pages_of_type(data, LEAF, f"value-{target:05}".encode()):
        data[start + at + 10] ^= 0x01


def flip_in_branch(data, target):
    # One digit of the first separator: the branch still reads as a branch.
    for start, at in pages_of_type(data, BRANCH, b"\x02key-"):
        data[start + at + 9] ^= 0x01


def zero_leaf(data, target):
    for start, _ in pages_of_type(data, LEAF, key(target).encode()):
        data[start : start + PAGE] = bytes(PAGE)


# (damage, whether every read of the victim meets the damaged page)
CASES = {
    "flipped byte in a leaf's key area": (flip_in_leaf_key, False),
    "flipped byte in a value": (flip_in_leaf_value, False),
    "flipped byte in a branch": (flip_in_branch, True),
    "zeroed leaf": (zero_leaf, False),
}

# Each leaf damage in each place; the branch (the root) has one place only.
PLACES = [
    pytest.param(case, where, id=f"{case} in the {where}" if not CASES[case][1] else case)
    for case in CASES
    for where in (TARGETS if not CASES[case][1] else ["middle leaf"])
]


def damage(path, how, target):
    data = bytearray(open(path, "rb").read())
    how(data, target)
    open(path, "wb").write(bytes(data))


# A failed write that kept the writer, or a failed step that kept its scan, would leave
# the next one waiting for ever.
@pytest.mark.in_subprocess(timeout=60)
@pytest.mark.parametrize("case, where", PLACES)
def test_a_damaged_page_raises_error_on_every_read_and_write_that_meets_it(path, case, where):
    how, root_damaged = CASES[case]
    target = TARGETS[where]
    write_fixture(path)
    damage(path, how, target)
    db = _tarvex.open(path)
    victim = db.collection("victim")
    meets = {
        "get": lambda: victim.get(key(target)),
        "contains": lambda: victim.contains(key(target)),
        "scan": lambda: list(victim.iter_(2, False)),
        "reverse scan": lambda: list(victim.iter_(2, True)),
        "range": lambda: list(victim.range_(key(target - 1), key(target + 2), 2)),
        "prefix": lambda: list(victim.prefix_(key(target), 1)),
        # A write descends to the damaged page as a read does, and builds nothing on it.
        "put": lambda: victim.put(key(target), {"text": "overwritten"}),
        "delete": lambda: victim.delete(key(target)),
    }
    if root_damaged or target == 0:
        meets["first"] = victim.first
    if root_damaged or target == ENTRIES - 1:
        meets["last"] = victim.last
    for name, call in meets.items():
        # Twice: a page that failed its check is checked again, not served from the cache.
        for attempt in range(2):
            with pytest.raises(_tarvex.Error, match="checksum mismatch") as failed:
                call()
            assert isinstance(failed.value, Exception), (name, attempt)

    # A put_many that meets it fails the same way, and stores none of its pairs.
    with pytest.raises(_tarvex.Error, match="checksum mismatch"):
        victim.put_many([("aaa-before-the-damage", {}), (key(target), {"replaced": True})])
    if not root_damaged and target != 0:
        assert not victim.contains("aaa-before-the-damage")

    # Reads that do not meet the damaged page still answer, from the end of the victim
    # away from it; the failed writes left the victim as it was. The other collection is
    # untouched, for reads and writes alike.
    if not root_damaged:
        assert victim.len() == ENTRIES
        far = ENTRIES - 1 if target < ENTRIES // 2 else 0
        assert victim.get(key(far)) == document(far)
        if target != 0:
            assert victim.first() == (key(0), document(0))
            assert list(victim.range_(key(0), key(3), 0)) == [key(0), key(1), key(2)]
        if target != ENTRIES - 1:
            assert victim.last() == (key(ENTRIES - 1), document(ENTRIES - 1))
    other = db.collection("other")
    assert list(other.iter_(0, False)) == [f"other-{i:03}" for i in range(20)]
    assert other.get("other-007") == {"n": 7}
    other.put("other-new", {"n": -1})
    assert other.get("other-new") == {"n": -1}
    assert db.names() == ["other", "victim"]
    db.close()

    # The damage stays where it was: the next open meets it again, and the other
    # collection kept its new entry.
    db = _tarvex.open(path)
    with pytest.raises(_tarvex.Error, match="checksum mismatch"):
        db.collection("victim").get(key(target))
    assert db.collection("other").get("other-new") == {"n": -1}
    db.close()


def test_an_undamaged_file_reads_back_whole(path):
    # The fixture itself: without damage every read above answers with the data.
    write_fixture(path)
    db = _tarvex.open(path)
    victim = db.collection("victim")
    for target in TARGETS.values():
        assert victim.get(key(target)) == document(target)
        assert victim.contains(key(target))
    assert [k for k, _ in victim.iter_(2, False)] == [key(i) for i in range(ENTRIES)]
    assert [k for k, _ in victim.iter_(2, True)] == [key(i) for i in reversed(range(ENTRIES))]
    db.close()
