"""The tarvex package of a build directory, for the module's benchmark scripts: the
--build-dir option they share (TARVEX_BUILD_DIR, else build/release) and the import."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def add_build_dir_option(parser):
    parser.add_argument("--build-dir", default=os.environ.get("TARVEX_BUILD_DIR", str(ROOT / "build" / "release")),
                        help="the build holding tarvex/ (default TARVEX_BUILD_DIR, else build/release)")


def import_tarvex(build_dir, script):
    """The package in `build_dir`; ends `script` with a message when it is not built."""
    build_dir = pathlib.Path(build_dir)
    if not (build_dir / "tarvex" / "_tarvex.abi3.so").exists():
        sys.exit(f"{script}: tarvex/_tarvex.abi3.so not found in {build_dir}; build it first (make build)")
    sys.path.insert(0, str(build_dir))
    import tarvex

    return tarvex
