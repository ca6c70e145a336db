"""Frozen mappings, freezing and detaching of nested data, and the construction steps of records."""

import asyncio
import collections
import copy
import datetime
import decimal
import json
import math
import types
import typing
from collections.abc import Mapping

import pytest

from dovrik_skill.executor import contracts as c

IMMUTABLE = "contract mappings are immutable"


@pytest.fixture
def frozen():
    return c._freeze_json({"a": 1, "b": {"c": [2]}})


def test_frozen_dict_is_a_dict(frozen):
    assert type(frozen) is c._FrozenDict
    assert isinstance(frozen, dict) and isinstance(frozen, Mapping)
    assert frozen == {"a": 1, "b": {"c": (2,)}}
    assert json.dumps(frozen) == '{"a": 1, "b": {"c": [2]}}'
    assert c._FrozenDict.__doc__ == "JSON-compatible immutable mapping used by frozen contract records."
    assert c._FrozenDict.__mro__ == (c._FrozenDict, dict, object)
    assert c._FrozenDict.__orig_bases__ == (dict[str, typing.Any],)
    assert (frozen["a"], frozen.get("z"), list(frozen), len(frozen), "b" in frozen) == (
        1, None, ["a", "b"], 2, True)


def _ior(mapping):
    mapping |= {}


def _ior_none(mapping):
    mapping |= None


BLOCKED = {
    "setitem": lambda d: d.__setitem__("a", 2),
    "delitem": lambda d: d.__delitem__("a"),
    "delitem-absent": lambda d: d.__delitem__("zz"),
    "clear": lambda d: d.clear(),
    "pop": lambda d: d.pop("a"),
    "pop-absent-default": lambda d: d.pop("zz", None),
    "popitem": lambda d: d.popitem(),
    "setdefault-present": lambda d: d.setdefault("a", 1),
    "update-empty": lambda d: d.update(),
    "update-malformed": lambda d: d.update(1, 2, 3, x=4),
    "ior": _ior,
    "ior-none": _ior_none,
}


@pytest.mark.parametrize("mutate", BLOCKED.values(), ids=BLOCKED.keys())
def test_every_mutator_is_refused(frozen, mutate):
    before = dict(frozen)
    with pytest.raises(TypeError, match=f"^{IMMUTABLE}$"):
        mutate(frozen)
    assert frozen == before


def test_item_syntax_and_empty_clear_are_refused():
    empty = c._freeze_json({})
    with pytest.raises(TypeError, match=IMMUTABLE):
        empty.clear()
    with pytest.raises(TypeError, match=IMMUTABLE):
        empty["k"] = 1
    with pytest.raises(TypeError, match=IMMUTABLE):
        del empty["k"]
    assert empty == {}
    for name in ("__setitem__", "__delitem__", "clear", "pop", "popitem", "setdefault", "update"):
        assert getattr(c._FrozenDict, name) is c._FrozenDict._blocked, name
    for unbound in ((), (None,), (empty, 1, 2), (object(),)):
        with pytest.raises(TypeError, match=f"^{IMMUTABLE}$"):
            c._FrozenDict._blocked(*unbound, key="value")


def test_copies_are_plain_and_deep_copy_shares(frozen):
    for plain in (frozen.copy(), frozen | {"z": 1}, {"z": 1} | frozen):
        assert type(plain) is dict
        plain["new"] = 1
    assert "new" not in frozen and "z" not in frozen
    assert copy.deepcopy(frozen) is frozen
    holder = [frozen, {"inner": frozen}]
    copied = copy.deepcopy(holder)
    assert copied[0] is frozen and copied[1]["inner"] is frozen and copied is not holder
    memo = {}
    assert frozen.__deepcopy__(memo) is frozen and memo[id(frozen)] is frozen


def test_freeze_nested_structure_and_leave_input_alone():
    source = {"k": [1, {"inner": (2, 3)}]}
    frozen = c._freeze_json(source)
    assert type(frozen) is c._FrozenDict
    assert type(frozen["k"]) is tuple and frozen["k"][0] == 1
    assert type(frozen["k"][1]) is c._FrozenDict and frozen["k"][1]["inner"] == (2, 3)
    assert source == {"k": [1, {"inner": (2, 3)}]} and type(source["k"]) is list


class _Record:
    pass


LEAVES = [
    ("set", {1, 2}, None),
    ("bytes", b"x", None),
    ("nan", math.nan, None),
    ("inf", math.inf, None),
    ("minus-inf", -math.inf, None),
    ("true", True, True),
    ("none", None, None),
    ("int", 7, 7),
    ("float", 1.5, 1.5),
    ("str", "s", "s"),
    ("record", _Record(), None),
    ("frozenset", frozenset({1}), None),
    ("complex", 1j, None),
    ("decimal", decimal.Decimal("1.5"), None),
    ("date", datetime.date(2024, 1, 1), None),
    ("callable", len, None),
]


@pytest.mark.parametrize("value, detached", [(v, d) for _, v, d in LEAVES],
                         ids=[n for n, _, _ in LEAVES])
def test_leaves_are_kept_by_freezing_and_nulled_by_detaching(value, detached):
    assert c._freeze_json(value) is value
    assert c._thaw_json(value) is detached or c._thaw_json(value) == detached
    assert c._thaw_json([value]) == [detached]


@pytest.mark.parametrize("value, detached", [(v, d) for _, v, d in LEAVES],
                         ids=[n for n, _, _ in LEAVES])
def test_flat_mappings_of_leaves_freeze_and_detach_key_by_key(value, detached):
    for source in ({"z": value, "a": 1}, c._freeze_json({"z": value, "a": 1})):
        frozen, plain = c._freeze_json(source), c._thaw_json(source)
        assert type(frozen) is c._FrozenDict and type(plain) is dict
        assert frozen is not source and plain is not source
        assert list(frozen) == list(plain) == ["z", "a"]
        assert frozen["z"] is value
        assert plain["z"] is detached or plain["z"] == detached
        assert plain["a"] == 1


def test_detach_keeps_strings_numbers_and_enum_members():
    status = c.TerminalStatus.TIMEOUT
    assert c._thaw_json(status) is status

    class Text(str):
        pass

    text = Text("t")
    assert c._thaw_json(text) is text
    big = 10 ** 40
    assert c._thaw_json(big) is big


def test_detach_makes_plain_mutable_containers(frozen):
    plain = c._thaw_json(frozen)
    assert type(plain) is dict and type(plain["b"]) is dict and type(plain["b"]["c"]) is list
    plain["b"]["c"].append(3)
    plain["a"] = 9
    assert frozen == {"a": 1, "b": {"c": (2,)}}
    assert c._thaw_json((1, (2,))) == [1, [2]]


def test_other_mappings_and_sequence_subclasses():
    class Items(list):
        pass

    proxy = types.MappingProxyType({"x": Items([1, 2])})
    frozen = c._freeze_json(proxy)
    assert type(frozen) is c._FrozenDict and frozen == {"x": (1, 2)}
    ordered = collections.OrderedDict([("b", 1), ("a", 2)])
    assert list(c._freeze_json(ordered)) == ["b", "a"]
    assert type(c._thaw_json(proxy)) is dict and c._thaw_json(proxy) == {"x": [1, 2]}
    again = c._freeze_json(frozen)
    assert again == frozen and again is not frozen and type(again) is c._FrozenDict


def test_non_string_keys_survive():
    key = (1, 2)
    frozen = c._freeze_json({1: "a", key: "b", None: "c"})
    assert list(frozen) == [1, key, None]
    assert list(c._thaw_json(frozen)) == [1, key, None]


def test_self_containing_and_very_deep_data_fail_with_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        c._freeze_json(loop)
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        c._thaw_json(looped)
    deep = current = {}
    for _ in range(200000):
        current["d"] = current = {}
    with pytest.raises(RecursionError):
        c._freeze_json(deep)
    with pytest.raises(RecursionError):
        c.ToolCallData("c", "cap@1", "n", deep)
    # The interpreter is still usable afterwards.
    assert c._freeze_json({"ok": [1]}) == {"ok": (1,)}


def test_freezing_fails_when_reading_the_data_fails():
    class Broken(Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            return iter(["k"])

        def __len__(self):
            return 1

        def items(self):
            raise RuntimeError("unreadable")

    with pytest.raises(RuntimeError, match="unreadable"):
        c._freeze_json({"x": Broken()})


class _Pairs(Mapping):
    """A mapping whose items() yields whatever it is given."""

    def __init__(self, pairs):
        self._pairs = pairs

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def items(self):
        return self._pairs


@pytest.mark.parametrize("pairs, error, message", [
    ([(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([[1, 2, 3]], ValueError, "too many values to unpack (expected 2)"),
    ([(1,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([()], ValueError, "not enough values to unpack (expected 2, got 0)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([None], TypeError, "cannot unpack non-iterable NoneType object"),
], ids=["tuple-3", "list-3", "tuple-1", "empty", "int", "none"])
@pytest.mark.parametrize("walk", [c._freeze_json, c._thaw_json], ids=["freeze", "thaw"])
def test_malformed_items_fail_as_the_interpreter_unpacks(walk, pairs, error, message):
    with pytest.raises(error) as raised:
        walk({"x": _Pairs(pairs)})
    assert str(raised.value) == message
    assert walk(_Pairs([[1, 2], "ab"])) == {1: 2, "a": "b"}


@pytest.mark.parametrize("walk", [c._freeze_json, c._thaw_json], ids=["freeze", "thaw"])
@pytest.mark.parametrize("change, message", [
    (lambda outer: outer.update(extra=1), "dictionary changed size during iteration"),
    (lambda outer: (outer.pop("a"), outer.update(late=1)),
     "dictionary keys changed during iteration"),
], ids=["grows", "same-size"])
def test_a_dict_changed_while_walked_fails(walk, change, message):
    class Changing(_Pairs):
        def items(self):
            change(outer)
            return []

    outer = {"a": 1, "m": Changing(()), "z": 2}
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        walk(outer)


# --- construction steps -------------------------------------------------------------------------


def test_error_call_receipt_event_freeze_their_data():
    source = {"a": [1, {"b": 2}]}
    error = c.SkillError("c", "m", details=source)
    call = c.ToolCallData("call", "cap@1", "n", source)
    receipt = c.ToolReceiptData("r", "call", "cap@1", "n", True, output=[source], provenance=source)
    event = c.SkillRunEvent("r", 1, "t", False, source, 0.0)
    for frozen in (error.details, call.arguments, receipt.provenance, receipt.output[0], event.value):
        assert type(frozen) is c._FrozenDict and type(frozen["a"]) is tuple
        assert type(frozen["a"][1]) is c._FrozenDict
    assert type(receipt.output) is tuple
    source["a"].append(3)
    assert call.arguments == {"a": (1, {"b": 2})}
    # Scalar output and an untouched error field.
    assert c.ToolReceiptData("r", "c", "x", "n", False, "text", error).error is error


@pytest.mark.parametrize("given, check", [
    ({"b@1", "a@1"}, lambda held, given: type(held) is frozenset and held == given),
    (frozenset({"a@1"}), lambda held, given: type(held) is frozenset and held == given),
    (["a@1"], lambda held, given: held is given),
    (("a@1",), lambda held, given: held is given),
    ("a@1", lambda held, given: held is given),
    (None, lambda held, given: held is None),
], ids=["set", "frozenset", "list", "tuple", "str", "none"])
def test_request_allowed_tools(given, check):
    request = c.SkillRunRequestData("r", "q", "s", given)
    assert check(request.allowed_tools, given)


def test_request_policy_is_frozen():
    request = c.SkillRunRequestData("r", "q", "s", set(),
                                    workspace_policy={"environment_allowlist": ["HOME"]})
    assert type(request.workspace_policy) is c._FrozenDict
    assert request.workspace_policy["environment_allowlist"] == ("HOME",)
    assert type(c.SkillRunRequestData("r", "q", "s", set()).workspace_policy) is c._FrozenDict


def test_tool_context_wraps_the_token_and_freezes_the_policy():
    event = asyncio.Event()
    view = c.CancellationTokenView(event)
    owner = object()
    assert c.ToolContext("r", {}, 1.0, view).cancellation_token is view
    wrapped = c.ToolContext("r", {}, 1.0, event).cancellation_token
    assert type(wrapped) is c.CancellationTokenView and wrapped._token is event
    context = c.ToolContext("r", {"max_files": 3}, 0.5, None, owner)
    assert context.cancellation_token is None and context.run_owner is owner
    assert type(context.workspace_policy) is c._FrozenDict


def test_model_reply_stores_calls_as_a_tuple():
    calls = [c.ToolCallData("a", "cap@1", "n"), c.ToolCallData("b", "cap@1", "n")]
    reply = c.ModelReplyData(None, calls)
    assert type(reply.tool_calls) is tuple
    assert all(held is given for held, given in zip(reply.tool_calls, calls, strict=True))
    odd = object()
    assert c.ModelReplyData("t", odd).tool_calls is odd


def test_result_normalises_its_containers():
    receipts = [c.ToolReceiptData("r", "c", "x", "n", True)]
    evidence = [c.EvidenceData("skill_ref", "demo")]
    result = c.SkillRunResult("r", c.TerminalStatus.SUCCEEDED, "ok", receipts,
                              [{"a": [1]}, {"b": 2}], evidence)
    assert type(result.tool_receipts) is tuple and result.tool_receipts[0] is receipts[0]
    assert type(result.evidence) is tuple and result.evidence[0] is evidence[0]
    assert type(result.artifacts) is tuple
    assert all(type(a) is c._FrozenDict for a in result.artifacts)
    assert result.artifacts[0]["a"] == (1,)
    by_mapping = c.SkillRunResult("r", "failed", None, artifacts={"k1": 1, "k2": 2})
    assert by_mapping.artifacts == ("k1", "k2")
    by_generator = c.SkillRunResult("r", "failed", None, artifacts=({"g": i} for i in range(2)))
    assert by_generator.artifacts == ({"g": 0}, {"g": 1})
    with pytest.raises(TypeError):
        c.SkillRunResult("r", "failed", None, artifacts=5)
