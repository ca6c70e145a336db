"""Loads generated Skills with the local provider and compares each load with
plain Python doing the same work in the same run: walk the tree, read every
file, hash it with SHA-256 and parse the frontmatter with PyYAML's C loader.

    taskset -c 2,3 python bench/loader.py [--rounds R] [--tree big|tiny|both]

Two trees: 400 mixed text files (.py .md .json .txt .sh .csv) holding 40 MB,
and 2,000 files under 1 KB. The rounds of the provider and of the baseline
alternate; the ratio provider / baseline of each round is printed as its
minimum and median (below 1.0: the provider is faster).
"""

import argparse
import hashlib
import os
import pathlib
import random
import statistics
import tempfile
import time

import yaml

from dovrik_skill.loader import LoadLimits, LocalSkillProvider, SkillLocatorData

SKILL_MD = """---
name: bench-skill
description: A generated Skill for the loader benchmark.
license: MIT
compatibility: any host
metadata:
  author: bench
  tags: one two three
---

# Bench skill

Read the resources and report on them.
"""

WORDS = ("the loader reads every resource file of a skill and hashes its bytes "
         "before it summarizes the text for the model").split()


def prose(rng, size):
    words = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 14))) + ".\n"
        words.append(line)
        length += len(line)
    return "".join(words)[:size]


def text_file(rng, suffix, index, size):
    body = prose(rng, max(0, size - 80))
    if suffix == ".py":
        head = f'"""Module {index} of the generated skill."""\n' if index % 2 else "import os\n"
        return head + "".join(f"# {line}\n" for line in body.splitlines())
    if suffix == ".md":
        head = f"# Section {index}\n\n" if index % 3 == 0 else ""
        return head + body
    if suffix == ".sh":
        return "#!/bin/sh\n# Runs step %d\n" % index + "".join(f"echo '{line}'\n" for line in body.splitlines())
    if suffix == ".json":
        return '{"items": [' + ", ".join(f'"{word}"' for word in body.split()) + "]}\n"
    if suffix == ".csv":
        return "a,b,c\n" + "".join(f"{i},{word},{i * 3}\n" for i, word in enumerate(body.split()))
    return body


def generate(root, name, files, sizes):
    skill = root / name
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text(SKILL_MD.replace("bench-skill", name))
    rng = random.Random(11)
    suffixes = [".py", ".md", ".json", ".txt", ".sh", ".csv"]
    for index in range(files):
        folder = skill / f"group-{index % 8}" / f"part-{index % 5}"
        folder.mkdir(parents=True, exist_ok=True)
        suffix = suffixes[index % len(suffixes)]
        data = text_file(rng, suffix, index, sizes(index)).encode()
        (folder / f"res-{index:04}{suffix}").write_bytes(data)
    return skill


def baseline(skill):
    resources = []
    for directory, _dirs, names in os.walk(skill):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                data = handle.read()
            resources.append((path, len(data), hashlib.sha256(data).hexdigest()))
    text = (pathlib.Path(skill) / "SKILL.md").read_text("utf-8")
    frontmatter = yaml.load(text.split("---\n", 2)[1], Loader=yaml.CSafeLoader)
    return frontmatter, resources


def interleaved_ratios(rounds, subject, reference):
    """Per-round ratios subject / reference, the two run in turns so that
    both see the same machine load."""
    ratios = []
    for _ in range(rounds):
        start = time.perf_counter()
        subject()
        middle = time.perf_counter()
        reference()
        end = time.perf_counter()
        ratios.append((middle - start) / (end - middle))
    return ratios


def run_tree(root, name, files, sizes, rounds):
    skill = generate(root, name, files, sizes)
    provider = LocalSkillProvider()
    locator = SkillLocatorData(root.as_uri(), name)
    limits = LoadLimits(max_resource_count=10_000, max_total_resources_bytes=100_000_000)
    document = provider.load_sync(locator, limits)
    frontmatter, resources = baseline(skill)
    assert len(document.resources) == len(resources) - 1 == files
    assert frontmatter["name"] == document.name
    for _ in range(2):  # warm both paths
        provider.load_sync(locator, limits)
        baseline(skill)
    ratios = interleaved_ratios(rounds, lambda: provider.load_sync(locator, limits), lambda: baseline(skill))
    total = sum(entry.size_bytes for entry in document.resources)
    print(f"{name}: {len(document.resources)} resources, {total:,} bytes, {rounds} rounds")
    print(f"  ratio provider/baseline: min {min(ratios):.3f}, median {statistics.median(ratios):.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--tree", choices=["big", "tiny", "both"], default="both")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        if args.tree in ("big", "both"):
            # Files of 12 to 100 kB of prose before their kind's markup, a few
            # of 800 kB: about 40 MB in all.
            run_tree(root, "big-tree", 400, lambda i: 800_000 if i % 50 == 0 else 12_000 + (i * 7919) % 88_000,
                     args.rounds)
        if args.tree in ("tiny", "both"):
            run_tree(root, "tiny-tree", 2000, lambda i: 200 + (i * 37) % 800, args.rounds)


if __name__ == "__main__":
    main()
