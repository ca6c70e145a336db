"""The executor's JSON tests and texts against the host's `json` encoder.

For every case the executor's JSON-compatibility verdict, wire size and
compact wire text must be what `json.dumps` gives (or fail as it fails).
"""

import json
import math
import random
import struct

import pytest

from dovrik_skill.executor import ToolCallData
from dovrik_skill.executor.engine import _json_compatible, _wire_json, _wire_size


def host_compatible(value):
    try:
        json.dumps(value, sort_keys=True, allow_nan=False)
        return True
    except (TypeError, ValueError):
        return False


def outcome(function, value):
    try:
        return ("value", function(value))
    except Exception as error:  # the kind of failure must match too
        return ("error", type(error))


def host_text(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def frozen(mapping):
    return ToolCallData("c1", "demo.echo@1", "echo", mapping).arguments


class Name(str):
    pass


def cyclic():
    items = [1]
    items.append(items)
    return {"a": items}


CASES = {
    "scalars": [None, True, False, 0, -7, 2 ** 63, -(2 ** 64) - 1, 10 ** 30],
    "floats": [0.0, -0.0, 1.5, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 0.1 + 0.2],
    "non-finite floats": {"x": [float("nan"), float("inf"), -float("inf")]},
    "escapes": ['"\\/\b\f\n\r\t', "\x00\x1f\x7f", "é☃", "\U0001f600", "\ud800", "\udfff\ud800"],
    "sorted keys": {"b": 1, "a": {"d": [], "c": {}}, "": 0, "é": 1, "Z": 2, "\U0001f600": 3},
    "tuples": (1, (2, [3]), ()),
    "frozen mappings": frozen({"b": [1, {"x": 2}], "a": "text"}),
    "a cycle": cyclic(),
    "mixed key kinds": {"a": 1, 2: "b"},
    "non-text keys": {1: "a", 2.5: "b", None: "c", True: "d"},
    "a set": {"tags": {"a"}},
    "bytes": [b"raw"],
    "a text subclass": {"n": Name("value")},
    "a text subclass key": {Name("k"): 1},
    "a huge integer": [10 ** 5000],
}


@pytest.mark.parametrize("name", CASES)
def test_verdict_size_and_text_match_the_host_encoder(name):
    value = CASES[name]
    assert _json_compatible(value) == host_compatible(value)
    assert outcome(_wire_size, value) == outcome(lambda v: len(host_text(v)), value)
    assert outcome(_wire_json, value) == outcome(host_text, value)


def random_text(rng):
    alphabet = [chr(c) for c in range(0, 0x80)] + ["é", "☃", "\ud800", "\udc00", "\U0001f600"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))


def random_float(rng):
    if rng.random() < 0.5:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    return rng.choice([0.0, -0.0, 1.0, 0.5, 1e22, 1e-300, float("nan"), math.inf, 123.456])


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.35:
        return rng.choice([
            None, True, False, rng.randint(-1000, 1000), rng.getrandbits(90) - 2 ** 89,
            random_float(rng), random_text(rng)])
    kind = rng.random()
    if kind < 0.45:
        return {random_text(rng): random_tree(rng, depth - 1) for _ in range(rng.randint(0, 4))}
    if kind < 0.85:
        return [random_tree(rng, depth - 1) for _ in range(rng.randint(0, 4))]
    return tuple(random_tree(rng, depth - 1) for _ in range(rng.randint(0, 3)))


def test_random_trees_match_the_host_encoder():
    rng = random.Random(1226)
    for _ in range(1500):
        value = random_tree(rng, 4)
        assert _json_compatible(value) == host_compatible(value), value
        assert outcome(_wire_json, value) == outcome(host_text, value), value
        assert outcome(_wire_size, value) == outcome(lambda v: len(host_text(v)), value), value
