"""The executor's native copy of JSON trees against `copy.deepcopy`.

Both copies of every case must have the same layout: the same values, the
same containers shared within the copy, the same objects kept from the
source. The host's `copy.deepcopy` is the reference.
"""

import copy
import enum
import random

import pytest

from dovrik_skill.executor import ToolCallData
from dovrik_skill.executor.engine import _json_copy as json_copy


def layout(tree, source):
    """A comparable picture of `tree`: values, sharing, and what is `source`'s."""
    from_source = set()

    def note(value, path):
        if id(value) in path:
            return
        from_source.add(id(value))
        if isinstance(value, dict):
            for key, item in value.items():
                from_source.add(id(key))
                note(item, path | {id(value)})
        elif isinstance(value, (list, tuple)):
            for item in value:
                note(item, path | {id(value)})

    note(source, frozenset())
    seen = {}

    def walk(value):
        kept = id(value) in from_source
        if isinstance(value, (dict, list, tuple)):
            if id(value) in seen:
                return ("again", seen[id(value)])
            seen[id(value)] = len(seen)
            if isinstance(value, dict):
                items = [(type(key).__name__, key, walk(item)) for key, item in value.items()]
            else:
                items = [walk(item) for item in value]
            return (type(value).__name__, kept, items)
        return (type(value).__name__, repr(value), kept)

    return walk(tree)


class Level(enum.IntEnum):
    LOW = 1


class Tagged(dict):
    pass


def shared_history():
    arguments = ToolCallData("c1", "demo.echo@1", "echo", {"n": [1, 2]}).arguments
    return [{"role": "system", "content": "Be brief."},
            {"role": "user", "content": "What now?"},
            {"role": "assistant", "content": "",
             "tool_calls": [{"id": "c1", "name": "echo", "arguments": arguments}]},
            {"role": "tool", "name": "echo", "tool_call_id": "c1",
             "content": '{"error":null,"output":{"n":1},"success":true}'}]


def shared_leaf():
    leaf = {"deep": [1, 2.5, "é", None, True]}
    return {"left": leaf, "right": leaf, "list": [leaf, [leaf]], "pair": (leaf, leaf)}


def cyclic_list():
    items = [1, "two"]
    items.append(items)
    return {"items": items}


def cyclic_through_tuple():
    items = []
    items.append((items, 1))
    return items


CASES = {
    "scalars": [None, True, False, 0, -1, 2 ** 70, 1.5, -0.0, float("nan"), float("inf"), "",
                "snow ☃", "\ud800"],
    "model history with frozen arguments": shared_history(),
    "shared sub-objects": shared_leaf(),
    "tuples of scalars kept, tuples of containers rebuilt": {"a": (1, "x"), "b": ([1], 2),
                                                            "c": ((1, 2), ())},
    "non-text keys": {1: "int", 2.5: "float", None: "none", True: "bool"},
    "a list that holds itself": cyclic_list(),
    "a cycle through a tuple": cyclic_through_tuple(),
    "empty containers": {"d": {}, "l": [], "t": ()},
    "a set inside": {"tags": {"a", "b"}, "shared": [1]},
    "a dict subclass inside": {"inner": Tagged(a=[1]), "list": [1]},
    "an integer enumeration inside": {"level": Level.LOW, "items": [Level.LOW]},
    "a tuple key": {(1, 2): [3]},
}


def random_tree(rng, depth, pool):
    if depth == 0 or rng.random() < 0.3:
        return rng.choice([None, True, False, rng.randint(-5, 5), rng.randint(-2 ** 80, 2 ** 80),
                           rng.uniform(-1e6, 1e6), "", "ü" * rng.randint(1, 3), "key"])
    if pool and rng.random() < 0.2:
        return rng.choice(pool)
    kind = rng.choice(["dict", "list", "tuple"])
    if kind == "dict":
        value = {f"k{i}": random_tree(rng, depth - 1, pool) for i in range(rng.randint(0, 4))}
    elif kind == "list":
        value = [random_tree(rng, depth - 1, pool) for _ in range(rng.randint(0, 4))]
    else:
        value = tuple(random_tree(rng, depth - 1, pool) for _ in range(rng.randint(0, 3)))
    pool.append(value)
    return value


@pytest.mark.parametrize("name", CASES)
def test_copy_has_the_layout_of_deepcopy(name):
    source = CASES[name]
    assert layout(json_copy(source), source) == layout(copy.deepcopy(source), source)


def test_random_trees_copy_as_deepcopy_copies_them():
    rng = random.Random(20261226)
    for _ in range(400):
        source = random_tree(rng, 5, [])
        assert layout(json_copy(source), source) == layout(copy.deepcopy(source), source)


def test_copies_are_independent_of_their_source_and_of_each_other():
    source = shared_leaf()
    first, second = json_copy(source), json_copy(source)
    first["left"]["deep"].append("changed")
    first["list"][1].clear()
    assert source == shared_leaf()
    assert second == shared_leaf()
    assert first["right"]["deep"][-1] == "changed"  # shared within one copy, as deepcopy does


def test_nesting_past_the_recursion_limit_raises_recursion_error():
    tree = []
    for _ in range(100_000):
        tree = [tree]
    with pytest.raises(RecursionError):
        json_copy(tree)
