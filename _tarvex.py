"""`import _tarvex`, for code written against the extension's own name: this gives the
very module object of `tarvex._tarvex` (the extension lives inside the package, and
loading it twice would make two sets of classes)."""

import sys

from tarvex import _tarvex

sys.modules[__name__] = _tarvex
