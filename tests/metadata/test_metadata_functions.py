"""The Hermes-compatible metadata functions and their public seam."""

import datetime
import math
import subprocess
import sys
import textwrap

import pytest

import dovrik_skill.metadata as metadata
from dovrik_skill._vendor.hermes import skill_metadata
from dovrik_skill.loader.contracts import LoadError

parse_frontmatter = metadata.parse_frontmatter


def test_seam_publishes_the_private_functions():
    assert metadata.__all__ == ["parse_frontmatter", "skill_matches_platform", "skill_matches_platform_list", "yaml_load"]
    for name in metadata.__all__:
        assert getattr(metadata, name) is getattr(skill_metadata, name)
    assert skill_metadata._PLATFORM_MAP == {"macos": "darwin", "linux": "linux", "windows": "win32"}
    import dovrik_skill._vendor as vendor
    import dovrik_skill._vendor.hermes as hermes

    for package, child in ((vendor, "hermes"), (hermes, "skill_metadata")):
        assert package.__doc__
        assert {n for n in vars(package) if not n.startswith("__")} <= {child}


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_pyyaml_is_imported_at_the_first_load_only():
    result = run_python(
        """
        import sys
        import dovrik_skill.metadata as m
        from dovrik_skill._vendor.hermes import skill_metadata as s
        assert "yaml" not in sys.modules, "imported early"
        assert s._YAML_LOAD_FN is None
        assert m.parse_frontmatter("no frontmatter") == ({}, "no frontmatter")
        assert "yaml" not in sys.modules
        assert m.yaml_load("a: 1") == {"a": 1}
        first = s._YAML_LOAD_FN
        assert first is not None and "yaml" in sys.modules
        m.yaml_load("b: 2")
        assert s._YAML_LOAD_FN is first
        """
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "text, frontmatter, body",
    [
        ("\ufeff---\nname: demo\n---\nBody", {"name": "demo"}, "Body"),
        ("\ufeff---\nname: demo\n---", {}, "---\nname: demo\n---"),
        ("\ufeffplain text", {}, "plain text"),
        ("plain text", {}, "plain text"),
        ("---\n---\nrest", {}, "rest"),
        ("---\nname: demo\n---\n\n\n    indented\n", {"name": "demo"}, "    indented\n"),
        ("---\nname: demo\n---   \nBody", {"name": "demo"}, "Body"),
        ("---\nname: demo\n--- x\nBody", {}, "---\nname: demo\n--- x\nBody"),
        ("---\r\nname: demo\r\n---\r\nBody", {"name": "demo"}, "Body"),
        ("--- anything\nname: demo\n---\nBody", {"name": "demo"}, "Body"),
        ("---\n- a\n- b\n---\nBody", {}, "Body"),
        ("---\njust a scalar\n---\nBody", {}, "Body"),
    ],
)
def test_parse_frontmatter_splits_like_the_hermes_format(text, frontmatter, body):
    assert parse_frontmatter(text) == (frontmatter, body)


def test_opening_line_text_is_part_of_the_yaml():
    assert parse_frontmatter("--- {a: 1}\n---\nB") == ({"a": 1}, "B")


def test_values_are_typed():
    frontmatter, _ = parse_frontmatter(
        "---\nversion: 1.0\nenabled: yes\nday: 2024-01-01\nbad: .nan\n1: one\nseq: [a, 1]\n---\nB"
    )
    assert frontmatter["version"] == 1.0 and isinstance(frontmatter["version"], float)
    assert frontmatter["enabled"] is True
    assert frontmatter["day"] == datetime.date(2024, 1, 1)
    assert math.isnan(frontmatter["bad"])
    assert frontmatter[1] == "one"
    assert frontmatter["seq"] == ["a", 1]


def test_malformed_yaml_falls_back_to_lines():
    text = "---\nname: demo: extra\n  nested: value\n- list item\nname2: a\nname2: b\n: empty\n---\nBody"
    assert parse_frontmatter(text) == (
        {"name": "demo: extra", "nested": "value", "name2": "b", "": "empty"},
        "Body",
    )


def test_self_containing_yaml_passes_through():
    frontmatter, _ = parse_frontmatter("---\na: &x [*x]\n---\nB")
    assert frontmatter["a"][0] is frontmatter["a"]


def test_parse_frontmatter_needs_text():
    with pytest.raises(AttributeError):
        parse_frontmatter(None)


def test_yaml_load_is_the_safe_loader():
    assert metadata.yaml_load("a: [1, x]") == {"a": [1, "x"]}
    import yaml

    with pytest.raises(yaml.YAMLError):
        metadata.yaml_load("a: [")
    with pytest.raises(yaml.YAMLError):
        metadata.yaml_load("!!python/object:os.system x")


@pytest.mark.parametrize("text", ["[" * 500 + "]" * 500, "- " * 500 + "x", "a: " + "{b: " * 300 + "c" + "}" * 300])
def test_yaml_load_refuses_nesting_deeper_than_the_depth_budget(text):
    with pytest.raises(LoadError) as info:
        metadata.yaml_load(text)
    assert (str(info.value), info.value.code) == ("Frontmatter exceeds depth limit (100)", "invalid_document")


def test_yaml_load_accepts_nesting_within_the_budget():
    assert metadata.yaml_load("[" * 100 + "]" * 100) is not None


def test_deep_frontmatter_falls_back_instead_of_failing():
    assert parse_frontmatter("---\n" + "[" * 500 + "]" * 500 + "\n---\nB") == ({}, "B")
    assert parse_frontmatter("---\nname: demo\nx: " + "[" * 500 + "]" * 500 + "\n---\nB") == (
        {"name": "demo", "x": "[" * 500 + "]" * 500},
        "B",
    )


@pytest.fixture
def windows_host(monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.delenv("TERMUX_VERSION", raising=False)
    monkeypatch.setenv("PREFIX", "/usr")


@pytest.mark.parametrize(
    "platforms, matches",
    [
        (None, True), ([], True), ("", True), ([""], True), (0, True),
        ("windows", True), (" WINDOWS ", True), ("win", True), ("win32", True), (["macos", "windows"], True),
        ("macos", False), ("linux", False), (["macos", "linux"], False), (("windows",), False),
    ],
)
def test_platforms_on_a_windows_host(windows_host, platforms, matches):
    assert metadata.skill_matches_platform_list(platforms) is matches
    assert metadata.skill_matches_platform({"platforms": platforms}) is matches


def test_absent_platforms_match(windows_host):
    assert metadata.skill_matches_platform({}) is True


@pytest.mark.parametrize("variable, value", [("TERMUX_VERSION", "0.118"), ("PREFIX", "/data/data/com.termux/files/usr")])
def test_termux_admits_linux_termux_and_android(windows_host, monkeypatch, variable, value):
    assert not metadata.skill_matches_platform_list("android")
    monkeypatch.setenv(variable, value)
    assert skill_metadata._is_termux() is True
    for name in ("linux", "termux", "android", "Android "):
        assert metadata.skill_matches_platform_list([name]) is True
    assert metadata.skill_matches_platform_list("macos") is False


def test_platforms_follow_the_host(monkeypatch):
    monkeypatch.delenv("TERMUX_VERSION", raising=False)
    monkeypatch.setattr(sys, "platform", "linux")
    assert metadata.skill_matches_platform_list(["linux"]) is True
    assert metadata.skill_matches_platform_list(["windows"]) is False
    monkeypatch.setattr(sys, "platform", "darwin")
    assert metadata.skill_matches_platform_list(["macos"]) is True
