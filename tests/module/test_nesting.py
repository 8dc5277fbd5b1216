"""Documents nest at most 1000 levels deep, whatever the interpreter's recursion limit: one
nested to the bound is stored and read back by every read, on any thread with the usual
stack; one nested deeper is refused with RecursionError and stores nothing; a thread whose
stack has too little room for a document refuses it the same way instead of overflowing.
Each case runs in a child of its own, where an overflow would end only that process."""

import textwrap

import pytest

from conftest import BUILD_DIR, PYTHON, run_within

BOUND = 1000

PRELUDE = textwrap.dedent(
    f"""
    import sys, threading
    sys.path.insert(0, {str(BUILD_DIR)!r})
    import _tarvex

    BOUND = {BOUND}
    # Each adds one level around the value it wraps.
    WRAPS = {{
        "documents": lambda inner: {{"a": inner}},
        "arrays": lambda inner: [inner],
        "both": lambda inner: [1, inner] if isinstance(inner, dict) else {{"d": inner}},
    }}

    def nested(levels, wrap):
        value = {{}}
        for _ in range(levels - 1):
            value = wrap(value)
        return {{"top": value}}

    def same(a, b):
        # Without recursion, which the limit under test would stop.
        pending = [(a, b)]
        while pending:
            x, y = pending.pop()
            if type(x) is not type(y):
                return False
            if isinstance(x, dict):
                if list(x) != list(y):
                    return False
                pending.extend(zip(x.values(), y.values()))
            elif isinstance(x, list):
                if len(x) != len(y):
                    return False
                pending.extend(zip(x, y))
            elif x != y:
                return False
        return True

    def on(where, call):
        # On this thread, or on one with the default stack; gives the call's result or
        # what it raised.
        outcome = []
        def run():
            try:
                outcome.append(call())
            except Exception as error:
                outcome.append(error)
        if where == "main":
            run()
        else:
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        return outcome[0]
    """
)


def run_child(body, *arguments):
    done = run_within(300, [PYTHON, "-c", PRELUDE + textwrap.dedent(body), *map(str, arguments)])
    assert done.returncode == 0, f"the child ended with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done.stdout.splitlines()


LIMITS = [None, 100000]


@pytest.mark.parametrize("limit", LIMITS, ids=["default-limit", "limit-100000"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_document_nested_to_the_bound_is_stored_and_every_read_gives_it_back(tmp_path, limit, where):
    assert run_child(
        """
        limit, where, path = sys.argv[1:]
        if limit != "None":
            sys.setrecursionlimit(int(limit))
        documents = {shape: nested(BOUND, wrap) for shape, wrap in WRAPS.items()}
        keys = sorted(documents)
        db = _tarvex.open(path)
        coll = db.collection("c")
        print(on(where, lambda: coll.put_many(list(documents.items()))))
        print(on(where, lambda: coll.put("shallow", {"a": {"b": 1}})))
        db.close()
        db = _tarvex.open(path)
        coll = db.collection("c")
        reads = {
            "get": lambda: [coll.get(key) for key in keys],
            "first": lambda: [coll.first()[1]],
            "last": lambda: [coll.last()[1]],
            "iter_": lambda: list(coll.iter_(1, False))[:3],
            "reversed iter_": lambda: list(coll.iter_(1, True))[1:][::-1],
            "range_": lambda: [doc for key, doc in coll.range_(keys[0], "shallow", 2)],
        }
        expected = {
            "get": [documents[key] for key in keys],
            "first": [documents[keys[0]]],
            "last": [{"a": {"b": 1}}],
            "iter_": [documents[key] for key in keys],
            "reversed iter_": [documents[key] for key in keys],
            "range_": [documents[key] for key in keys],
        }
        for name, read in reads.items():
            back = on(where, read)
            whole = isinstance(back, list) and len(back) == len(expected[name])
            print(name, whole and all(map(same, back, expected[name])))
        db.close()
        """,
        limit,
        where,
        tmp_path / "deep.db",
    ) == ["None", "None", "get True", "first True", "last True", "iter_ True", "reversed iter_ True", "range_ True"]


@pytest.mark.parametrize("limit", LIMITS, ids=["default-limit", "limit-100000"])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_a_document_nested_past_the_bound_is_refused_with_recursion_error_and_stores_nothing(limit, where):
    lines = run_child(
        """
        limit, where = sys.argv[1:]
        if limit != "None":
            sys.setrecursionlimit(int(limit))
        looped = {}
        looped["self"] = looped
        deeper = [nested(levels, wrap) for levels in (BOUND + 1, BOUND + 2, 20000, 100000) for wrap in WRAPS.values()]
        coll = _tarvex.open().collection("c")
        coll.put("kept", {"a": 1})
        for document in deeper + [looped]:
            error = on(where, lambda: coll.put("deep", document))
            print(type(error).__name__, error)
        error = on(where, lambda: coll.put_many([("shallow", {}), ("deep", deeper[0])]))
        print(type(error).__name__, error)
        print(coll.len(), coll.get("kept"))
        """,
        limit,
        where,
    )
    refused = f"RecursionError document nested more than {BOUND} levels deep"
    assert lines == [refused] * 14 + ["1 {'a': 1}"]


# 256 KiB holds far fewer levels than the bound, in every build; the main thread stores
# and reads them all.
def test_a_thread_with_a_small_stack_refuses_a_deep_document_instead_of_overflowing():
    lines = run_child(
        """
        coll = _tarvex.open().collection("c")
        coll.put("deep", nested(BOUND, WRAPS["documents"]))
        threading.stack_size(256 * 1024)
        shallow = nested(10, WRAPS["both"])
        for call in (lambda: coll.put("deep", nested(BOUND, WRAPS["arrays"])), lambda: coll.get("deep"),
                     lambda: coll.put("shallow", shallow), lambda: coll.get("shallow") == shallow):
            outcome = on("thread", call)
            print(type(outcome).__name__, outcome)
        print(same(coll.get("deep"), nested(BOUND, WRAPS["documents"])))
        """
    )
    assert lines == [
        "RecursionError document nested too deeply for the stack left on this thread",
        "RecursionError stored document nested too deeply for the stack left on this thread",
        "NoneType None",
        "bool True",
        "True",
    ]
