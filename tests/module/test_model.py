"""A collection on a file database against a dict model: every operation, random scan
bounds and reopening, driven by Hypothesis from a seed that is printed: TARVEX_MODEL_SEED
when set, else the run's seed (conftest.SEED, which VORN_TEST_SEED sets). Either variable
replays a failure."""

import os
import shutil
import tempfile

from hypothesis import HealthCheck, seed, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

import _tarvex
from conftest import SEED

components = st.one_of(
    st.integers(-2**63, 2**63 - 1),
    st.integers(-3, 3),
    st.text(alphabet="ab\x00\xff\u00e9", max_size=3),
    st.binary(max_size=3),
)
keys = st.one_of(components, st.tuples(components, components), st.just(()))
documents = st.dictionaries(
    st.text(alphabet="xyz", min_size=1, max_size=2),
    st.one_of(st.none(), st.booleans(), st.integers(-2**63, 2**63 - 1), st.text(max_size=5), st.binary(max_size=4)),
    max_size=3,
)


def canonical(key):
    """The key as the store gives it back: a one-item tuple is its item."""
    return key[0] if isinstance(key, tuple) and len(key) == 1 else key


def sort_key(key):
    """The store's order: ints before texts before bytes, a key before its extensions."""
    parts = key if isinstance(key, tuple) else (key,)
    out = []
    for part in parts:
        if isinstance(part, int):
            out.append((1, part))
        elif isinstance(part, str):
            out.append((2, part.encode("utf-8", "surrogatepass")))
        else:
            out.append((3, part))
    return out


class CollectionModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.directory = tempfile.mkdtemp()
        self.path = os.path.join(self.directory, "model.db")
        self.db = _tarvex.open(self.path)
        self.coll = self.db.collection("m")
        self.model = {}

    def teardown(self):
        self.db.close()
        shutil.rmtree(self.directory)

    def ordered(self):
        return sorted(self.model, key=sort_key)

    @rule(key=keys, doc=documents)
    def put(self, key, doc):
        self.coll.put(key, doc)
        self.model[canonical(key)] = doc

    @rule(items=st.lists(st.tuples(keys, documents), max_size=8))
    def put_many(self, items):
        self.coll.put_many(items)
        for key, doc in items:
            self.model[canonical(key)] = doc

    @rule(key=keys)
    def delete(self, key):
        try:
            self.coll.delete(key)
        except KeyError as missing:
            assert missing.args == (repr(key),)
            assert canonical(key) not in self.model
        else:
            del self.model[canonical(key)]

    @rule(key=keys)
    def get_and_contains(self, key):
        expected = self.model.get(canonical(key))
        assert self.coll.contains(key) is (expected is not None)
        if expected is None:
            try:
                self.coll.get(key)
            except KeyError:
                return
            raise AssertionError("get of a missing key returned")
        assert self.coll.get(key) == expected

    @rule(start=st.one_of(st.none(), keys), stop=st.one_of(st.none(), keys))
    def scan_range(self, start, stop):
        got = list(self.coll.range_(start, stop, 0))
        low = None if start is None else sort_key(canonical(start))
        high = None if stop is None else sort_key(canonical(stop))
        expected = [k for k in self.ordered()
                    if (low is None or sort_key(k) >= low) and (high is None or sort_key(k) < high)]
        assert got == expected

    @rule(prefix=st.one_of(st.text(alphabet="ab\x00", max_size=2), st.binary(max_size=2),
                           st.tuples(components)))
    def scan_prefix(self, prefix):
        got = list(self.coll.prefix_(prefix, 2))
        if isinstance(prefix, tuple):
            head = sort_key(prefix)
            expected = [k for k in self.ordered() if sort_key(k)[: len(head)] == head]
        else:
            tag = 2 if isinstance(prefix, str) else 3
            body = prefix.encode() if isinstance(prefix, str) else prefix
            expected = [k for k in self.ordered()
                        if sort_key(k) and sort_key(k)[0][0] == tag and sort_key(k)[0][1].startswith(body)]
        assert got == [(k, self.model[k]) for k in expected]

    @rule(reverse=st.booleans())
    def scan_all(self, reverse):
        expected = self.ordered()
        assert list(self.coll.iter_(0, reverse)) == (expected[::-1] if reverse else expected)

    @rule()
    def reopen(self):
        self.db.close()
        self.db = _tarvex.open(self.path)
        self.coll = self.db.collection("m")

    @invariant()
    def length_and_ends(self):
        assert self.coll.len() == len(self.model)
        ordered = self.ordered()
        assert self.coll.first() == ((ordered[0], self.model[ordered[0]]) if ordered else None)
        assert self.coll.last() == ((ordered[-1], self.model[ordered[-1]]) if ordered else None)


MODEL_SEED = int(os.environ["TARVEX_MODEL_SEED"], 0) if os.environ.get("TARVEX_MODEL_SEED") else SEED

MODEL_SETTINGS = settings(
    max_examples=25,
    stateful_step_count=25,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


def run_model(machine, model_seed, model_settings):
    """Runs the state machine from `model_seed`. Hypothesis takes the seed from the
    machine it is given, not from the machine's TestCase, so it goes on a factory here."""
    run_state_machine_as_test(seed(model_seed)(lambda: machine()), settings=model_settings)


def test_collection_matches_a_dict_model():
    replay = f"model test seed: {MODEL_SEED} (TARVEX_MODEL_SEED={MODEL_SEED} replays it)"
    print(replay)
    try:
        run_model(CollectionModel, MODEL_SEED, MODEL_SETTINGS)
    except Exception as failure:
        failure.add_note(replay)
        raise


class TracedModel(CollectionModel):
    """The model recording what it holds after every step."""

    trace = []

    @invariant()
    def record(self):
        TracedModel.trace.append(repr([(key, self.model[key]) for key in self.ordered()]))


def traced_run(model_seed):
    TracedModel.trace = []
    run_model(TracedModel, model_seed, settings(MODEL_SETTINGS, max_examples=8, stateful_step_count=12))
    return TracedModel.trace


def test_a_model_seed_replays_the_same_steps():
    first = traced_run(MODEL_SEED)
    assert traced_run(MODEL_SEED) == first
    # The trace tells seeds apart, so a run that ignored its seed would fail the replay.
    assert traced_run(MODEL_SEED + 1) != first
