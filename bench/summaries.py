"""Cost of resource summaries against decoding and hashing the same bytes.

Summarises a mix of resource files (Python, shell, JavaScript, Markdown,
plain text, binary) and, in the same run, does the work every resource gets
anyway (strict UTF-8 decoding and SHA-256 in plain Python), then prints the
ratio of the two times per file.

    python bench/summaries.py [rounds]
"""

import hashlib
import sys
import time

from dovrik_skill.loader.summaries import summarize_resource

FILES = [
    ("tools/fetch.py", b'#!/usr/bin/env python3\n"""Fetch data.\n\nMore text.\n"""\n' + b"x = 1\n" * 400),
    ("build.sh", b"#!/bin/sh\n# -*- coding: utf-8 -*-\n\n# Build script\n" + b"make all\n" * 400),
    ("lib/util.js", b"/**\n * Utility functions.\n */\n" + b"export const a = 1;\n" * 400),
    ("guide.md", b"Intro\n\n```\n# not a heading\n```\n" + b"Some prose line.\n" * 400 + b"# Title\n"),
    ("notes.txt", b"\n\nFirst line\n" + b"more\n" * 400),
    ("icon.png", bytes.fromhex("89504e470d0a1a0a0000000d49484452") * 200),
]


def baseline(path, data):
    hashlib.sha256(data).hexdigest()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        pass


def time_per_file(work, rounds):
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(rounds):
            for path, data in FILES:
                work(path, data)
        best = min(best, time.perf_counter() - started)
    return best / (rounds * len(FILES))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    summary = time_per_file(summarize_resource, rounds)
    plain = time_per_file(baseline, rounds)
    print(f"summarize_resource: {summary * 1e6:8.2f} us per file")
    print(f"decode + sha256:    {plain * 1e6:8.2f} us per file")
    print(f"ratio:              {summary / plain:8.2f}")


if __name__ == "__main__":
    main()
