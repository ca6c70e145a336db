"""Cost of frontmatter validation against one plain PyYAML parse.

Baseline: `yaml.load` of a portable SKILL.md frontmatter with PyYAML's base
loader. Measured in the same run: the strict and lenient profiles on the same
text (three passes over the region each), the structure guard plus
normalization that every load adds, and the refusal of hostile SKILL.md texts
of about 100 kB (deep nesting, an alias bomb, many keys) through the guard and
normalization. Prints each time per call and its ratio to the baseline.

    PYTHONPATH=<build>/pkg python bench/frontmatter.py [rounds]
"""

import sys
import time

import yaml

from dovrik_skill.loader import LoadError, LoadLimits, local

PORTABLE = (
    "---\nname: pdf-tools\ndescription: Fill, merge and inspect PDF files.\nlicense: MIT\n"
    "compatibility: Requires Python 3.11\nmetadata:\n  author: someone\n  version: '1.2'\n"
    "allowed-tools:\n  - workspace.read\n  - workspace.write\n---\n\n# PDF tools\n\nSteps.\n"
)


def alias_bomb():
    lines = ["l0: &l0 [a, a, a, a, a, a, a, a, a]"]
    for level in range(1, 9):
        lines.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 9) + "]")
    return "---\n" + "\n".join(lines) + "\n---\nbody\n"


HOSTILE = {
    "deep flow nesting (48k '[')": "---\nx: " + "[" * 48_000 + "]" * 48_000 + "\n---\nbody\n",
    "deep block nesting (48k '- ')": "---\nx:\n  " + "- " * 48_000 + "v\n---\nbody\n",
    "alias bomb (9^9 values)": alias_bomb(),
    "many keys (10050)": "---\n" + "".join(f"{i:x}: v\n" for i in range(10_050)) + "---\nbody\n",
}


def per_call(fn, rounds):
    fn()
    start = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - start) / rounds


def validate(text):
    """The frontmatter steps of one default load: guard, lenient parse, normalization."""
    limits = LoadLimits()
    try:
        local._reject_unbounded_frontmatter_structure(text, limits, None)
        frontmatter, _ = local._lenient_parse_frontmatter(text)
        local._normalize_frontmatter(frontmatter, limits, None)
    except LoadError:
        pass


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    region = local._split_frontmatter(PORTABLE)[0]
    baseline = per_call(lambda: yaml.load(region, Loader=yaml.BaseLoader), rounds)
    print(f"baseline: yaml.load of a portable frontmatter  {baseline * 1e6:9.1f} us")
    rows = {
        "strict profile": lambda: local._default_parse_frontmatter(PORTABLE),
        "lenient profile": lambda: local._lenient_parse_frontmatter(PORTABLE),
        "guard + lenient + normalization": lambda: validate(PORTABLE),
    }
    for label, text in HOSTILE.items():
        rows["refuse " + label] = lambda text=text: validate(text)
    for label, fn in rows.items():
        cost = per_call(fn, max(1, rounds // 20) if label.startswith("refuse") else rounds)
        print(f"{label:45s} {cost * 1e6:11.1f} us  ratio {cost / baseline:8.1f}")


if __name__ == "__main__":
    main()
