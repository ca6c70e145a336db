"""The structure guard over YAML events and the bounded normalization of frontmatter."""

import collections
import datetime
import threading

import pytest

from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import LoadError, LoadLimits
from dovrik_skill.metadata import parse_frontmatter

NODE_LIMIT = "Frontmatter expands beyond node limit (10000)"
DEPTH_LIMIT = "Frontmatter exceeds depth limit (100)"


def framed(region):
    return "---\n" + region + "---\nbody\n"


def guard(text, limits=None, cancel_event=None):
    local._reject_unbounded_frontmatter_structure(text, limits or LoadLimits(), cancel_event)


def guard_error(text, limits=None, cancel_event=None):
    with pytest.raises(LoadError) as info:
        guard(text, limits, cancel_event)
    return info.value


def normalize(value, limits=None, cancel_event=None):
    return local._normalize_frontmatter(value, limits or LoadLimits(), cancel_event)


def normalize_error(value, limits=None, cancel_event=None):
    with pytest.raises(LoadError) as info:
        normalize(value, limits, cancel_event)
    return info.value


def sequence_region(n):
    return "items:\n" + "".join(f"- {i}\n" for i in range(n))


def nested_mappings(n, innermost):
    return "".join(" " * i + "k:" + ("\n" if i < n - 1 else "") for i in range(n)) + innermost + "\n"


def test_sequence_items_count_once_each_in_both_bounds():
    fits = framed(sequence_region(9998))
    guard(fits)
    frontmatter, _ = local._lenient_parse_frontmatter(fits)
    assert len(normalize(frontmatter)["items"]) == 9998
    error = guard_error(framed(sequence_region(9999)))
    assert (str(error), error.code, error.line, error.column) == (NODE_LIMIT, "invalid_document", None, None)
    frontmatter, _ = local._lenient_parse_frontmatter(framed(sequence_region(9999)))
    assert str(normalize_error(frontmatter)) == NODE_LIMIT


def test_keys_never_count():
    guard(framed("".join(f"k{i}: v\n" for i in range(9999))))
    assert str(guard_error(framed("".join(f"k{i}: v\n" for i in range(10000))))) == NODE_LIMIT
    assert len(normalize({f"k{i}": "v" for i in range(9999)})) == 9999
    assert str(normalize_error({f"k{i}": "v" for i in range(10000)})) == NODE_LIMIT


def test_depth_is_counted_from_the_root():
    chain = "root:\n" + "".join(" " * (i + 1) + "k:\n" for i in range(98))
    chain_100_empty = framed(chain + " " * 99 + "k: {}\n")
    guard(chain_100_empty)
    frontmatter, _ = local._lenient_parse_frontmatter(chain_100_empty)
    normalize(frontmatter)

    chain_100_scalar = framed(chain + " " * 99 + "k:\n" + " " * 100 + "k: v\n")
    guard(chain_100_scalar)
    frontmatter, _ = local._lenient_parse_frontmatter(chain_100_scalar)
    assert str(normalize_error(frontmatter)) == DEPTH_LIMIT

    assert str(guard_error(framed("a: " + "[" * 101 + "]" * 101 + "\n"))) == DEPTH_LIMIT
    guard(framed("a: " + "[" * 100 + "]" * 100 + "\n"))


def test_containers_as_keys_are_walked_but_not_counted():
    limits = LoadLimits(max_frontmatter_nodes=5)
    guard(framed("? [a, b]\n: [c]\n"), limits)  # root, a, b, [c], c: the key's list is not counted
    assert guard_error(framed("? [a, b, x]\n: [c]\n"), limits).code == "invalid_document"


def test_aliases_count_once_in_the_guard_and_in_full_when_normalized():
    text = framed("a: &x [1, 2, 3]\nb: *x\n")
    guard(text, LoadLimits(max_frontmatter_nodes=6))
    frontmatter, _ = local._lenient_parse_frontmatter(text)
    assert frontmatter["a"] is frontmatter["b"]
    result = normalize(frontmatter)
    assert result == {"a": ["1", "2", "3"], "b": ["1", "2", "3"]} and result["a"] is not result["b"]
    assert normalize_error(frontmatter, LoadLimits(max_frontmatter_nodes=8)).code == "invalid_document"
    normalize(frontmatter, LoadLimits(max_frontmatter_nodes=9))


def test_alias_bomb_passes_the_guard_and_fails_normalization():
    lines = ["l0: &l0 [a, a, a, a, a, a, a, a, a, a]"]
    for level in range(1, 6):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 10) + "]")
    text = framed("\n".join(lines) + "\n")
    guard(text)
    frontmatter, _ = local._lenient_parse_frontmatter(text)
    assert str(normalize_error(frontmatter)) == NODE_LIMIT


def test_hermes_reader_values_are_refused_by_normalization():
    cases = [
        ("a: &x [*x]\n", "Frontmatter contains a recursive YAML alias"),
        ("a: .nan\n", "Frontmatter contains a non-finite number"),
        ("a: -.inf\n", "Frontmatter contains a non-finite number"),
        ("a: 2024-01-01\n", "Frontmatter value is not JSON-compatible: date"),
        ("1: one\n", "Frontmatter mapping keys must be strings"),
        ("true: yes\n", "Frontmatter mapping keys must be strings"),
    ]
    for region, message in cases:
        text = framed(region)
        guard(text)
        frontmatter, _ = parse_frontmatter(text)
        assert str(normalize_error(frontmatter)) == message, region


@pytest.mark.parametrize(
    "value, type_name",
    [((1,), "tuple"), ({1}, "set"), (b"x", "bytes"), (datetime.date(2024, 1, 1), "date"), (object(), "object")],
)
def test_values_json_cannot_carry_are_refused(value, type_name):
    error = normalize_error({"a": [value]})
    assert (str(error), error.code) == (f"Frontmatter value is not JSON-compatible: {type_name}", "invalid_document")


def test_normalization_copies_into_plain_containers():
    class Items(list):
        pass

    source = local._LocatedFrontmatter({"a": Items([1, 2.5, None, True]), "b": collections.OrderedDict(c="d")}, {})
    result = normalize(source)
    assert result == {"a": [1, 2.5, None, True], "b": {"c": "d"}}
    assert type(result) is dict and type(result["a"]) is list and type(result["b"]) is dict
    assert result["a"][1] is source["a"][1]


def test_node_limit_wins_when_both_budgets_break():
    error = normalize_error({"a": {"b": "c"}}, LoadLimits(max_frontmatter_nodes=2, max_frontmatter_depth=1))
    assert str(error) == "Frontmatter expands beyond node limit (2)"


def test_active_path_is_emptied_when_an_error_unwinds():
    state = local._FrontmatterState()
    shared = ["x"]
    with pytest.raises(LoadError):
        local._normalize_frontmatter_value({"a": shared, "b": [shared, (1,)]}, LoadLimits(), state, 0)
    assert state.active_containers == set() and state.nodes == 7


def test_cancellation_is_noticed_at_the_first_event_and_every_value():
    cancelled = threading.Event()
    cancelled.set()
    error = guard_error("---\n---\nbody", cancel_event=cancelled)
    assert (str(error), error.code) == ("Skill loading cancelled", "cancelled")
    guard("no frontmatter at all", cancel_event=cancelled)
    assert normalize_error({}, cancel_event=cancelled).code == "cancelled"


def test_regions_of_both_readers():
    text = "\ufeff---\nname: demo\n---\nbody"
    assert local._frontmatter_region(text) == "name: demo\n"
    assert local._hermes_frontmatter_region(text) == "\nname: demo"
    assert local._frontmatter_region("---\n---\nx") == "" and local._hermes_frontmatter_region("---\n---\nx") == ""
    assert local._hermes_frontmatter_region("---\nname: demo\n---") is None
    assert local._frontmatter_region("---\nname: demo\n---") == "name: demo\n"
    assert local._frontmatter_region("text") is None and local._hermes_frontmatter_region("text") is None


def test_guard_walks_the_hermes_region_too():
    # Only the Hermes reader accepts more than blanks after the opening "---".
    text = "--- # title\nname: demo\n" + sequence_region(20) + "---\nbody"
    assert local._frontmatter_region(text) is None
    assert guard_error(text, LoadLimits(max_frontmatter_nodes=10)).code == "invalid_document"


def test_malformed_yaml_passes_the_guard():
    guard(framed("a: [\n"))
    guard(framed("a: b: c\n"))


def test_region_only_libyaml_accepts_is_still_bounded():
    # A tab after a colon stops PyYAML's pure-Python scanner but not libyaml,
    # which the Hermes-compatible reader loads with.
    text = framed("a:\tb\nc: " + "[" * 500 + "]" * 500 + "\n")
    assert str(guard_error(text)) == DEPTH_LIMIT
    nodes = framed("a:\tb\nc: [" + ", ".join("x" for _ in range(20)) + "]\n")
    assert guard_error(nodes, LoadLimits(max_frontmatter_nodes=10)).code == "invalid_document"


def test_event_depth_check_accepts_equal():
    local._check_frontmatter_event_depth(100, LoadLimits())
    with pytest.raises(LoadError, match=r"^Frontmatter exceeds depth limit \(100\)$"):
        local._check_frontmatter_event_depth(101, LoadLimits())


def test_enter_container_refuses_a_container_on_its_own_path():
    state = local._FrontmatterState()
    value = []
    assert local._enter_frontmatter_container(value, state) == id(value)
    with pytest.raises(LoadError, match="recursive YAML alias"):
        local._enter_frontmatter_container(value, state)
