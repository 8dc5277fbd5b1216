"""What importing the module gives: its names, its exception class, its one export."""

import importlib.util
import inspect
import pathlib
import subprocess

import pytest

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


NAMES = ["Database", "Collection", "CollectionIter", "open", "Error"]


def test_names_are_listed_in_all_and_nothing_else_is_added():
    assert _tarvex.__all__ == NAMES
    own = {name for name in vars(_tarvex) if not name.startswith("__")}
    assert own == set(NAMES)
    assert "InternalFailure" not in vars(_tarvex)
    assert _tarvex.__doc__ == ""


def test_a_second_module_object_shares_the_one_error_class():
    spec = importlib.util.find_spec("_tarvex")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _tarvex
    assert again.Error is _tarvex.Error
    assert again.__all__ == NAMES
    assert again.Database is _tarvex.Database


def test_the_only_exported_symbol_is_the_entry_point():
    path = pathlib.Path(_tarvex.__file__)
    assert path.name == "_tarvex.abi3.so"
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True
    ).stdout.split("\n")
    names = [line.split()[-1] for line in symbols if line.strip()]
    assert names == ["PyInit__tarvex"]


@pytest.mark.parametrize("name", ["Database", "Collection", "CollectionIter"])
def test_the_classes_cannot_be_made_or_subclassed_and_take_no_attributes(name, db):
    cls = getattr(_tarvex, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError) as refused:
        cls()
    assert refused.value.args == (f"cannot create 'builtins.{name}' instances",)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = {"Database": db, "Collection": db.collection("c"), "CollectionIter": db.collection("c").iter_(0, False)}[name]
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(instance)


def test_documentation_texts_and_signatures():
    assert str(inspect.signature(_tarvex.Collection.get)) == "(self, /, key)"
    assert _tarvex.Collection.get.__doc__ == "Point lookup; `KeyError` on a missing key or a missing collection."
    assert _tarvex.Collection.put_many.__doc__ == (
        "Upserts many documents in one commit.\n\n"
        "Everything is encoded before the transaction opens, so a bad key or\n"
        "document raises without having written anything."
    )
    assert _tarvex.Database.drop.__doc__ == "Drops a collection in its own write transaction; `KeyError` if absent."
    for method in (_tarvex.Collection.contains, _tarvex.Collection.len, _tarvex.Database.names,
                   _tarvex.Database.has, _tarvex.Database.collection, _tarvex.Database.close, _tarvex.open):
        assert not method.__doc__
    assert str(inspect.signature(_tarvex.open)) == "(path=None, durable=True)"
    assert _tarvex.CollectionIter.__doc__ == "A streaming iterator over a read snapshot that it owns outright."


def test_open_takes_a_str_or_a_path_like_and_a_bool(tmp_path):
    db = _tarvex.open(tmp_path / "a.db")
    db.close()
    db = _tarvex.open(path=str(tmp_path / "a.db"), durable=False)
    db.close()
    for bad, parameter in (({"path": b"x"}, "path"), ({"path": 5}, "path"), ({"durable": 1}, "durable")):
        with pytest.raises(TypeError) as refused:
            _tarvex.open(**bad)
        assert f"while processing '{parameter}'" in refused.value.__notes__
    with pytest.raises(TypeError):
        _tarvex.open(None, True, 3)

