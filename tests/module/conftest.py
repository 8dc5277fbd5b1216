"""Finds the built extension: TARVEX_BUILD_DIR when set, else the release build."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TARVEX_BUILD_DIR", ROOT / "build" / "release"))

if not (BUILD_DIR / "_tarvex.abi3.so").exists():
    raise RuntimeError(f"_tarvex.abi3.so not found in {BUILD_DIR}; build it first (make build)")
sys.path.insert(0, str(BUILD_DIR))
