"""Splitting SKILL.md, the strict portable profile and the shared diagnostics."""

import logging
import threading

import pytest

from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import LoadError

PORTABLE = "---\nname: demo\ndescription: Demo skill\n---\n\n# Title\n"


def strict_error(text):
    with pytest.raises(LoadError) as info:
        local._default_parse_frontmatter(text)
    return info.value


def test_portable_document_parses_with_key_positions():
    frontmatter, instructions = local._default_parse_frontmatter(PORTABLE)
    assert isinstance(frontmatter, local._LocatedFrontmatter)
    assert frontmatter == {"name": "demo", "description": "Demo skill"}
    assert frontmatter.field_locations == {"name": (1, 0), "description": (2, 0)}
    assert frontmatter.relaxation is None
    assert instructions == "# Title"


def test_crlf_and_blanks_around_fences_parse_the_same():
    text = "--- \r\nname: demo\r\ndescription: Demo skill\r\n---\t\r\n\r\n# Title\r\n"
    frontmatter, instructions = local._default_parse_frontmatter(text)
    assert frontmatter == {"name": "demo", "description": "Demo skill"}
    assert frontmatter.field_locations == {"name": (1, 0), "description": (2, 0)}
    assert instructions == "# Title"


def test_closing_fence_at_end_of_text_gives_empty_instructions():
    frontmatter, instructions = local._default_parse_frontmatter("---\nname: demo\n---")
    assert frontmatter == {"name": "demo"} and instructions == ""


def test_scalars_stay_text():
    frontmatter, _ = local._default_parse_frontmatter(
        "---\nversion: 1\nenabled: true\nnote: null\nempty:\ntilde: ~\n---\nbody"
    )
    assert frontmatter == {"version": "1", "enabled": "true", "note": "null", "empty": "", "tilde": "~"}


def test_merge_key_is_an_ordinary_key():
    frontmatter, _ = local._default_parse_frontmatter("---\n<<:\n  a: b\nc: d\n---\nx")
    assert frontmatter == {"<<": {"a": "b"}, "c": "d"}


@pytest.mark.parametrize(
    "text, region, remainder",
    [
        ("---\na: b\n---\nrest", "a: b\n", "rest"),
        ("---\r\na: b\r\n---\r\nrest", "a: b\r\n", "rest"),
        ("---\na: b\n----\n--- x\n  ---\n---\nrest", "a: b\n----\n--- x\n  ---\n", "rest"),
        ("---\n---\n\nrest", "", "\nrest"),
        ("---\na: |\n---\nrest", "a: |\n", "rest"),
        ("---\na: b\n---", "a: b\n", ""),
    ],
)
def test_split_finds_the_first_closing_line(text, region, remainder):
    assert local._split_frontmatter(text) == (region, remainder)


@pytest.mark.parametrize("text", ["----\na\n---\n", "--- title\na\n---\n", "---", "---\ra: b\n---\n", "---\na: b\n"])
def test_split_refuses_unframed_text(text):
    assert local._split_frontmatter(text) is None


FAILURES = [
    # (text, code, message, line, column)
    ("", "invalid_document", "SKILL.md must start with YAML frontmatter (---)", None, None),
    ("\ufeff---\na: b\n---\nx", "invalid_document", "SKILL.md must start with YAML frontmatter (---)", None, None),
    ("\n---\na: b\n---\nx", "invalid_document", "SKILL.md must start with YAML frontmatter (---)", None, None),
    ("--- title\na: b\n---\nx", "invalid_document", "SKILL.md frontmatter is not properly closed with ---", None, None),
    ("---\na: b\n", "invalid_document", "SKILL.md frontmatter is not properly closed with ---", None, None),
    ("---\n---\nbody", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: the top level must be a YAML mapping", None, None),
    ("---\n# only a comment\n---\nbody", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: the top level must be a YAML mapping", None, None),
    ("---\njust text\n---\nbody", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: the top level must be a YAML mapping at line 2, column 1", 2, 1),
    ("---\n- a\n- b\n---\nbody", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: the top level must be a YAML mapping at line 2, column 1", 2, 1),
    ("---\nname: demo\nname: other\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Duplicate key 'name'; remove or rename the repeated key at line 3, column 1", 3, 1),
    ("---\nname: demo\n'name': other\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Duplicate key 'name'; remove or rename the repeated key at line 3, column 1", 3, 1),
    ("---\n{name: demo}\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Flow-style YAML mapping is outside the strict portable profile; "
     "use a block-style mapping at line 2, column 1", 2, 1),
    ("---\nname: demo\ntags: [a, b]\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Flow-style YAML sequence is outside the strict portable profile; "
     "use a block-style sequence at line 3, column 7", 3, 7),
    ("---\na:\n  x: 1\nb:\n    y: 2\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Nested mappings use inconsistent indentation at line 5, column 5", 5, 5),
    ("---\nname: &n demo\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: YAML anchor syntax is outside the strict portable profile; "
     "use explicit scalar values at line 2, column 7", 2, 7),
    ("---\na: b\nc: !!str d\nname: *n\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: YAML tag syntax is outside the strict portable profile; "
     "use explicit scalar values at line 3, column 4", 3, 4),
    ("---\na: b\nc: *n\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: YAML alias syntax is outside the strict portable profile; "
     "use explicit scalar values at line 3, column 4", 3, 4),
    ("---\n? - a\n  - b\n: c\n---\nx", "nonportable_frontmatter",
     "Nonportable Skill frontmatter: Frontmatter keys must be strings at line 2, column 3", 2, 3),
    ("---\nname: a\x01b\n---\nx", "malformed_yaml", None, 2, 8),
    ("---\na: [\n---\nx", "malformed_yaml", None, 3, 1),
    ("---\na: b\n---\n", None, None, None, None),
]


@pytest.mark.parametrize("text, code, message, line, column", [f for f in FAILURES if f[1]])
def test_strict_failures(text, code, message, line, column):
    error = strict_error(text)
    assert (error.code, error.line, error.column) == (code, line, column)
    if message is not None:
        assert str(error) == message
    if code == "malformed_yaml":
        assert str(error).startswith("Malformed YAML in Skill frontmatter: ")
        assert str(error).endswith(f" at line {line}, column {column}")
    assert error._raise_site is None


def test_error_causes_follow_the_translated_error():
    import yaml

    assert isinstance(strict_error("---\na: [\n---\nx").__cause__, yaml.YAMLError)
    assert isinstance(strict_error("---\nname: &n demo\n---\nx").__cause__, local._NonPortableFrontmatterError)
    assert strict_error("---\n- a\n---\nx").__cause__ is None
    assert strict_error("no frontmatter").__cause__ is None


def test_syntax_error_wins_over_anchor_and_anchor_over_construction():
    assert strict_error("---\na: &x b\nc: [\n---\n").code == "malformed_yaml"
    error = strict_error("---\nx: {a: b}\nc: &x d\n---\n")
    assert "anchor" in str(error)


def test_too_deep_nesting_for_the_interpreter_is_a_load_error():
    import sys

    depth = sys.getrecursionlimit() + 50
    text = "---\n" + "".join(" " * i + "k:\n" for i in range(depth)) + " " * depth + "k: v\n---\nbody"
    error = strict_error(text)
    assert (error.code, str(error)) == ("invalid_document", "Frontmatter nesting is too deep to construct")
    assert isinstance(error.__cause__, RecursionError)


def test_each_strict_parse_gets_its_own_loader_class():
    import yaml

    first, second = local._strict_skill_yaml_loader(yaml), local._strict_skill_yaml_loader(yaml)
    assert first is not second and issubclass(first, yaml.BaseLoader)
    assert first.__doc__ == "Reject duplicate keys and flow-style collections."
    assert yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG not in yaml.BaseLoader.yaml_constructors


def test_parses_on_threads_see_their_own_key_positions():
    texts = {n: "---\n" + "\n" * n + f"key{n}: v\n---\nbody" for n in range(8)}
    results = {}

    def parse(n):
        for _ in range(30):
            frontmatter, _ = local._default_parse_frontmatter(texts[n])
            results.setdefault(n, set()).add(tuple(frontmatter.field_locations.items()))

    threads = [threading.Thread(target=parse, args=(n,)) for n in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {n: {((f"key{n}", (n + 1, 0)),)} for n in texts}


def test_located_frontmatter_is_a_plain_dict_with_extras():
    locations = {"a": (1, 0)}
    value = local._LocatedFrontmatter({"a": 1}, locations)
    assert value == {"a": 1} and isinstance(value, dict)
    assert value.field_locations is locations and value.relaxation is None


def test_nonportable_error_keeps_the_mark_position():
    class Mark:
        line, column = 4, 2

    error = local._NonPortableFrontmatterError("bad", Mark())
    assert (str(error), error.args, error.line, error.column) == ("bad", ("bad",), 4, 2)
    bare = local._NonPortableFrontmatterError("bad")
    assert (bare.line, bare.column) == (None, None)


@pytest.mark.parametrize(
    "line, column, message, position",
    [(0, 0, "x at line 1, column 1", (1, 1)), (0, None, "x", (1, None)), (None, None, "x", (None, None))],
)
def test_frontmatter_load_error_is_one_based(line, column, message, position):
    error = local._frontmatter_load_error("x", code="malformed_yaml", line=line, column=column)
    assert isinstance(error, LoadError)
    assert (str(error), error.code, (error.line, error.column)) == (message, "malformed_yaml", position)


def test_positions_helpers():
    assert local._one_based(0, 4) == (1, 5)
    assert local._one_based(None, "x") == (None, None)
    assert local._frontmatter_source_location(line=2, column=3) == (3, 3)
    assert local._frontmatter_source_location(line=None, column=None) == (None, None)


@pytest.mark.parametrize(
    "region, position",
    [("ab\x01", (1, 2)), ("a\r\nb\x01", (2, 1)), ("a\rb\nc\x85d\u2028e\x01", (5, 1))],
)
def test_reader_error_position_counts_yaml_line_breaks(region, position):
    import yaml

    with pytest.raises(yaml.YAMLError) as info:
        list(yaml.parse(region, Loader=yaml.BaseLoader))
    assert local._yaml_error_location(info.value, region) == position


def test_at_site_tags_every_code_but_cancelled():
    error = LoadError("x", code="oversize")
    assert local._at_site(error, "skill_file") is error and error._raise_site == "skill_file"
    cancelled = LoadError("Skill loading cancelled", code="cancelled")
    assert local._at_site(cancelled, "skill_file") is cancelled and cancelled._raise_site is None


def test_warn_nonportable_logs_or_buffers(caplog):
    caplog.set_level(logging.WARNING, logger="dovrik_skill.loader.local")
    local._warn_nonportable("demo", "nonportable_identity", "some-label", location=(3, 1))
    local._warn_nonportable("demo", "nonportable_identity", "some-label", location=(3, None))
    local._warn_nonportable("demo", "nonportable_identity", "some-label")
    sink = []
    local._warn_nonportable("demo", "nonportable_identity", "some-label", location=(3, 1), sink=sink)
    assert [r.getMessage() for r in caplog.records] == [
        "Skill 'demo' loaded with relaxed portability (nonportable_identity: some-label) at line 3, column 1",
        "Skill 'demo' loaded with relaxed portability (nonportable_identity: some-label)",
        "Skill 'demo' loaded with relaxed portability (nonportable_identity: some-label)",
    ]
    assert all(r.levelno == logging.WARNING and r.name == "dovrik_skill.loader.local" for r in caplog.records)
    assert caplog.records[0].args == ("demo", "nonportable_identity", "some-label", 3, 1)
    assert sink == [("demo", "nonportable_identity", "some-label", 3, 1)]
    with pytest.raises(ValueError):
        local._warn_nonportable("demo", "c", "d", location=(1, 2, 3))
