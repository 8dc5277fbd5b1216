"""What importing the module gives: its names, its exception class, its one export."""

import importlib.util
import pathlib
import subprocess

import _tarvex


def test_error_is_the_base_tarvex_exception():
    error = _tarvex.Error
    assert error.__qualname__ == "Error"
    assert error.__name__ == "Error"
    assert error.__module__ == "tarvex"
    assert error.__doc__ == "Base Tarvex error."
    assert error.__bases__ == (Exception,)
    assert str(error("text")) == "text"
    try:
        raise error("caught")
    except Exception as caught:
        assert caught.args == ("caught",)


def test_names_are_listed_in_all_and_nothing_else_is_added():
    assert _tarvex.__all__ == ["Error"]
    own = {name for name in vars(_tarvex) if not name.startswith("__")}
    assert own == {"Error"}
    assert "InternalFailure" not in vars(_tarvex)
    assert _tarvex.__doc__ == ""


def test_a_second_module_object_shares_the_one_error_class():
    spec = importlib.util.find_spec("_tarvex")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _tarvex
    assert again.Error is _tarvex.Error
    assert again.__all__ == ["Error"]


def test_the_only_exported_symbol_is_the_entry_point():
    path = pathlib.Path(_tarvex.__file__)
    assert path.name == "_tarvex.abi3.so"
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True
    ).stdout.split("\n")
    names = [line.split()[-1] for line in symbols if line.strip()]
    assert names == ["PyInit__tarvex"]
