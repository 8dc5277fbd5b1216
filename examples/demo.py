"""A short tour of tarvex: open a file database, store documents under mixed keys, read,
scan a range, a prefix and a whole collection backwards, close, reopen, and show that
everything survived."""

import datetime
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, os.environ.get("TARVEX_BUILD_DIR", str(pathlib.Path(__file__).resolve().parents[1] / "build" / "release")))

import tarvex  # noqa: E402


def main():
    directory = tempfile.mkdtemp(prefix="tarvex-demo-")
    path = os.path.join(directory, "demo.db")
    print(f"opening {path}")
    db = tarvex.open(path)
    people = db.collection("people")

    # A few hundred documents under int, str, bytes and tuple keys, in one commit.
    joined = datetime.datetime(2024, 5, 17, 9, 30, tzinfo=datetime.timezone.utc)
    items = [(i, {"n": i, "square": i * i}) for i in range(200)]
    items += [(f"user-{i:03}", {"name": f"User {i}", "joined": joined, "tags": ["a", "b"][: i % 3]}) for i in range(100)]
    items += [(("team", i), {"team": i, "members": list(range(i % 5))}) for i in range(50)]
    items += [(bytes([i]), {"raw": bytes([i]) * 4}) for i in range(0, 256, 32)]
    people.put_many(items)
    people.put("user-007", {"name": "Bond", "joined": joined, "licence": True})
    people.delete(199)
    print(f"stored {people.len()} documents in {db.names()}")

    print("get('user-007') ->", people.get("user-007"))
    print("contains(199) ->", people.contains(199))
    print("first() ->", people.first())
    print("last() ->", people.last())

    print("range_(10, 15, KEYS) ->", list(people.range_(10, 15, tarvex.KEYS)))
    print("prefix_('user-09', KEYS) ->", list(people.prefix_("user-09", tarvex.KEYS)))
    print("prefix_(('team',), ITEMS), 2 of them ->", list(people.prefix_(("team",), tarvex.ITEMS))[:2])
    backwards = list(people.iter_(tarvex.KEYS, True))
    print(f"iter_(KEYS, reverse) -> {len(backwards)} keys, starting {backwards[:3]}")

    snapshot = {key: doc for key, doc in people.iter_(tarvex.ITEMS, False)}
    db.close()

    print("closed; reopening")
    db = tarvex.open(path)
    people = db.collection("people")
    survived = {key: doc for key, doc in people.iter_(tarvex.ITEMS, False)}
    assert survived == snapshot, "the reopened database differs"
    print(f"reopened: {people.len()} documents, all as they were; get('user-007') ->", people.get("user-007"))
    db.close()
    os.remove(path)
    os.rmdir(directory)


if __name__ == "__main__":
    main()
