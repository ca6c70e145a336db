"""The lenient profile, the compatibility repair and duplicate-frontmatter detection."""

import json

import pytest

from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import LoadError, LoadLimits


def lenient(text):
    return local._lenient_parse_frontmatter(text)


def lenient_error(text):
    with pytest.raises(LoadError) as info:
        lenient(text)
    return info.value


def test_portable_document_gives_exactly_the_strict_result():
    text = "---\nname: demo\ndescription: d\n---\nbody\n"
    strict_fm, strict_body = local._default_parse_frontmatter(text)
    frontmatter, body = lenient(text)
    assert (frontmatter, body) == (strict_fm, strict_body)
    assert frontmatter.field_locations == strict_fm.field_locations
    assert frontmatter.relaxation is None


@pytest.mark.parametrize(
    "text, expected, relaxation",
    [
        ("---\nname: demo\ndescription: d\ntags: [a, b]\n---\nbody", {"name": "demo", "description": "d", "tags": ["a", "b"]},
         ("nonportable_frontmatter", 4, 7)),
        ("---\n{name: demo, description: d}\n---\nbody", {"name": "demo", "description": "d"},
         ("nonportable_frontmatter", 2, 1)),
        ("---\na:\n  x: 1\nb:\n    y: 2\n---\nbody", {"a": {"x": "1"}, "b": {"y": "2"}},
         ("nonportable_frontmatter", 5, 5)),
        ("---\nfirst: &v shared\nsecond: *v\n---\nbody", {"first": "shared", "second": "shared"},
         ("nonportable_frontmatter", 2, 8)),
        ("---\nversion: !!int 3\n---\nbody", {"version": "3"}, ("nonportable_frontmatter", 2, 10)),
        ("---\nmeta: !custom\n  a: b\n---\nbody", {"meta": {"a": "b"}}, ("nonportable_frontmatter", 2, 7)),
        ("---\nbase: &b\n  k: v\nother:\n  <<: *b\n---\nbody", {"base": {"k": "v"}, "other": {"<<": {"k": "v"}}},
         ("nonportable_frontmatter", 2, 7)),
    ],
)
def test_lenient_accepts_what_strict_refuses_and_records_it(text, expected, relaxation):
    frontmatter, body = lenient(text)
    assert frontmatter == expected and type(frontmatter) is local._LocatedFrontmatter
    assert frontmatter.relaxation == relaxation
    assert body == "body"
    assert set(frontmatter.field_locations) == set(expected)


def test_alias_shares_the_anchored_object_and_positions_come_from_the_composed_root():
    frontmatter, _ = lenient("---\nfirst: &v [a]\n\nsecond: *v\n---\nbody")
    assert frontmatter["first"] is frontmatter["second"]
    assert frontmatter.field_locations == {"first": (1, 0), "second": (3, 0)}


DUPLICATE_A = "Nonportable Skill frontmatter: Duplicate key 'a'; remove or rename the repeated key"


@pytest.mark.parametrize(
    "text, message, position",
    [
        ("---\nx: {a: 1, a: 2}\n---\nb", DUPLICATE_A + " at line 2, column 11", (2, 11)),
        ("---\nx: !tag\n  a: 1\n  a: 2\n---\nb", DUPLICATE_A + " at line 4, column 3", (4, 3)),
        ("---\nx:\n- a: 1\n  a: 2\n---\nb", DUPLICATE_A + " at line 4, column 3", (4, 3)),
        ("---\nx: [b]\n? - k\n: v\n---\nb", "Nonportable Skill frontmatter: Frontmatter keys must be strings at line 3, column 3",
         (3, 3)),
    ],
)
def test_lenient_still_refuses_repeated_and_non_text_keys(text, message, position):
    error = lenient_error(text)
    assert (error.code, str(error), (error.line, error.column)) == ("nonportable_frontmatter", message, position)
    assert isinstance(error.__cause__, local._NonPortableFrontmatterError)


@pytest.mark.parametrize("text", ["---\n---\nbody", "---\n[a, b]\n---\nbody", "---\n- a\n---\nbody"])
def test_non_mapping_top_level_keeps_the_strict_rejection(text):
    strict = pytest.raises(LoadError, local._default_parse_frontmatter, text).value
    error = lenient_error(text)
    assert (error.code, str(error), error.line, error.column) == (strict.code, str(strict), strict.line, strict.column)
    assert error.code == "nonportable_frontmatter"


@pytest.mark.parametrize("text", ["---\n---\nbody", "---\n- a\n---\nbody"])
def test_unchecked_parse_without_strict_error_needs_a_mapping(text):
    with pytest.raises(LoadError) as info:
        local._lenient_parse_frontmatter_unchecked(text)
    assert (info.value.code, str(info.value)) == ("invalid_document", "SKILL.md frontmatter must be a YAML mapping")


def test_alias_to_its_own_collection_is_not_representable():
    error = lenient_error("---\na: &x [*x]\n---\nbody")
    assert error.code == "invalid_document" and (error.line, error.column) == (None, None)
    assert str(error).startswith("Frontmatter is not representable: ")
    assert str(error) == "Frontmatter is not representable: " + error.__cause__.problem


def test_undefined_alias_is_malformed_with_a_location():
    error = lenient_error("---\na: [b]\nc: *missing\n---\nbody")
    assert error.code == "malformed_yaml" and (error.line, error.column) == (3, 4)
    assert str(error).startswith("Malformed YAML in Skill frontmatter: ")


def test_malformed_yaml_is_never_relaxed():
    text = "---\na: [b\n---\nbody"
    strict = pytest.raises(LoadError, local._default_parse_frontmatter, text).value
    error = lenient_error(text)
    assert (error.code, str(error), error.line, error.column) == ("malformed_yaml", str(strict), strict.line, strict.column)


def test_each_lenient_loader_is_a_fresh_base_loader_class():
    import yaml

    first, second = local._lenient_skill_yaml_loader(yaml), local._lenient_skill_yaml_loader(yaml)
    assert first is not second and issubclass(first, yaml.BaseLoader) and first.composed_root is None
    assert first.__doc__ == "Accept the portable profile's rejected shapes without implicit typing."
    assert None not in yaml.BaseLoader.yaml_constructors


# The compatibility repair.

REPAIRABLE = (
    "---\nname: demo\ndescription: d\ncompatibility: Requires tools: git and make\n---\n\nBody text\n"
)


def first_error(text):
    with pytest.raises(LoadError) as info:
        lenient(text)
    return info.value


def test_repair_quotes_the_one_compatibility_value():
    error = first_error(REPAIRABLE)
    assert (error.code, error.line, error.column) == ("malformed_yaml", 4, 30)
    repaired = local._recover_compatibility_scalar(REPAIRABLE, error)
    assert repaired == REPAIRABLE.replace(
        "compatibility: Requires tools: git and make", 'compatibility: "Requires tools: git and make"'
    )
    frontmatter, _ = lenient(repaired)
    assert frontmatter["compatibility"] == "Requires tools: git and make"


@pytest.mark.parametrize(
    "line, rewritten",
    [
        ('compatibility:  Needs "x": y \\ z  ', 'compatibility:  ' + json.dumps('Needs "x": y \\ z') ),
        ("compatibility: Braucht Tools: Größe", 'compatibility: "Braucht Tools: Größe"'),
    ],
)
def test_repair_escapes_and_keeps_spacing(line, rewritten):
    text = f"---\nname: demo\n{line}\n---\nbody\n"
    repaired = local._recover_compatibility_scalar(text, first_error(text))
    assert repaired == f"---\nname: demo\n{rewritten}\n---\nbody\n"


def test_repair_skips_blank_and_comment_lines_and_keeps_crlf():
    text = "---\r\ncompatibility: Tools: git\r\n\r\n  # note\r\nname: demo\r\n---\r\nbody: a: b\r\n"
    repaired = local._recover_compatibility_scalar(text, first_error(text))
    assert repaired == text.replace("compatibility: Tools: git\r\n", 'compatibility: "Tools: git"\r\n')


@pytest.mark.parametrize(
    "region",
    [
        "compatibility: Requires tools: git # note\n",
        "compatibility: Requires tools: git\n  more: text\n",
        "compatibility: Requires tools: git\ncompatibility: other\n",
        "name: x: y\ncompatibility: fine\n",
        "compatibility: 'Requires: git' x: y\n",
        "compatibility: [Requires: git\n",
        "compatibility: -Requires tools: git\n",
        "compatibility: &Requires tools: git\n",
        "compatibility: *Requires tools: git\n",
        "compatibility: !Requires tools: git\n",
        "compatibility: |Requires tools: git\n",
        "compatibility: >Requires tools: git\n",
        "compatibility: Requires\ttools: git\n",
        "compatibility: Requires\u00a0tools: git\n",
    ],
)
def test_repair_refuses_other_shapes(region):
    text = "---\n" + region + "---\nbody\n"
    error = first_error(text)
    assert local._recover_compatibility_scalar(text, error) is None


def test_repair_refuses_other_errors_and_colon_at_end():
    text = "---\ncompatibility: Requires tools: git:\n---\nbody"
    error = first_error(text)
    at_end = LoadError(str(error), code="malformed_yaml", line=2, column=len("compatibility: Requires tools: git:"))
    at_end.__cause__ = error.__cause__
    assert local._recover_compatibility_scalar(text, at_end) is None
    other = LoadError("x", code="invalid_document", line=2, column=1)
    assert local._recover_compatibility_scalar(REPAIRABLE, other) is None
    no_cause = LoadError("x", code="malformed_yaml", line=4, column=30)
    assert local._recover_compatibility_scalar(REPAIRABLE, no_cause) is None
    error = first_error(REPAIRABLE)
    moved = LoadError(str(error), code="malformed_yaml", line=4, column=error.column + 8)
    moved.__cause__ = error.__cause__
    assert local._recover_compatibility_scalar(REPAIRABLE, moved) is None
    unlocated = LoadError(str(error), code="malformed_yaml")
    unlocated.__cause__ = error.__cause__
    assert local._recover_compatibility_scalar(REPAIRABLE, unlocated) is None


# Duplicate detection.

@pytest.mark.parametrize(
    "instructions, expected",
    [
        ("---\nname: other\n---\nbody", True),
        (" \t\n\r\n---\nname: other\n---\nbody", True),
        ("---\ntags: [a]\nx: &a b\ny: *a\n---\n", True),
        ("---\n---\nbody", False),
        ("---\njust prose here\n---\nbody", False),
        ("---\n- a\n- b\n---\nbody", False),
        ("---\na: 1\na: 2\n---\nbody", False),
        ("---\na: [\n---\nbody", False),
        ("----\nname: other\n---\nbody", False),
        ("---\nname: other\n", False),
        ("x\n---\nname: other\n---\n", False),
        ("---\na: &x [*x]\n---\n", False),
        ("---\nitems:\n" + "".join(f"- {i}\n" for i in range(60)) + "---\n", False),
        ("---\n" + "a: " + "[" * 20 + "]" * 20 + "\n---\n", False),
    ],
)
def test_duplicate_frontmatter_detection(instructions, expected):
    limits = LoadLimits(max_frontmatter_nodes=50, max_frontmatter_depth=10)
    assert local._has_duplicate_frontmatter(instructions, limits) is expected


def test_duplicate_detection_raises_only_for_non_text():
    with pytest.raises(Exception):
        local._has_duplicate_frontmatter(None, LoadLimits())
