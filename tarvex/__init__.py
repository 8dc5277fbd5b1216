"""tarvex: an embedded, transactional document store.

`open()` gives a `Database`; `Database.collection(name)` gives a `Collection` of
documents (dicts) stored under ordered keys. Every name here but the scan modes is the
extension's own object, re-exported as it is; the stub beside this file (`_tarvex.pyi`)
gives the contract of each method, and editors show it.
"""

import enum

from tarvex._tarvex import Collection, CollectionIter, Database, Error, open

__version__ = "0.1.0"


class ScanMode(enum.IntEnum):
    """What a scan yields for each entry: its key, its document, or the pair of both.

    The scans take any int from 0 to 255 as their `mode`: 0 means keys, 1 documents, and
    every other value (key, document) tuples; these name the three.
    """

    KEYS = 0
    VALUES = 1
    ITEMS = 2


KEYS = ScanMode.KEYS
VALUES = ScanMode.VALUES
ITEMS = ScanMode.ITEMS

__all__ = ["open", "Database", "Collection", "CollectionIter", "Error", "ScanMode", "KEYS", "VALUES", "ITEMS"]
