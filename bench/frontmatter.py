"""Cost of SKILL.md validation and of whole loads against plain PyYAML work.

Three ratios, each for the strict and the lenient profile, measured in
interleaved rounds in one process (min and median of the per-round ratios):

- validation of a valid SKILL.md (structure guard, profile parse,
  normalization, identity checks) with a 2 KB and with a 95 KB frontmatter,
  against one `yaml.load(..., CSafeLoader)` of the same frontmatter;
- a whole load of small real-looking Skills (a 1 to 3 KB frontmatter and 1 to
  20 resources) against plain Python walking the tree, reading and hashing
  every file with SHA-256 and parsing the frontmatter with CSafeLoader.

Then the validation of 200 seeded real-shaped SKILL.md texts (frontmatter of
184 / 305 / 622 / 1,447 bytes at p10 / p50 / p90 / p99, tests/support/
real_shaped_skills.py) for each provider, as time per validation and as the
ratio against `yaml.load(..., CSafeLoader)` of the same frontmatter.

Then the refusal of hostile texts of about 100 kB through the guard, the
lenient parse and normalization, as time per call.

    taskset -c 2,3 .venv/bin/python bench/frontmatter.py [--rounds N]
"""

import argparse
import hashlib
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

import yaml

from dovrik_skill.loader import HermesSkillProvider, LoadError, LoadLimits, LocalSkillProvider, SkillLocatorData, local

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import real_shaped_skills  # noqa: E402


def frontmatter(target):
    """A portable frontmatter of about `target` characters."""
    lines = [
        "name: pdf-tools",
        "description: Fill, merge and inspect PDF files; use it for forms, reports and scans.",
        "license: MIT",
        "compatibility: Requires Python 3.11 and poppler",
        "metadata:",
    ]
    index = 0
    while sum(len(line) + 1 for line in lines) < target - 60:
        lines += [
            f"  section-{index}:",
            f"    title: Section number {index} of the generated metadata",
            f"    summary: 'Quoted text with a colon: and more words {index}'",
            "    notes: |",
            f"      Literal block line one for {index}",
            "      and line two",
            "    steps:",
            f"      - step one {index}",
            "      - \"double quoted step\"",
        ]
        index += 1
    lines += ["allowed-tools:", "  - workspace.read", "  - workspace.write"]
    return "\n".join(lines) + "\n"


def skill_md(region):
    return "---\n" + region + "---\n\n# PDF tools\n\nFollow the steps in the resources.\n"


def interleaved(rounds, subject, baseline, inner=1):
    """Per-round ratios subject/baseline, the two run in turns."""
    ratios = []
    subject()
    baseline()
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(inner):
            subject()
        middle = time.perf_counter()
        for _ in range(inner):
            baseline()
        end = time.perf_counter()
        ratios.append((middle - start) / (end - middle))
    return min(ratios), statistics.median(ratios)


def show(label, ratios, goal):
    low, median = ratios
    print(f"{label:58s} min {low:6.2f}  median {median:6.2f}  (goal <= {goal})")


def validation_rows(rounds):
    limits = LoadLimits()
    providers = {"strict": LocalSkillProvider(strict_portability=True), "lenient": LocalSkillProvider()}
    for size, label in ((2_000, "2 KB"), (95_000, "95 KB")):
        region = frontmatter(size)
        text = skill_md(region)
        inner = 20 if size < 10_000 else 1
        for profile, provider in providers.items():
            def validate(provider=provider, text=text):
                provider._validate_skill_md(text, "pdf-tools", limits, None, deferred_ref_warning=False)

            def baseline(region=region):
                yaml.load(region, Loader=yaml.CSafeLoader)

            show(f"validation, {label} frontmatter, {profile} / CSafeLoader load",
                 interleaved(rounds, validate, baseline, inner), 3)
    # A lenient-only document: flow sequences, which the strict profile refuses.
    region = frontmatter(2_000).replace("allowed-tools:\n  - workspace.read\n  - workspace.write",
                                        "allowed-tools: [workspace.read, workspace.write]")
    text = skill_md(region)
    provider = providers["lenient"]
    show("validation, 2 KB frontmatter with a flow sequence, lenient / CSafeLoader",
         interleaved(rounds, lambda: provider._validate_skill_md(text, "pdf-tools", limits, None,
                                                                 deferred_ref_warning=False),
                     lambda: yaml.load(region, Loader=yaml.CSafeLoader), 20), 3)


def real_shaped_rows(rounds):
    rng = random.Random(22)
    texts = []
    for index in range(200):
        name = f"skill-{index:04}"
        text = real_shaped_skills.skill_files(rng, name)["SKILL.md"].decode("utf-8")
        texts.append((name, text, text.split("---\n", 2)[1]))
    limits = LoadLimits()
    providers = {"strict": LocalSkillProvider(strict_portability=True), "lenient": LocalSkillProvider(),
                 "hermes": HermesSkillProvider()}
    for profile, provider in providers.items():
        def validate(provider=provider):
            for name, text, _region in texts:
                try:  # a few are refused (extra fields under strict, dates under Hermes)
                    provider._validate_skill_md(text, name, limits, None, deferred_ref_warning=False)
                except LoadError:
                    pass

        def baseline():
            for _name, _text, region in texts:
                yaml.load(region, Loader=yaml.CSafeLoader)

        validate()
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            validate()
            times.append((time.perf_counter() - start) / len(texts) * 1e6)
        print(f"validation, real-shaped SKILL.md, {profile:7s} per text        "
              f"min {min(times):6.1f} us  median {statistics.median(times):6.1f} us")
        show(f"validation, real-shaped SKILL.md, {profile} / CSafeLoader load",
             interleaved(rounds, validate, baseline), 3)


SMALL_SKILLS = [(1, 1_000), (3, 1_500), (8, 2_000), (20, 3_000)]


def make_skill(root, name, resources, size):
    skill = root / name
    (skill / "scripts").mkdir(parents=True)
    region = frontmatter(size).replace("pdf-tools", name, 1)
    (skill / "SKILL.md").write_text(skill_md(region), "utf-8")
    for index in range(resources):
        folder = skill / ("scripts" if index % 2 else "")
        data = (f"# resource {index}\n" + "line of text for the resource\n" * (20 + index * 7)).encode()
        (folder / f"resource-{index}.md").write_bytes(data)
    return skill


def plain_python_load(skill):
    resources = []
    for directory, _dirs, names in os.walk(skill):
        for name in names:
            with open(os.path.join(directory, name), "rb") as handle:
                data = handle.read()
            resources.append((name, len(data), hashlib.sha256(data).hexdigest()))
    text = (pathlib.Path(skill) / "SKILL.md").read_text("utf-8")
    return yaml.load(text.split("---\n", 2)[1], Loader=yaml.CSafeLoader), resources


def whole_load_rows(rounds):
    with tempfile.TemporaryDirectory() as temporary:
        root = pathlib.Path(temporary)
        for profile, provider in (("strict", LocalSkillProvider(strict_portability=True)),
                                  ("lenient", LocalSkillProvider())):
            for resources, size in SMALL_SKILLS:
                name = f"skill-{resources}-{size}"
                skill = root / name
                if not skill.exists():
                    make_skill(root, name, resources, size)
                locator = SkillLocatorData(root.as_uri(), name)
                show(f"whole load, {resources:2d} resources, {size // 1000} KB, {profile} / plain Python",
                     interleaved(rounds, lambda: provider.load_sync(locator), lambda: plain_python_load(skill), 10),
                     1.0)


def alias_bomb():
    lines = ["l0: &l0 [a, a, a, a, a, a, a, a, a]"]
    for level in range(1, 9):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 9) + "]")
    return "---\n" + "\n".join(lines) + "\n---\nbody\n"


HOSTILE = {
    "deep flow nesting (48k '[')": "---\nx: " + "[" * 48_000 + "]" * 48_000 + "\n---\nbody\n",
    "deep block nesting (48k '- ')": "---\nx:\n  " + "- " * 48_000 + "v\n---\nbody\n",
    "deep flow behind a tab": "---\nt:\tv\nx: " + "[" * 48_000 + "]" * 48_000 + "\n---\nbody\n",
    "alias bomb (9^9 values)": alias_bomb(),
    "many keys (10050)": "---\n" + "".join(f"{i:x}: v\n" for i in range(10_050)) + "---\nbody\n",
}


def refuse(text):
    limits = LoadLimits()
    try:
        local._reject_unbounded_frontmatter_structure(text, limits, None)
        frontmatter, _ = local._lenient_parse_frontmatter(text)
        local._normalize_frontmatter(frontmatter, limits, None)
    except LoadError:
        return
    raise AssertionError("a hostile text was accepted")


def hostile_rows(rounds):
    for label, text in HOSTILE.items():
        refuse(text)
        times = []
        for _ in range(max(3, rounds // 4)):
            start = time.perf_counter()
            refuse(text)
            times.append(time.perf_counter() - start)
        print(f"refuse {label:51s} min {min(times) * 1e3:8.2f} ms  median {statistics.median(times) * 1e3:8.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()
    validation_rows(options.rounds)
    real_shaped_rows(options.rounds)
    whole_load_rows(options.rounds)
    hostile_rows(options.rounds)


if __name__ == "__main__":
    main()
