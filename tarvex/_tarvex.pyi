"""The extension under the `tarvex` package: an embedded, transactional document store.

`open()` gives a `Database`, `Database.collection(name)` a `Collection`; a collection
stores documents (dicts) under keys and keeps them in key order.

Keys: a `str`, an `int` from -2**63 to 2**63-1 (`bool` is refused), a `bytes`, or a tuple
of those (one level deep; `(x,)` and `x` are the same key, and `()` is a key too). Keys
of different types order ints first, then texts, then bytes; ints numerically, texts by
code point, bytes bytewise, and a key before every longer key it leads (`5 < (5, 'a')`,
`'a' < 'a\\x00' < 'ab'`).

Documents: a `dict` (subclasses too, a `TypedDict` among them; no other mapping) with `str`
field names, stored as BSON:

    value                          stored as            read back as
    None                           null                 None
    bool                           boolean              bool
    int (subclasses, IntEnum)      int32 or int64       int; outside 64 bits: ValueError
    float (subclasses)             double               float
    str (subclasses, via str())    string               str
    bytes (subclasses)             binary, subtype 0    bytes
    datetime.datetime              UTC milliseconds     aware datetime in UTC; a naive
    (subclasses, as the instant                         one is taken as UTC, the time is
    of their fields and zone)                           rounded to the nearest
                                                        millisecond, a tie to the later
    dict (subclasses)              embedded document    dict, field order kept
    list (subclasses)              array                list
    anything else (tuple, set,     refused: TypeError
    bytearray, date, Decimal, ...)

A text with a lone surrogate has no UTF-8 form: in a key, a prefix, a bound, a field name
or a value it is refused with `UnicodeEncodeError`.

Every call is its own transaction: a read sees the latest commit, a write commits before
it returns (`put_many` in one commit), and a scan reads the snapshot it was made on.
"""

import os
from collections.abc import Mapping, Sequence
from typing import Any, final

__all__ = ["Database", "Collection", "CollectionIter", "open", "Error"]

_Component = int | str | bytes
_Key = _Component | tuple[_Component, ...]
# What is stored: any mapping checks, so that a `TypedDict` does, but only a `dict` (or
# a subclass) is taken when it runs. What is read back is always a plain `dict`.
_NewDocument = Mapping[str, Any]
_Document = dict[str, Any]

class Error(Exception):
    """Base Tarvex error.

    Raised for every failure of the storage below the call: "database is closed",
    "Database already open. Cannot acquire lock." (another opener holds the file),
    I/O errors, a damaged file, a document BSON cannot hold (a field name with a NUL),
    stored bytes that do not decode. Its one argument is the text.
    """

@final
class Database:
    """An open database, from `open()`: a file, or memory when opened without a path.

    Usable from any thread of the process that opened it. `close()` commits the last
    changes and unlocks the file; dropping the last `Database` and `Collection` objects
    of a database closes it too. After `close()`, every call that needs storage raises
    `Error` "database is closed".
    """

    def names(self) -> list[str]:
        """The names of every collection, ascending by their UTF-8 bytes.

        Raises `Error` once closed.
        """
    def has(self, name: str) -> bool:
        """Whether a collection of that name exists (was written and not dropped).

        Raises `TypeError` for a `name` that is not a `str`; `Error` once closed.
        """
    def drop(self, name: str) -> None:
        """Drops a collection in its own write transaction; `KeyError` if absent.

        Raises `TypeError` for a `name` that is not a `str`, `ValueError` for the empty
        name, `KeyError` (with the name) when no such collection exists, `Error` once
        closed. Scans made before the drop still see the collection.
        """
    def collection(self, name: str) -> Collection:
        """The collection of that name, existing or not: the first write creates it.

        Touches no storage, so it works on a closed database too. Raises `TypeError` for
        a `name` that is not a `str` and `ValueError` for the empty name.
        """
    def close(self) -> None:
        """Commits and flushes what is pending, unlocks the file and closes the database.

        A second call does nothing. A write running on another thread ends first,
        unless it is still encoding (it then fails with "database is closed"); when
        this returns the file is unlocked. Raises `Error` when the final commit
        cannot be made and writes made with durable=False since the last durable commit
        are lost with it, or may be, after a failed flush (the database is closed all
        the same). A scan made before goes
        on from the pages still cached; a step that needs to read the file then raises
        `Error`.
        """

@final
class Collection:
    """A named set of documents under keys, in key order; from `Database.collection`.

    Reading a collection that does not exist finds it empty (`get` raises `KeyError`);
    the first write creates it. Bad keys and documents raise `TypeError` or `ValueError`
    before anything is written; storage failures raise `Error`. A key or document that
    needs more memory than is left raises `MemoryError`, and the write stores nothing.
    """

    def get(self, key: _Key) -> _Document:
        """Point lookup; `KeyError` on a missing key or a missing collection.

        The `KeyError`'s argument is `repr(key)`, or the key itself for a key too
        long to be stored (its encoded form over 3 GiB), which no collection holds.
        """
    def put(self, key: _Key, doc: _NewDocument) -> None:
        """Upsert. Assignment overwrites, exactly as it does for a `dict`.

        Commits before it returns (durably, unless the database was opened with
        `durable=False`). Raises `TypeError`/`ValueError` for a bad key or document; a
        `doc` that is a mapping but not a `dict` (nor a subclass) is a bad document.
        """
    def put_many(self, items: Sequence[tuple[_Key, _NewDocument]]) -> None:
        """Upserts many documents in one commit.

        Everything is encoded before the transaction opens, so a bad key or
        document raises without having written anything.

        `items` is a sequence (such as a list or a tuple; not a generator, not a `str`)
        of (key, doc) tuples; a later pair wins over an earlier one with the same key.
        """
    def delete(self, key: _Key) -> None:
        """Delete; `KeyError` on a missing key.

        A missing key (or collection) commits nothing; the `KeyError`'s argument is
        as for `get`.
        """
    def contains(self, key: _Key) -> bool:
        """Whether a document is stored under the key."""
    def len(self) -> int:
        """The number of documents; 0 for a collection that does not exist."""
    def iter_(self, mode: int, reverse: bool) -> CollectionIter:
        """Whole-collection iteration; `mode` selects keys, values, or items.

        `mode`: 0 (`tarvex.KEYS`) yields keys, 1 (`tarvex.VALUES`) documents, and any
        other value up to 255 (`tarvex.ITEMS`) (key, document) tuples; outside 0 to 255
        `OverflowError`. `reverse=True` runs from the largest key down.
        """
    def range_(self, start: _Key | None, stop: _Key | None, mode: int) -> CollectionIter:
        """Half-open `[start, stop)` scan; either bound may be `None` for unbounded.

        Ascending key order only; `mode` as for `iter_`.
        """
    def prefix_(self, p: str | bytes | tuple[_Component, ...], mode: int) -> CollectionIter:
        """Every key sharing a prefix: a `str`/`bytes` text prefix, or a tuple of
        leading components.

        A `str` prefix matches every text key starting with it and every tuple key whose
        first item is such a text (`bytes` likewise); a tuple prefix matches keys whose
        leading components equal its items, whole (`('a',)` matches `'a'` and
        `('a', 1)`, not `'ab'`); `()` matches every key. An `int` prefix is refused with
        `TypeError`: use `(5,)`. Ascending order; `mode` as for `iter_`.
        """
    def first(self) -> tuple[_Key, _Document] | None:
        """The smallest entry, or `None` when the collection is empty or absent."""
    def last(self) -> tuple[_Key, _Document] | None:
        """The largest entry, or `None` when the collection is empty or absent."""

@final
class CollectionIter:
    """A streaming iterator over a read snapshot that it owns outright.

    Made by `iter_`, `range_` and `prefix_`; yields keys, documents or (key, document)
    tuples by the scan's mode, one entry per step. Writes committed after it was made
    are not seen. The snapshot ends at the last entry or when the iterator is dropped.
    """

    def __iter__(self) -> CollectionIter: ...
    def __next__(self) -> Any: ...

def open(path: str | os.PathLike[str] | None = None, durable: bool = True) -> Database:
    """Opens the database in the file at `path`, created when missing, never truncated.

    `path=None` opens a new, empty database in memory, gone when closed; `":memory:"` is
    an ordinary file of that name. The file is locked while open: a second open of it,
    from this process or another, raises `Error` "Database already open. Cannot acquire
    lock.".

    `durable=True`: every write call has reached the disk (flushed) when it returns.
    `durable=False`: writes are seen by later reads at once but reach the disk only at
    `close()`; after a crash the file reopens as it was at its last durable commit (a
    clean close, or a write made with `durable=True`), whole and consistent.

    Raises `TypeError` for a `path` that is not a `str` or an `os.PathLike` giving one, or
    a `durable` that is not a `bool`; `Error` when the file cannot be opened.
    """
