"""Loads of real-shaped Skills against plain Python doing the same work.

The Skills are generated with a fixed seed (tests/support/real_shaped_skills.py):
SKILL.md of 2.3 / 7.8 / 18 / 38 KB at p10 / p50 / p90 / p99, a frontmatter of
184 / 305 / 622 / 1,447 bytes, 0 / 1 / 8 / 54 resources of 0.6 / 4.4 / 38 /
191 KB in scripts/, references/ and assets/. Plain Python walks the Skill,
reads every file, hashes it with SHA-256 and parses the frontmatter with
`yaml.load(..., Loader=yaml.CSafeLoader)`.

Four ratios (below 1.0: the provider is faster), each the min and median of
per-round ratios, the two sides of a round run in turns in one process:

  roots     600 Skills in roots of 30, `load_sync` each / plain Python each
  big-root  120 Skills in one root of about 1,900 entries, `load_sync` each /
            plain Python that also lists the root before and after each Skill
            (as the loader's two exact-entry checks do)
  gather    `asyncio.gather` of 300 `load()` calls / `gather` of 300
            `asyncio.to_thread(plain)` calls
  serial    the same `gather` of 300 `load()` calls / the same 300 loads
            awaited one by one

    taskset -c 8,9 .venv/bin/python bench/real_skills.py [--rounds R] [--figure NAME ...]

The bulk figures (a 400-file tree, 2,000 tiny files, a 95 KB frontmatter)
stay with bench/loader.py and bench/frontmatter.py.
"""

import argparse
import asyncio
import hashlib
import logging
import os
import pathlib
import statistics
import sys
import tempfile
import time

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from dovrik_skill.loader import LocalSkillProvider, SkillLocatorData  # noqa: E402
from support import real_shaped_skills  # noqa: E402

SEED = 22
ROOT_SIZE = 30
BIG_ROOT_ENTRIES = 1_900
FIGURES = ("roots", "big-root", "gather", "serial")


def plain_load(skill):
    """What a loader written in plain Python does: walk, read, hash, parse."""
    resources = []
    frontmatter = None
    for directory, _dirs, names in os.walk(skill):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                data = handle.read()
            digest = hashlib.sha256(data).hexdigest()
            if name == "SKILL.md" and directory == skill:
                region = data.decode("utf-8").split("---\n", 2)[1]
                frontmatter = yaml.load(region, Loader=yaml.CSafeLoader)
                skill_md_digest = digest
            else:
                resources.append((path, len(data), digest))
    return frontmatter, skill_md_digest, resources


def plain_load_listed(root, skill):
    os.listdir(root)
    outcome = plain_load(skill)
    os.listdir(root)
    return outcome


class Tree:
    """The generated Skills on disk: roots of 30, and one big root."""

    def __init__(self, base):
        skills = real_shaped_skills.generate(SEED, 600)
        self.roots = []  # (locator, skill path) per Skill, 600
        for index, (name, files) in enumerate(skills):
            root = base / f"root-{index // ROOT_SIZE:02}"
            self.roots.append((SkillLocatorData(root.as_uri(), name), str(real_shaped_skills.write(root, name, files))))
        big = base / "big-root"
        self.big_root = str(big)
        self.big = []
        for name, files in skills[:120]:
            self.big.append((SkillLocatorData(big.as_uri(), name), str(real_shaped_skills.write(big, name, files))))
        # The rest of the collection: small Skills that are listed, never loaded.
        for index in range(BIG_ROOT_ENTRIES - len(self.big)):
            filler = big / f"other-{index:04}"
            filler.mkdir()
            (filler / "SKILL.md").write_text(f"---\nname: other-{index:04}\ndescription: Another skill.\n---\nBody\n")
        self.resources = sum(len(files) - 1 for _, files in skills)
        self.skill_md_bytes = sorted(len(files["SKILL.md"]) for _, files in skills)


def check_documents(provider, pairs):
    """The provider sees what plain Python sees: the name, the SKILL.md digest
    and the number of resources."""
    for locator, skill in pairs:
        document = provider.load_sync(locator)
        frontmatter, digest, resources = plain_load(skill)
        assert document.name == frontmatter["name"] == locator.ref, locator
        assert document.provenance.content_sha256 == digest, locator
        assert len(document.resources) == len(resources), locator


def interleaved(rounds, subject, reference, count):
    """Per-round ratios subject / reference; the side that goes first swaps
    every round. Also the median time per load of each side."""
    subject()
    reference()
    ratios, subject_times, reference_times = [], [], []
    for index in range(rounds):
        first, second = (subject, reference) if index % 2 == 0 else (reference, subject)
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        end = time.perf_counter()
        times = (middle - start, end - middle) if index % 2 == 0 else (end - middle, middle - start)
        subject_times.append(times[0])
        reference_times.append(times[1])
        ratios.append(times[0] / times[1])
    per_load = (statistics.median(subject_times) / count * 1e6, statistics.median(reference_times) / count * 1e6)
    return min(ratios), statistics.median(ratios), per_load


def show(label, outcome, goal, sides):
    low, median, (subject_us, reference_us) = outcome
    print(f"{label:44s} min {low:5.2f}  median {median:5.2f}  (goal <= {goal})   "
          f"{sides[0]} {subject_us:7.0f} us, {sides[1]} {reference_us:7.0f} us per load")


def run(figures, rounds):
    # Some Skills load with a relaxed-portability warning; keep it off stderr.
    logging.getLogger("dovrik_skill").addHandler(logging.NullHandler())
    provider = LocalSkillProvider()
    with tempfile.TemporaryDirectory() as temporary:
        tree = Tree(pathlib.Path(temporary))
        sizes = tree.skill_md_bytes
        print(f"600 Skills (seed {SEED}): {tree.resources} resources, SKILL.md median {sizes[300]:,} bytes; "
              f"{rounds} rounds, cores {sorted(os.sched_getaffinity(0))}")
        check_documents(provider, tree.roots)
        check_documents(provider, tree.big)
        if "roots" in figures:
            show("600 Skills in roots of 30 / plain Python",
                 interleaved(rounds,
                             lambda: [provider.load_sync(locator) for locator, _ in tree.roots],
                             lambda: [plain_load(skill) for _, skill in tree.roots], len(tree.roots)),
                 0.8, ("load_sync", "plain"))
        if "big-root" in figures:
            show(f"120 Skills in a root of {BIG_ROOT_ENTRIES:,} / listing plain",
                 interleaved(rounds,
                             lambda: [provider.load_sync(locator) for locator, _ in tree.big],
                             lambda: [plain_load_listed(tree.big_root, skill) for _, skill in tree.big],
                             len(tree.big)),
                 1.0, ("load_sync", "plain"))
        concurrent = tree.roots[:300]
        loop = asyncio.new_event_loop()
        try:
            async def gathered_loads():
                await asyncio.gather(*(provider.load(locator) for locator, _ in concurrent))

            async def gathered_plain():
                await asyncio.gather(*(asyncio.to_thread(plain_load, skill) for _, skill in concurrent))

            async def serial_loads():
                for locator, _ in concurrent:
                    await provider.load(locator)

            if "gather" in figures:
                show("gather of 300 load() / 300 to_thread(plain)",
                     interleaved(rounds, lambda: loop.run_until_complete(gathered_loads()),
                                 lambda: loop.run_until_complete(gathered_plain()), len(concurrent)),
                     0.6, ("gather", "plain"))
            if "serial" in figures:
                show("gather of 300 load() / 300 awaited in turn",
                     interleaved(rounds, lambda: loop.run_until_complete(gathered_loads()),
                                 lambda: loop.run_until_complete(serial_loads()), len(concurrent)),
                     1.0, ("gather", "serial"))
        finally:
            loop.run_until_complete(loop.shutdown_default_executor())
            loop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--figure", choices=FIGURES, action="append",
                        help="run only these figures (repeatable); all four by default")
    options = parser.parse_args()
    run(options.figure or FIGURES, options.rounds)


if __name__ == "__main__":
    main()
