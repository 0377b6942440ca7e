"""How the entry points of BanditEngine bind their arguments, convert them,
take their hold on the instance, and which exception each failure becomes."""

import ctypes
import gc
import json
import operator
import sys

import pytest

from conftest import arm, sync_json
from argument_doubles import IdSequence as IndexableIds, Index
from velmora import BanditEngine

DOC = sync_json()
THREE_ARMS = [arm(1, "small", "alpha", "A"), arm(2, "large", "alpha", "B"), arm(3, "large", "beta", "A")]
THREE_ARMS_DOC = sync_json(THREE_ARMS)

NEW = "BanditEngine.__new__()"
PULL = "BanditEngine.pull()"
UPDATE = "BanditEngine.update_from_sync()"


def fresh():
    return BanditEngine(THREE_ARMS_DOC, seed=11)


def first_pull(**kwargs):
    return json.loads(fresh().pull(**kwargs))


def message_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    return type(caught.value), str(caught.value)


def interpreter_error(call):
    """The exception the interpreter itself raises for a conversion."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - any kind is the reference
        return type(error), str(error)
    raise AssertionError("the reference conversion did not fail")


def c_unsigned_long_long(value):
    function = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    function.argtypes = [ctypes.py_object]
    function.restype = ctypes.c_ulonglong
    return function(value)


def c_long(value):
    function = ctypes.pythonapi.PyLong_AsLong
    function.argtypes = [ctypes.py_object]
    function.restype = ctypes.c_long
    return function(value)


class Outer:
    class Inner:
        """A type whose __qualname__ differs from its __name__."""


class TextSubclass(str):
    def __str__(self):
        return "not the document"


# --- binding -----------------------------------------------------------------

CONSTRUCTOR_BINDING_CASES = [
    (lambda e: BanditEngine(), f"{NEW} missing 1 required positional argument: 'bandit_json'"),
    (lambda e: BanditEngine(seed=1), f"{NEW} missing 1 required positional argument: 'bandit_json'"),
    (lambda e: BanditEngine(DOC, 1, 2), f"{NEW} takes from 1 to 2 positional arguments but 3 were given"),
    (lambda e: BanditEngine(DOC, 1, 2, 3), f"{NEW} takes from 1 to 2 positional arguments but 4 were given"),
    (lambda e: BanditEngine(DOC, 1, 2, colour=1), f"{NEW} takes from 1 to 2 positional arguments but 3 were given"),
    (lambda e: BanditEngine(DOC, foo=1), f"{NEW} got an unexpected keyword argument 'foo'"),
    (lambda e: BanditEngine(foo=1), f"{NEW} got an unexpected keyword argument 'foo'"),
    (lambda e: BanditEngine(Bandit_json=DOC), f"{NEW} got an unexpected keyword argument 'Bandit_json'"),
    (lambda e: BanditEngine(**{"seed\udc80": 1}), f"{NEW} got an unexpected keyword argument 'seed\udc80'"),
    (lambda e: BanditEngine(DOC, bandit_json=DOC), f"{NEW} got multiple values for argument 'bandit_json'"),
    (lambda e: BanditEngine(DOC, 1, seed=2), f"{NEW} got multiple values for argument 'seed'"),
    (lambda e: BanditEngine(DOC, None, seed=None), f"{NEW} got multiple values for argument 'seed'"),
    (lambda e: BanditEngine(DOC, seed=1, bandit_json=DOC), f"{NEW} got multiple values for argument 'bandit_json'"),
    (lambda e: BanditEngine(DOC, bandit_json=DOC, foo=1), f"{NEW} got multiple values for argument 'bandit_json'"),
    (lambda e: BanditEngine(DOC, foo=1, bandit_json=DOC), f"{NEW} got an unexpected keyword argument 'foo'"),
]

METHOD_BINDING_CASES = [
    (lambda e: e.pull(1, [2], 3), f"{PULL} takes from 0 to 2 positional arguments but 3 were given"),
    (lambda e: e.pull(1, 2, 3, 4), f"{PULL} takes from 0 to 2 positional arguments but 4 were given"),
    (lambda e: e.pull(1, 2, 3, limit=1), f"{PULL} takes from 0 to 2 positional arguments but 3 were given"),
    (lambda e: e.pull(limit=3), f"{PULL} got an unexpected keyword argument 'limit'"),
    (lambda e: e.pull(query_length=None, limit=3), f"{PULL} got an unexpected keyword argument 'limit'"),
    (lambda e: e.pull(3, query_length=4), f"{PULL} got multiple values for argument 'query_length'"),
    (lambda e: e.pull(None, query_length=5), f"{PULL} got multiple values for argument 'query_length'"),
    (lambda e: e.pull(None, None, exclude_ids=None), f"{PULL} got multiple values for argument 'exclude_ids'"),
    (lambda e: e.pull(2.5, query_length=1), f"{PULL} got multiple values for argument 'query_length'"),
    (lambda e: e.update_from_sync(), f"{UPDATE} missing 1 required positional argument: 'bandit_json'"),
    (lambda e: e.update_from_sync(DOC, DOC), f"{UPDATE} takes 1 positional arguments but 2 were given"),
    (lambda e: e.update_from_sync(DOC, DOC, DOC), f"{UPDATE} takes 1 positional arguments but 3 were given"),
    (lambda e: e.update_from_sync(json=DOC), f"{UPDATE} got an unexpected keyword argument 'json'"),
    (lambda e: e.update_from_sync(foo=1), f"{UPDATE} got an unexpected keyword argument 'foo'"),
    (lambda e: e.update_from_sync(DOC, bandit_json=DOC), f"{UPDATE} got multiple values for argument 'bandit_json'"),
    (lambda e: e.update_from_sync(b"x", bandit_json=DOC), f"{UPDATE} got multiple values for argument 'bandit_json'"),
]


@pytest.mark.parametrize("call, message", CONSTRUCTOR_BINDING_CASES + METHOD_BINDING_CASES)
def test_binding_error(engine, call, message):
    assert message_of(lambda: call(engine)) == (TypeError, message)


def test_get_arms_json_takes_no_arguments(engine):
    with pytest.raises(TypeError, match="takes no arguments"):
        engine.get_arms_json(1)


@pytest.mark.parametrize("call, message", METHOD_BINDING_CASES)
def test_binding_error_comes_before_the_hold(call, message):
    engine = fresh()
    seen = []

    class Hook:
        def __index__(self):
            seen.append(message_of(lambda: call(engine)))
            return 1

    engine.pull(query_length=Hook())
    assert seen == [(TypeError, message)]


# --- conversion of bandit_json -----------------------------------------------

TEXT_ENTRIES = {
    "constructor": lambda value: BanditEngine(value),
    "update": lambda value: fresh().update_from_sync(value),
    "update-keyword": lambda value: fresh().update_from_sync(bandit_json=value),
}


@pytest.mark.parametrize("entry", TEXT_ENTRIES)
@pytest.mark.parametrize(
    "value, type_name",
    [(b"{}", "bytes"), (5, "int"), (None, "NoneType"), (bytearray(b"{}"), "bytearray"), (Outer.Inner(), "Outer.Inner")],
)
def test_bandit_json_must_be_a_str(entry, value, type_name):
    expected = f"argument 'bandit_json': '{type_name}' object cannot be converted to 'PyString'"
    assert message_of(lambda: TEXT_ENTRIES[entry](value)) == (TypeError, expected)


def test_str_subclass_is_read_as_its_text():
    engine = BanditEngine(TextSubclass(THREE_ARMS_DOC), seed=11)
    assert engine.num_arms == 3
    engine.update_from_sync(TextSubclass(DOC))
    assert engine.num_arms == 2


@pytest.mark.parametrize("entry", TEXT_ENTRIES)
def test_lone_surrogate_gives_the_interpreters_encode_error(entry):
    text = DOC[:-1] + ', "note": "\ud800"}'
    expected = interpreter_error(lambda: text.encode("utf-8"))
    assert expected[0] is UnicodeEncodeError
    assert message_of(lambda: TEXT_ENTRIES[entry](text)) == expected


# --- conversion of seed and query_length -------------------------------------

U64_ENTRIES = {
    "seed": lambda value: BanditEngine(DOC, seed=value),
    "seed-positional": lambda value: BanditEngine(DOC, value),
    "query_length": lambda value: fresh().pull(query_length=value),
    "query_length-positional": lambda value: fresh().pull(value),
}


def parameter_of(entry):
    return entry.split("-")[0]


@pytest.mark.parametrize("entry", U64_ENTRIES)
@pytest.mark.parametrize("value", [0, 1, True, False, 2**64 - 1, Index(7), Index(2**64 - 1), None])
def test_unsigned_accepted(entry, value):
    U64_ENTRIES[entry](value)


@pytest.mark.parametrize("entry", U64_ENTRIES)
@pytest.mark.parametrize("value", [2.5, 1.0, "12", [1], Index(2.5)], ids=["float", "whole-float", "str", "list", "index-float"])
def test_unsigned_wrong_type_is_prefixed(entry, value):
    _, reference = interpreter_error(lambda: operator.index(value))
    expected = f"argument '{parameter_of(entry)}': {reference}"
    assert message_of(lambda: U64_ENTRIES[entry](value)) == (TypeError, expected)


@pytest.mark.parametrize("entry", U64_ENTRIES)
@pytest.mark.parametrize("value", [-1, 2**64, -(2**70), 2**100, Index(-1), Index(2**64)])
def test_unsigned_out_of_range_is_the_interpreters_overflow(entry, value):
    expected = interpreter_error(lambda: c_unsigned_long_long(operator.index(value)))
    assert expected[0] is OverflowError
    assert message_of(lambda: U64_ENTRIES[entry](value)) == expected


def test_seed_index_object_is_its_value():
    assert json.loads(BanditEngine(DOC, Index(9)).pull()) == json.loads(BanditEngine(DOC, 9).pull())
    maximum = BanditEngine(DOC, Index(2**64 - 1)).pull()
    assert json.loads(maximum) == json.loads(BanditEngine(DOC, 2**64 - 1).pull())


def test_query_length_index_object_is_its_value():
    assert first_pull(query_length=Index(100)) == first_pull(query_length=100)
    assert first_pull(query_length=100) != first_pull()


def test_query_length_none_is_an_omitted_one():
    assert first_pull(query_length=None) == first_pull()
    assert first_pull(query_length=True) == first_pull(query_length=1)


class DerivedTypeError(TypeError):
    pass


@pytest.mark.parametrize("entry", U64_ENTRIES)
@pytest.mark.parametrize("with_cause", [False, True])
def test_type_error_from_index_is_replaced_not_chained(entry, with_cause):
    replaced = TypeError("no integer here")
    cause = KeyError("root") if with_cause else None
    replaced.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        U64_ENTRIES[entry](Index(replaced))
    error = caught.value
    assert type(error) is TypeError
    assert str(error) == f"argument '{parameter_of(entry)}': no integer here"
    assert error is not replaced
    assert error.__cause__ is cause
    assert error.__context__ is not replaced


@pytest.mark.parametrize("entry", U64_ENTRIES)
@pytest.mark.parametrize(
    "error",
    [ValueError("bad index"), DerivedTypeError("derived"), LookupError("lookup"), OverflowError("own overflow")],
    ids=["value", "typeerror-subclass", "lookup", "overflow"],
)
def test_other_errors_from_index_pass_unchanged(entry, error):
    with pytest.raises(type(error)) as caught:
        U64_ENTRIES[entry](Index(error))
    assert caught.value is error
    assert str(caught.value) == str(error)


# --- conversion of exclude_ids -----------------------------------------------

STR_REFUSAL = "argument 'exclude_ids': a str cannot be taken as a sequence of arm ids to exclude"


@pytest.mark.parametrize("value", ["12", "", TextSubclass("1")], ids=["str", "empty", "subclass"])
def test_exclude_ids_refuses_a_str(value):
    assert message_of(lambda: fresh().pull(exclude_ids=value)) == (TypeError, STR_REFUSAL)


def numbers():
    yield 1


@pytest.mark.parametrize(
    "value, type_name",
    [
        ({1, 2}, "set"),
        (frozenset({1}), "frozenset"),
        ({1: 2}, "dict"),
        ({1: 2}.keys(), "dict_keys"),
        (numbers(), "generator"),
        ((i for i in [1]), "generator"),
        (iter([1]), "list_iterator"),
        (5, "int"),
        (1.5, "float"),
        (Outer.Inner(), "Outer.Inner"),
    ],
)
def test_exclude_ids_refuses_a_non_sequence(value, type_name):
    expected = f"argument 'exclude_ids': '{type_name}' object cannot be converted to 'Sequence'"
    assert message_of(lambda: fresh().pull(exclude_ids=value)) == (TypeError, expected)


class UnsizedIds(IndexableIds):
    def __len__(self):
        raise RuntimeError("no length today")


class HugeHintIds(IndexableIds):
    def __len__(self):
        return 2**62


@pytest.mark.parametrize(
    "value, excluded",
    [
        ([2], {2}),
        ((2,), {2}),
        (range(2, 4), {2, 3}),
        (b"\x01\x03", {1, 3}),
        ([True], {1}),
        ([Index(3)], {3}),
        ([2, 2, 2], {2}),
        ([], set()),
        ((), set()),
        (IndexableIds(1, 2), {1, 2}),
        (UnsizedIds(3), {3}),
        (HugeHintIds(1), {1}),
        ([-(2**31), 2**31 - 1, 0, -1], set()),
        (None, set()),
    ],
    ids=["list", "tuple", "range", "bytes", "bool", "index", "duplicates", "empty-list", "empty-tuple",
         "getitem-sequence", "len-raises", "len-huge", "int32-bounds", "none"],
)
def test_exclude_ids_accepted(value, excluded):
    result = first_pull(exclude_ids=value)
    assert {int(k) for k in result["scores"]} == {1, 2, 3} - excluded
    assert result == first_pull(exclude_ids=sorted(excluded))


@pytest.mark.parametrize("item", [2**31, -(2**31) - 1, 2**40, Index(2**31)])
def test_exclude_item_outside_int32_is_an_unprefixed_overflow(item):
    expected = (OverflowError, "out of range integral type conversion attempted")
    assert message_of(lambda: fresh().pull(exclude_ids=[1, item])) == expected


@pytest.mark.parametrize("item", [2**63, -(2**63) - 1, 2**100])
def test_exclude_item_beyond_c_long_is_the_interpreters_overflow(item):
    expected = interpreter_error(lambda: c_long(item))
    assert expected[0] is OverflowError
    assert message_of(lambda: fresh().pull(exclude_ids=[item])) == expected


@pytest.mark.parametrize("item", [1.0, "1", None, Index(1.5)], ids=["float", "str", "none", "index-float"])
def test_exclude_item_of_wrong_type_is_prefixed(item):
    _, reference = interpreter_error(lambda: operator.index(item))
    expected = (TypeError, f"argument 'exclude_ids': {reference}")
    assert message_of(lambda: fresh().pull(exclude_ids=[2, item])) == expected


def test_exclude_item_index_value_error_passes_unchanged():
    error = ValueError("item refused")
    with pytest.raises(ValueError) as caught:
        fresh().pull(exclude_ids=[Index(error)])
    assert caught.value is error


class FailingPartWay:
    """Yields the given items, then raises a new `then()` exception or
    yields the bad item `then`."""

    def __init__(self, items, then):
        self.items, self.then = items, then

    def __len__(self):
        return len(self.items) + 1

    def __getitem__(self, index):
        raise AssertionError("iteration goes through __iter__")

    def __iter__(self):
        yield from self.items
        if callable(self.then):
            raise self.then()  # no local, so no cycle through this frame
        yield self.then


@pytest.mark.parametrize(
    "then, failure",
    [
        (lambda: KeyError("gone"), (KeyError, "'gone'")),
        (lambda: ZeroDivisionError("halfway"), (ZeroDivisionError, "halfway")),
        (MemoryError, (MemoryError, "")),
        (lambda: TypeError("broken iterator"), (TypeError, "argument 'exclude_ids': broken iterator")),
        ("7", (TypeError,
               "argument 'exclude_ids': 'str' object cannot be interpreted as an integer")),
        (2**31, (OverflowError, "out of range integral type conversion attempted")),
        (2**64, (OverflowError, "Python int too large to convert to C long")),
        (Index(LookupError("no index")), (LookupError, "no index")),
    ],
    ids=["KeyError", "ZeroDivisionError", "MemoryError", "TypeError", "str-item", "2**31", "2**64",
         "__index__"],
)
def test_exclusions_failing_part_way_leave_no_trace(then, failure):
    engine = fresh()
    good = Index(3)
    exclusions = FailingPartWay([1, good, 2] * 1000, then)
    references = sys.getrefcount(exclusions), sys.getrefcount(good)
    for _ in range(3):
        assert message_of(lambda: engine.pull(query_length=4, exclude_ids=exclusions)) == failure
    gc.collect()  # what is left now is held by nothing but a leak
    assert (sys.getrefcount(exclusions), sys.getrefcount(good)) == references
    # The failures drew nothing: the engine pulls as a fresh twin does.
    assert json.loads(engine.pull(4)) == first_pull(query_length=4)


# --- order of conversions ----------------------------------------------------


class WatchedIds(IndexableIds):
    touched = False

    def __len__(self):
        WatchedIds.touched = True
        return 0

    def __iter__(self):
        WatchedIds.touched = True
        return iter(())


def test_query_length_fails_before_exclude_ids_is_looked_at():
    WatchedIds.touched = False
    with pytest.raises(OverflowError):
        fresh().pull(query_length=-1, exclude_ids=WatchedIds())
    assert not WatchedIds.touched
    assert message_of(lambda: fresh().pull(query_length=2.5, exclude_ids="12"))[1].startswith(
        "argument 'query_length': "
    )


@pytest.mark.parametrize(
    "call, expected_start",
    [
        (lambda: BanditEngine(b"{}", seed=2.5), "argument 'bandit_json': "),
        (lambda: BanditEngine(b"{}", seed=-1), "argument 'bandit_json': "),
        (lambda: BanditEngine("{}", seed=2.5), "argument 'seed': "),
        (lambda: BanditEngine("", seed="x"), "argument 'seed': "),
    ],
)
def test_constructor_converts_text_then_seed_then_parses(call, expected_start):
    error_type, message = message_of(call)
    assert error_type is TypeError
    assert message.startswith(expected_start)


def test_seed_overflow_is_reported_before_the_document_is_read():
    assert message_of(lambda: BanditEngine("not json", seed=2**64))[0] is OverflowError


# --- the borrow word ---------------------------------------------------------

SHARED_REFUSED = (RuntimeError, "Already mutably borrowed")
EXCLUSIVE_REFUSED = (RuntimeError, "Already borrowed")

REENTRANT_CALLS = {
    "bandit_id": (lambda e: e.bandit_id, SHARED_REFUSED),
    "bandit_name": (lambda e: e.bandit_name, SHARED_REFUSED),
    "dimensions": (lambda e: e.dimensions, SHARED_REFUSED),
    "num_arms": (lambda e: e.num_arms, SHARED_REFUSED),
    "get_arms_json": (lambda e: e.get_arms_json(), SHARED_REFUSED),
    "pull": (lambda e: e.pull(), EXCLUSIVE_REFUSED),
    "pull-with-arguments": (lambda e: e.pull(5, [1]), EXCLUSIVE_REFUSED),
    "update_from_sync": (lambda e: e.update_from_sync(DOC), EXCLUSIVE_REFUSED),
    "update_from_sync-invalid": (lambda e: e.update_from_sync("{}"), EXCLUSIVE_REFUSED),
}


def hook_in_iter(action):
    class Ids(IndexableIds):
        def __iter__(self):
            action()
            return iter(())

    return {"exclude_ids": Ids()}


def hook_in_len(action):
    class Ids(IndexableIds):
        def __len__(self):
            action()
            return 0

    return {"exclude_ids": Ids()}


def hook_in_item_index(action):
    class Item:
        def __index__(self):
            action()
            return 999

    return {"exclude_ids": [Item()]}


def hook_in_query_length(action):
    class Length:
        def __index__(self):
            action()
            return 1

    return {"query_length": Length()}


HOOKS = {
    "exclude_ids.__len__": hook_in_len,
    "exclude_ids.__iter__": hook_in_iter,
    "exclude_ids item.__index__": hook_in_item_index,
    "query_length.__index__": hook_in_query_length,
}


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("name", REENTRANT_CALLS)
def test_call_during_pull_conversion_is_refused(hook, name):
    call, refusal = REENTRANT_CALLS[name]
    engine = fresh()
    seen = []
    result = json.loads(engine.pull(**HOOKS[hook](lambda: seen.append(message_of(lambda: call(engine))))))
    assert seen == [refusal]
    # The refused calls drew nothing and changed nothing.
    assert result == first_pull()
    assert_fully_usable(engine)


def assert_fully_usable(engine):
    assert engine.bandit_id == 1
    assert engine.bandit_name == "router"
    assert engine.num_arms == 3
    assert engine.dimensions == 11
    assert engine.get_arms_json() == fresh().get_arms_json()
    json.loads(engine.pull(3, [1]))
    engine.update_from_sync(THREE_ARMS_DOC)
    json.loads(engine.pull())


def test_refusal_escaping_the_hook_fails_the_pull_and_releases():
    engine = fresh()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        engine.pull(**hook_in_iter(lambda: engine.bandit_id))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.pull(**hook_in_query_length(lambda: engine.pull()))
    assert json.loads(engine.pull()) == first_pull()
    assert_fully_usable(engine)


def test_hold_is_per_instance():
    engine, other = fresh(), fresh()
    seen = []
    engine.pull(**hook_in_iter(lambda: seen.append((other.bandit_id, json.loads(other.pull())))))
    assert seen == [(1, first_pull())]


def test_nested_refusals_keep_the_outer_hold():
    engine = fresh()
    seen = []

    def inner():
        seen.append(message_of(lambda: engine.pull()))
        seen.append(message_of(lambda: engine.num_arms))
        seen.append(message_of(lambda: engine.pull()))

    engine.pull(**hook_in_iter(inner))
    assert seen == [EXCLUSIVE_REFUSED, SHARED_REFUSED, EXCLUSIVE_REFUSED]


# --- failed conversions leave the random source alone ------------------------

FAILING_PULLS = [
    lambda e: e.pull(query_length=-1),
    lambda e: e.pull(query_length=2.5),
    lambda e: e.pull(exclude_ids="12"),
    lambda e: e.pull(exclude_ids={1}),
    lambda e: e.pull(exclude_ids=[2**31]),
    lambda e: e.pull(exclude_ids=[1, 1.0]),
    lambda e: e.pull(exclude_ids=FailingPartWay([1, 2], lambda: LookupError("x"))),
    lambda e: e.pull(limit=1),
    lambda e: e.pull(1, 2, 3),
]


@pytest.mark.parametrize("failing", FAILING_PULLS)
def test_failed_pull_conversion_draws_nothing(failing):
    engine = fresh()
    with pytest.raises(Exception):
        failing(engine)
    assert json.loads(engine.pull()) == first_pull()
