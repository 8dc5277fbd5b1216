"""Datetimes are stored and read back as the same instant, whatever the module `datetime`
names (`datetime.datetime`, `datetime.timezone`) when it happens."""

import datetime
import os
import textwrap
import types

import pytest

import _tarvex
from conftest import PYTHON, run_within

UTC = datetime.timezone.utc
NOON = datetime.datetime(2020, 1, 1, 12, tzinfo=UTC)
GENUINE = datetime.datetime


class Moment(datetime.datetime):
    pass


def zones(utc):
    """A stand-in for the module's `timezone` whose `utc` is another zone."""
    return types.SimpleNamespace(utc=utc)


PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))


@pytest.mark.parametrize(
    "attribute, stand_in, zone",
    [
        ("timezone", zones(PLUS_ONE), PLUS_ONE),
        ("timezone", zones(datetime.timezone(datetime.timedelta(0), "Elsewhere")), None),
        ("datetime", Moment, UTC),
    ],
    ids=["utc-is-plus-one", "utc-is-another-zero-zone", "datetime-is-a-subclass"],
)
def test_a_datetime_reads_back_as_its_instant_through_the_names_in_place(coll, monkeypatch, attribute, stand_in, zone):
    stored = [NOON, datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=UTC)]
    coll.put_many([(i, {"t": moment}) for i, moment in enumerate(stored)])
    monkeypatch.setattr(datetime, attribute, stand_in)
    zone = zone or datetime.timezone.utc
    reads = [coll.get(0)["t"], coll.first()[1]["t"], *(doc["t"] for doc in coll.iter_(1, False))]
    for back, moment in zip(reads, [NOON, NOON, *stored]):
        assert back == moment
        assert back.tzinfo is zone
        assert type(back) is datetime.datetime
        assert back.replace(tzinfo=None) == moment.astimezone(zone).replace(tzinfo=None)


@pytest.mark.parametrize(
    "attribute, stand_in", [("timezone", zones(PLUS_ONE)), ("datetime", Moment)], ids=["utc-is-plus-one", "subclass"]
)
def test_a_naive_datetime_is_stored_as_utc_whatever_the_names_in_place(coll, monkeypatch, attribute, stand_in):
    with monkeypatch.context() as patched:
        patched.setattr(datetime, attribute, stand_in)
        coll.put(1, {"naive": GENUINE(2020, 1, 1, 12), "sub": Moment(2020, 1, 1, 12)})
    assert coll.get(1) == {"naive": NOON, "sub": NOON}
    assert coll.get(1)["naive"].tzinfo is UTC


def run_fresh(body):
    """Runs `body` in a new interpreter that imports the built module, and gives its output."""
    script = f"import sys\nsys.path.insert(0, {os.path.dirname(_tarvex.__file__)!r})\n" + textwrap.dedent(body)
    done = run_within(120, [PYTHON, "-c", script])
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_subclass_in_the_modules_place_at_the_first_use_still_leaves_every_datetime_storable():
    # As freezegun leaves it: the first datetime the module meets comes while the name
    # is another class's.
    assert run_fresh(
        """
        import datetime
        import _tarvex
        genuine = datetime.datetime
        class Frozen(genuine):
            pass
        coll = _tarvex.open().collection("c")
        datetime.datetime = Frozen
        coll.put(1, {"t": Frozen(2020, 1, 1)})
        datetime.datetime = genuine
        coll.put(2, {"t": genuine(2020, 1, 1)})
        print(coll.get(1) == coll.get(2) == {"t": genuine(2020, 1, 1, tzinfo=datetime.timezone.utc)})
        """
    ) == ["True"]


def test_a_datetime_implementation_that_cannot_be_found_raises_its_exception_until_it_can():
    assert run_fresh(
        """
        import datetime, sys
        import _tarvex
        coll = _tarvex.open().collection("c")
        found = sys.modules.pop("_datetime")
        sys.modules["_datetime"] = None
        for document in ({"t": datetime.datetime(2020, 1, 1)}, {"o": object()}):
            try:
                coll.put(1, document)
            except ImportError as error:
                print(type(error).__name__)
        sys.modules["_datetime"] = found
        coll.put(1, {"t": datetime.datetime(2020, 1, 1)})
        print(coll.get(1))
        """
    ) == ["ModuleNotFoundError", "ModuleNotFoundError", "{'t': datetime.datetime(2020, 1, 1, 0, 0, tzinfo=datetime.timezone.utc)}"]


DAY = datetime.timedelta(days=1)


def returns(result):
    return lambda *arguments, **keywords: result


# Each overrides one method that could tell another instant than the fields and the zone's
# offset do; none of them may change what is stored.
OVERRIDES = {
    "__sub__": returns(DAY),
    "__rsub__": returns(DAY),
    "__add__": returns(GENUINE(2000, 1, 1, tzinfo=UTC)),
    "timestamp": returns(0.0),
    "astimezone": returns(GENUINE(2000, 1, 1, tzinfo=UTC)),
    "replace": returns(GENUINE(2000, 1, 1, tzinfo=UTC)),
    "utcoffset": returns(datetime.timedelta(hours=5)),
    "toordinal": returns(1),
    "utctimetuple": returns(GENUINE(2000, 1, 1).timetuple()),
    "__new__": lambda cls, *arguments, **keywords: GENUINE(2000, 1, 1, tzinfo=UTC),
    "tzinfo": property(returns(datetime.timezone(datetime.timedelta(hours=-3)))),
    "fold": property(returns(1)),
    "__reduce_ex__": returns(GENUINE(2000, 1, 1, tzinfo=UTC).__reduce_ex__(4)),
}


class NoOffset(datetime.tzinfo):
    """A zone that gives no offset, which leaves a datetime in it naive."""

    def utcoffset(self, moment):
        return None


def test_a_datetime_whose_zone_gives_no_offset_is_stored_as_utc_of_its_fields(coll):
    coll.put(1, {"plain": GENUINE(2024, 1, 1, 12, tzinfo=NoOffset()), "sub": Moment(2024, 1, 1, 12, tzinfo=NoOffset())})
    coll.put(2, {"plain": GENUINE(2024, 1, 1, 12), "sub": Moment(2024, 1, 1, 12)})
    in_utc = GENUINE(2024, 1, 1, 12, tzinfo=UTC)
    assert coll.get(1) == coll.get(2) == {"plain": in_utc, "sub": in_utc}


class Failing(datetime.tzinfo):
    """A zone whose utcoffset() raises, telling which call it was."""

    def __init__(self):
        self.calls = 0

    def utcoffset(self, moment):
        self.calls += 1
        raise TypeError(f"call {self.calls}")


class NotAnOffset(datetime.tzinfo):
    def utcoffset(self, moment):
        return 5


@pytest.mark.parametrize(
    "zone, text", [(Failing, "call 1"), (NotAnOffset, "tzinfo.utcoffset() must return None or timedelta, not 'int'")]
)
@pytest.mark.parametrize("kind", [GENUINE, Moment])
def test_a_zone_whose_utcoffset_fails_fails_the_put_with_its_first_error(coll, kind, zone, text):
    with pytest.raises(TypeError) as raised:
        coll.put(1, {"t": kind(2024, 1, 1, 12, tzinfo=zone())})
    assert str(raised.value) == text
    assert not coll.contains(1)


class FoldHours(datetime.tzinfo):
    """A zone whose offset is the value's fold in hours, so that a lost fold shows."""

    def utcoffset(self, moment):
        return datetime.timedelta(hours=moment.fold)


MOMENTS = [
    GENUINE(2020, 1, 1, 12, 30, 15, 123456),
    GENUINE(2020, 1, 1, 12, tzinfo=FoldHours(), fold=1),
    GENUINE(1969, 12, 31, 23, 59, 59, 999500, tzinfo=FoldHours()),
    GENUINE(1969, 12, 31, 23, 59, 59, 999500),
    GENUINE(2020, 1, 1, 12, tzinfo=PLUS_ONE),
    GENUINE(2020, 1, 1, 12, 30, 15, 123456, tzinfo=UTC),
    GENUINE(1, 1, 1, 0, 0, 0, 400),
    GENUINE(2024, 1, 1, 12, tzinfo=NoOffset()),
]


@pytest.mark.parametrize("method", sorted(OVERRIDES))
def test_a_subclass_is_stored_as_the_instant_of_its_fields_and_zone_whatever_its_own_methods_say(coll, method):
    sly = type("Sly", (GENUINE,), {method: OVERRIDES[method]})
    # Made through the built-in constructor, since a `__new__` of its own makes no Sly.
    made = [
        GENUINE.__new__(sly, m.year, m.month, m.day, m.hour, m.minute, m.second, m.microsecond, m.tzinfo, fold=m.fold)
        for m in MOMENTS
    ]
    coll.put_many([(i, {"t": m}) for i, m in enumerate(made)])
    coll.put_many([(("plain", i), {"t": m}) for i, m in enumerate(MOMENTS)])
    for i, moment in enumerate(MOMENTS):
        assert coll.get(i) == coll.get(("plain", i)), (method, moment)
