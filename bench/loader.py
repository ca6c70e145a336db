"""Loads a generated Skill with the local provider and compares it with plain
Python doing the same work in the same run: walk the tree, read every file,
hash it with SHA-256 and parse the frontmatter with PyYAML.

    python bench/loader.py [--files N] [--megabytes M] [--rounds R]

Prints the ratio provider time / baseline time (below 1.0: the provider is
faster).
"""

import argparse
import hashlib
import os
import pathlib
import random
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

SUFFIXES = [".py", ".json", ".md", ".txt", ".csv", ".yaml", ".png", ".sh"]


def generate(root, files, total_bytes):
    skill = root / "bench-skill"
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text(SKILL_MD)
    rng = random.Random(7)
    # A few large files carry most of the bytes; the rest are small.
    large = max(1, files // 50)
    large_size = (total_bytes * 9 // 10) // large
    small_size = max(1, (total_bytes // 10) // max(1, files - large))
    for index in range(files):
        folder = skill / f"group-{index % 8}" / f"part-{index % 5}"
        folder.mkdir(parents=True, exist_ok=True)
        size = large_size if index < large else small_size
        line = f"line {index} of the generated resource\n".encode()
        data = (line * (size // len(line) + 1))[:size]
        if index % 7 == 0:
            data = rng.randbytes(size)
        (folder / f"res-{index:04}{SUFFIXES[index % len(SUFFIXES)]}").write_bytes(data)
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
    frontmatter = yaml.safe_load(text.split("---\n", 2)[1])
    return frontmatter, resources


def best_of_interleaved(rounds, *fns):
    """The best time of each function, the functions run in turns so that
    both see the same machine load."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for index, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[index] = min(best[index], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--megabytes", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        skill = generate(root, args.files, args.megabytes * 1_000_000)
        provider = LocalSkillProvider()
        locator = SkillLocatorData(root.as_uri(), "bench-skill")
        limits = LoadLimits()
        document = provider.load_sync(locator, limits)
        frontmatter, resources = baseline(skill)
        assert len(document.resources) == len(resources) - 1 == args.files
        assert frontmatter["name"] == document.name
        provider_time, baseline_time = best_of_interleaved(
            args.rounds, lambda: provider.load_sync(locator, limits), lambda: baseline(skill)
        )
    total = sum(entry.size_bytes for entry in document.resources)
    print(f"resources: {len(document.resources)}, bytes: {total:,}")
    print(f"provider load_sync: {provider_time * 1000:.1f} ms")
    print(f"plain Python walk+read+sha256+yaml: {baseline_time * 1000:.1f} ms")
    print(f"ratio provider/baseline: {provider_time / baseline_time:.3f}")


if __name__ == "__main__":
    main()
