"""Hostile frontmatter through every entry point, each in a child process so
that a crash fails the test instead of ending pytest."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.skill_trees import write_skill

SIZE_LIMIT = 100_000  # default max_skill_md_bytes

CHILD = textwrap.dedent(
    """
    import json, pathlib, sys
    from dovrik_skill.loader import HermesSkillProvider, LoadError, LoadLimits, LocalSkillProvider, local
    from dovrik_skill import metadata
    from support.skill_trees import locator

    root, ref = sys.argv[1], sys.argv[2]
    text = (pathlib.Path(root) / ref / "SKILL.md").read_text("utf-8")
    region = local._hermes_frontmatter_region(text)

    def outcome(call):
        try:
            call()
        except LoadError as error:
            return ["LoadError", error.code, str(error)[:80]]
        except Exception as error:
            return [type(error).__name__, None, str(error)[:80]]
        return ["ok", None, None]

    results = {
        "guard": outcome(lambda: local._reject_unbounded_frontmatter_structure(text, LoadLimits())),
        "parse_frontmatter": outcome(lambda: metadata.parse_frontmatter(text)),
        "yaml_load": outcome(lambda: metadata.yaml_load(region)) if region is not None else ["ok", None, None],
        "local": outcome(lambda: LocalSkillProvider().load_sync(locator(root, ref))),
        "hermes": outcome(lambda: HermesSkillProvider().load_sync(locator(root, ref))),
    }
    print(json.dumps(results))
    """
)

HEAD = "---\nname: demo\ndescription: d\n"


def body(region):
    return HEAD + region + "---\n\nDo the thing.\n"


def sized(prefix, unit, suffix, close=""):
    """`prefix` + as many `unit` (each closed by `close`) as fit below the size limit + `suffix`."""
    count = (SIZE_LIMIT - 200 - len(prefix) - len(suffix)) // (len(unit) + len(close))
    return prefix + unit * count + close * count + suffix


def alias_bomb():
    lines = ["l0: &l0 [a, a, a, a, a, a, a, a, a]"]
    for level in range(1, 9):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 9) + "]")
    return body("\n".join(lines) + "\n")


DEPTH = ["LoadError", "invalid_document", "Frontmatter exceeds depth limit (100)"]
NODES = ["LoadError", "invalid_document", "Frontmatter expands beyond node limit (10000)"]

OK = ["ok", None, None]

# case: (SKILL.md text, outcome of the structure guard, outcome of both providers)
CASES = {
    "deep flow sequences": (body(sized("x: ", "[", "\n", "]")), DEPTH, DEPTH),
    "deep flow mappings": (body(sized("x: ", "{a: ", "\n", "}")), DEPTH, DEPTH),
    "deep block sequences": (body(sized("x:\n  ", "- ", "v\n")), DEPTH, DEPTH),
    "deep flow behind a tab": (body(sized("t:\tv\nx: ", "[", "\n", "]")), DEPTH, DEPTH),
    "moderately deep flow behind a tab": (body("t:\tv\nx: " + "[" * 900 + "]" * 900 + "\n"), DEPTH, DEPTH),
    # Aliases count once in the guard and in full when normalized.
    "alias bomb": (alias_bomb(), OK, NODES),
    "many keys": (body("".join(f"{i:x}: v\n" for i in range(10050))), NODES, NODES),
    "many items": (body("x:\n" + "".join("- v\n" for _ in range(12000))), NODES, NODES),
}


def run_child(root, ref):
    env = dict(os.environ)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_dir, env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(root), ref], capture_output=True, text=True, timeout=300, env=env
    )
    assert result.returncode == 0, f"child ended with {result.returncode}: {result.stderr[-2000:]}"
    return json.loads(result.stdout)


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_frontmatter_is_refused_and_never_crashes(tmp_path, case):
    text, guard, refusal = CASES[case]
    assert len(text.encode("utf-8")) <= SIZE_LIMIT
    write_skill(tmp_path, "demo", text=text)
    results = run_child(tmp_path, "demo")
    assert results["guard"] == guard
    assert results["local"] == refusal
    assert results["hermes"] == refusal
    assert results["parse_frontmatter"] == OK


def test_huge_scalar_loads(tmp_path):
    text = body("notes: " + "x" * 90_000 + "\n")
    write_skill(tmp_path, "demo", text=text)
    results = run_child(tmp_path, "demo")
    assert results["guard"] == results["hermes"] == OK
    assert results["local"] == OK  # the unexpected field is only a warning
