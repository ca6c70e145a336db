"""Ref containment, portable names and the portable identity checks, strict and relaxed."""

import logging
import random
import unicodedata

import pytest

from dovrik_skill.loader import local
from dovrik_skill.loader.contracts import LoadError, LoadLimits

FULLWIDTH_DEMO = "\uff44\uff45\uff4d\uff4f"  # "demo" in fullwidth letters


@pytest.mark.parametrize(
    "ref",
    ["pdf-tools", "MySkill", "my_skill", "release.notes", "café", "con1", "com0", "com10", "console", "con-x",
     "\uff21" * 128, "\uff23\uff2f\uff2e"],
)
def test_contained_refs_pass(ref):
    assert local._validate_ref(ref) is None


@pytest.mark.parametrize(
    "ref",
    ["", "a" * 129, ".", "..", ".hidden", "-x", "_x", "a/b", "a\\b", "a b", "name.", "name ", "con", "CON",
     "Con.txt", "nul.tar.gz", "LPT1", "com\u00b9", "lpt\u00b3.log", "\u337f" * 40, None, 7],
)
def test_uncontained_refs_fail_at_the_ref_shape_site(ref):
    with pytest.raises(LoadError) as info:
        local._validate_ref(ref)
    error = info.value
    assert (str(error), error.code, error._raise_site) == (f"Invalid skill ref: {ref!r}", "invalid_ref", "ref_shape")
    assert (error.line, error.column) == (None, None)


@pytest.mark.parametrize(
    "name, portable",
    [("pdf-tools", True), ("a", True), ("a1-b2", True), ("日本語", True), ("\uff50\uff44\uff46", True),
     ("a" * 64, True), ("PDF", False), ("Pdf", False), ("a_b", False), ("a.b", False), ("-a", False),
     ("a-", False), ("a--b", False), ("", False), ("a" * 65, False), ("\u01c5x", False),
     ("\uff23\uff2f\uff2e", False)],
)
def test_portable_skill_names(name, portable):
    assert local._is_portable_skill_name(name) is portable


def relaxed(frontmatter, ref="my-skill", locations=None):
    sink = []
    name = local._validate_portable_identity(frontmatter, ref, locations, strict=False, sink=sink)
    return name, sink


def strict(frontmatter, ref="my-skill", locations=None):
    with pytest.raises(LoadError) as info:
        local._validate_portable_identity(frontmatter, ref, locations, strict=True)
    return info.value


NAME_AT = {"name": (1, 0), "description": (2, 0), "compatibility": (3, 0)}


@pytest.mark.parametrize(
    "frontmatter, name, warnings",
    [
        ({"name": "my-skill", "description": "d"}, "my-skill", []),
        ({"name": "My Skill", "description": "d"}, "My Skill",
         [("nonportable_identity", "name is not a portable identifier", 2, 1)]),
        ({"name": "other-skill", "description": "d"}, "other-skill",
         [("nonportable_identity", "name does not match the directory name", 2, 1)]),
        ({"name": "a" * 100, "description": "d"}, "my-skill",
         [("nonportable_identity", "name is not a portable identifier", 2, 1),
          ("nonportable_identity", "name is unbounded, control-carrying or path-shaped", 2, 1)]),
        ({"name": "../x", "description": "d"}, "my-skill",
         [("nonportable_identity", "name is not a portable identifier", 2, 1),
          ("nonportable_identity", "name is unbounded, control-carrying or path-shaped", 2, 1)]),
        ({"name": "a:b", "description": "d"}, "my-skill",
         [("nonportable_identity", "name is not a portable identifier", 2, 1),
          ("nonportable_identity", "name is unbounded, control-carrying or path-shaped", 2, 1)]),
        ({"name": "my\u200bskill", "description": "d"}, "my-skill",
         [("nonportable_identity", "name is not a portable identifier", 2, 1),
          ("nonportable_identity", "name is unbounded, control-carrying or path-shaped", 2, 1)]),
        ({"description": "d"}, "my-skill", [("nonportable_identity", "name is missing or empty", None, None)]),
        ({"name": "   ", "description": "d"}, "my-skill",
         [("nonportable_identity", "name is missing or empty", 2, 1)]),
        ({"name": "my-skill", "description": "   "}, "my-skill",
         [("nonportable_identity", "description is missing or empty", 3, 1)]),
        ({"name": "my-skill", "description": "x" * 1025}, "my-skill",
         [("nonportable_identity", "description exceeds the portable length limit", 3, 1)]),
        ({"name": "my-skill", "description": "d", "compatibility": ["a"]}, "my-skill",
         [("nonportable_identity", "compatibility is not a string", 4, 1)]),
        ({"name": "my-skill", "description": "d", "compatibility": "x" * 501}, "my-skill",
         [("nonportable_identity", "compatibility exceeds the portable length limit", 4, 1)]),
    ],
)
def test_relaxed_identity_warns_and_publishes(frontmatter, name, warnings):
    located = {key: position for key, position in NAME_AT.items() if key in frontmatter}
    published, sink = relaxed(frontmatter, locations=located)
    assert published == name
    assert sink == [("my-skill",) + w for w in warnings]


@pytest.mark.parametrize(
    "frontmatter, message",
    [
        ({"description": "d"}, "Skill frontmatter name is required"),
        ({"name": 3, "description": "d"}, "Skill frontmatter name is required"),
        ({"name": "My Skill", "description": "d"},
         "Skill frontmatter name must be a 1-64 character lowercase Unicode alphanumeric/hyphen identifier"),
        ({"name": "other-skill", "description": "d"}, "Skill frontmatter name must match directory name 'my-skill'"),
        ({"name": "my-skill"}, "Skill frontmatter description is required"),
        ({"name": "my-skill", "description": "x" * 1025}, "Skill frontmatter description must be at most 1024 characters"),
        ({"name": "my-skill", "description": "d", "compatibility": 5}, "Skill frontmatter compatibility must be a string"),
        ({"name": "my-skill", "description": "d", "compatibility": "x" * 501},
         "Skill frontmatter compatibility must be at most 500 characters"),
    ],
)
def test_strict_identity_raises_the_first_violation(frontmatter, message):
    error = strict(frontmatter, locations=NAME_AT)
    assert (str(error), error.code, error.line, error.column, error._raise_site) == (
        message, "invalid_document", None, None, None)


def test_strict_accepts_stripped_and_nfkc_equal_names():
    assert local._validate_portable_identity({"name": "  my-skill  ", "description": "d"}, "my-skill") == "my-skill"
    assert local._validate_portable_identity({"name": FULLWIDTH_DEMO, "description": "d"}, "demo") == FULLWIDTH_DEMO


@pytest.mark.parametrize(
    "frontmatter",
    [{"name": "my-skill", "description": "x" * 1024, "compatibility": "x" * 500},
     {"name": "my-skill", "description": "d", "compatibility": None},
     {"name": "my-skill", "description": "d", "compatibility": ""},
     {"name": "my-skill", "description": "d", "license": "MIT", "metadata": {}, "allowed-tools": "x"}],
)
def test_limits_and_portable_fields_pass_in_both_modes(frontmatter):
    assert relaxed(frontmatter) == ("my-skill", [])
    assert local._validate_portable_identity(frontmatter, "my-skill") == "my-skill"


def test_unexpected_top_level_fields():
    frontmatter = {"name": "my-skill", "description": "d", "version": "1", "author": "a"}
    locations = {"name": (1, 0), "description": (2, 0), "version": (3, 0), "author": (4, 0)}
    error = strict(frontmatter, locations=locations)
    assert str(error) == (
        "Nonportable Skill frontmatter: unexpected top-level fields author, version; "
        "move vendor-specific string values under metadata at line 5, column 1"
    )
    assert (error.code, error.line, error.column, error._raise_site) == ("nonportable_frontmatter", 5, 1, None)
    unlocated = strict(frontmatter)
    assert str(unlocated).endswith("under metadata") and (unlocated.line, unlocated.column) == (None, None)

    name, sink = relaxed(frontmatter, locations=locations)
    assert name == "my-skill" and "version" in frontmatter
    assert sink == [("my-skill", "nonportable_frontmatter", "unexpected top-level fields", 5, 1)]


def test_identity_on_a_parsed_document():
    text = "---\nname: My Skill\ndescription: d\nversion: 1\n---\nbody"
    frontmatter, _ = local._default_parse_frontmatter(text)
    normalized = local._normalize_frontmatter(frontmatter, LoadLimits())
    name, sink = relaxed(normalized, locations=frontmatter.field_locations)
    assert name == "My Skill"
    assert sink == [
        ("my-skill", "nonportable_frontmatter", "unexpected top-level fields", 4, 1),
        ("my-skill", "nonportable_identity", "name is not a portable identifier", 2, 1),
    ]


def test_field_checks_take_any_rejector():
    calls = []

    def reject(message, code="invalid_document", *, detail, field=""):
        calls.append((message, detail, field))

    assert local._check_portable_name({"name": "  "}, "ref", reject) == "ref"
    local._check_portable_description({}, reject)
    local._check_portable_compatibility({"compatibility": 1}, reject)
    assert [c[1:] for c in calls] == [
        ("name is missing or empty", "name"),
        ("description is missing or empty", "description"),
        ("compatibility is not a string", "compatibility"),
    ]
    assert isinstance(reject, local._PortabilityRejector)


@pytest.mark.parametrize(
    "name, unsafe",
    [("ok-name", False), ("a\x00", True), ("a\x1f", True), ("a\x7f", True), ("a\x9f", True), ("a\u2028", True),
     ("a\u2029", True), ("a\u200b", True), ("a\u00ad", True), ("\ufeffa", True), ("a\u202e", True), ("a b", False)],
)
def test_unsafe_name_characters(name, unsafe):
    assert local._has_unsafe_name_characters(name) is unsafe


@pytest.mark.parametrize(
    "name, shaped",
    [("a/b", True), ("a\\b", True), (".", True), ("..", True), ("c:", True), ("C:x", True), ("1:x", False),
     ("c", False), ("a.b c!", False), ("ab:", False)],
)
def test_path_shaped_names(name, shaped):
    assert local._is_path_shaped(name) is shaped


@pytest.mark.parametrize("predicate", [local._has_unsafe_name_characters, local._is_path_shaped])
@pytest.mark.parametrize("value", [None, 5, b"a/b", ["a"]])
def test_name_predicates_refuse_what_is_not_text(predicate, value):
    with pytest.raises(TypeError):
        predicate(value)


@pytest.mark.parametrize("flag, raises", [(True, True), (1, True), ("yes", True), (False, False), (0, False),
                                          (None, False), ("", False)])
def test_strict_flag_is_taken_by_its_truth(flag, raises):
    frontmatter = {"name": "other-skill", "description": "d"}
    if raises:
        with pytest.raises(LoadError):
            local._validate_portable_identity(frontmatter, "my-skill", strict=flag, sink=[])
    else:
        sink = []
        assert local._validate_portable_identity(frontmatter, "my-skill", strict=flag, sink=sink) == "other-skill"
        assert len(sink) == 1


def test_emit_relaxations_logs_each_buffered_warning_in_order(caplog):
    caplog.set_level(logging.WARNING, logger="dovrik_skill.loader.local")
    local._emit_relaxations([])
    assert caplog.records == []
    local._emit_relaxations([("demo", "nonportable_frontmatter", "frontmatter is outside the portable profile", 4, 7),
                             ("demo", "nonportable_identity", "ref is not a portable skill name", None, None)])
    assert [r.getMessage() for r in caplog.records] == [
        "Skill 'demo' loaded with relaxed portability (nonportable_frontmatter: "
        "frontmatter is outside the portable profile) at line 4, column 7",
        "Skill 'demo' loaded with relaxed portability (nonportable_identity: ref is not a portable skill name)",
    ]


def test_module_constants():
    assert local._PORTABLE_FRONTMATTER_FIELDS == frozenset(
        {"name", "description", "license", "compatibility", "metadata", "allowed-tools"})
    assert (local._REF_MAX_LENGTH, local._PORTABLE_NAME_MAX_LENGTH, local._PORTABLE_DESCRIPTION_MAX_LENGTH,
            local._PORTABLE_COMPATIBILITY_MAX_LENGTH, local._WINDOWS_DRIVE_PREFIX_LENGTH) == (128, 64, 1024, 500, 2)
    assert local._WINDOWS_DEVICE_COMPONENT.fullmatch("Com\u00b2.anything")


def host_portable(name):
    """The portable name rule worked out with the host's NFKC, lower-casing and predicates."""
    normalized = unicodedata.normalize("NFKC", name)
    return (1 <= len(normalized) <= 64 and normalized == normalized.lower() and not normalized.startswith("-")
            and not normalized.endswith("-") and "--" not in normalized
            and all(c.isalnum() or c == "-" for c in normalized))


def host_unsafe(name):
    return any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029" or unicodedata.category(c) == "Cf"
               for c in name)


def test_name_rules_agree_with_the_host_on_ascii_and_other_names():
    # ASCII names are their own NFKC form and have no format characters, so
    # they are decided natively; every other name still asks the host.
    rng = random.Random(21)
    alphabet = [chr(c) for c in range(128)] + ["é", "É", "ß", "ǅ", "\uff21", "\u00ad", "\u200b", "\ufeff", "①"]
    names = [chr(c) for c in range(128)] + ["pdf-tools", "PDF-Tools", "a--b", "-a", "a-", "x" * 64, "x" * 65,
                                            "release.notes", "my_skill", "xlsx", "demo 2"]
    names += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) for _ in range(3000)]
    for name in names:
        assert local._is_portable_skill_name(name) == host_portable(name), ascii(name)
        assert local._has_unsafe_name_characters(name) == host_unsafe(name), ascii(name)


def host_contained(ref):
    """The ref rule worked out with the host's NFKC, character predicates and the device-name pattern."""
    normalized = unicodedata.normalize("NFKC", ref)
    return (1 <= len(ref) <= 128 and 1 <= len(normalized) <= 128 and normalized[0].isalnum()
            and normalized not in (".", "..") and not normalized.endswith((".", " "))
            and local._WINDOWS_DEVICE_COMPONENT.fullmatch(ref) is None
            and all(c.isalnum() or c in "._-" for c in normalized))


def contained(ref):
    try:
        local._validate_ref(ref)
    except LoadError:
        return False
    return True


def test_device_shaped_refs_with_every_code_point_match_the_host():
    """Each code point of the first planes (and ones beyond) in each place of
    a device name and of what may follow it."""
    points = list(range(0x21, 0x3000)) + [0x212A, 0xFF23, 0xFF4F, 0x1D7CF, 0x10FFFD]
    templates = ["{}on", "c{}n", "co{}", "com{}", "LPT{}", "con{}", "con.{}", "con.a{}b", "Aux{}.x", "{}"]
    mismatches = [(template, hex(point)) for point in points for template in templates
                  if contained(template.format(chr(point))) != host_contained(template.format(chr(point)))]
    assert mismatches == []


def test_random_device_shaped_refs_match_the_host():
    rng = random.Random(2212)
    pieces = ["con", "CON", "prn", "aux", "Nul", "com", "lpt", "LPT", "1", "9", "0", "\u00b9", "\u00b2", "\u00b3",
              "\u2074", ".", "..", "-", "_", "x", "txt", "\uff43", "\u0131", "/", " ", "\n", "é"]
    mismatches = []
    for _ in range(20000):
        ref = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 5)))
        if contained(ref) != host_contained(ref):
            mismatches.append(ref)
    assert mismatches == []
