"""Generated Skills shaped like the public ones: sizes of SKILL.md, of its
frontmatter and of the resources, and the number of resources, drawn from
their observed percentiles (p10 / p50 / p90 / p99) with a seeded generator.

The same seed gives the same Skills byte for byte, so tests can record their
documents and the benchmark can compare runs.
"""

import bisect
import math
import pathlib
import random

# (quantile, value) knots; values between knots follow a log-linear line.
SKILL_MD_BYTES = [(0.0, 700), (0.1, 2_300), (0.5, 7_800), (0.9, 18_000), (0.99, 38_000), (1.0, 60_000)]
FRONTMATTER_BYTES = [(0.0, 110), (0.1, 184), (0.5, 305), (0.9, 622), (0.99, 1_447), (1.0, 2_400)]
RESOURCE_COUNT = [(0.0, 0), (0.1, 0), (0.5, 1), (0.9, 8), (0.99, 54), (1.0, 80)]
RESOURCE_BYTES = [(0.0, 150), (0.1, 600), (0.5, 4_400), (0.9, 38_000), (0.99, 191_000), (1.0, 400_000)]

WORDS = (
    "skill use when the user asks to create edit review convert analyze document files data report "
    "table chart image script run test build deploy check format validate summarize extract merge "
    "split template output input step workflow api request response config option value field"
).split()

LICENSES = ["MIT", "Apache-2.0", "Proprietary. LICENSE.txt has complete terms", "BSD-3-Clause", "CC-BY-4.0"]
TOOLS = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "Bash(git:*)", "Bash(python:*)"]
LANGUAGES = ["python", "bash", "json", "yaml", "text", ""]


def draw(rng, knots):
    """A value from the piecewise log-linear quantile function `knots`."""
    u = rng.random()
    index = max(1, bisect.bisect_left([q for q, _ in knots], u))
    (q0, v0), (q1, v1) = knots[index - 1], knots[index]
    fraction = (u - q0) / (q1 - q0) if q1 > q0 else 0.0
    low, high = math.log1p(v0), math.log1p(v1)
    return max(0, round(math.expm1(low + (high - low) * fraction)))


def words(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def sentence(rng):
    text = words(rng, rng.randrange(5, 16))
    return text[0].upper() + text[1:] + "."


def prose(rng, size):
    parts = []
    length = 0
    while length < size:
        parts.append(sentence(rng))
        length += len(parts[-1]) + 1
    return " ".join(parts)[:max(0, size)].rstrip() or "Text."


def frontmatter(rng, name, target):
    """A frontmatter region (without its fences) of about `target` bytes:
    name and description always, license, metadata, allowed-tools, dates and
    tags often, the description grown or shrunk to reach the size."""
    lines = [f"name: {name}"]
    extra = []
    metadata = None
    if rng.random() < 0.55:
        extra.append(f"license: {rng.choice(LICENSES)}")
    if rng.random() < 0.35:
        tools = rng.sample(TOOLS, rng.randrange(1, 5))
        extra.append("allowed-tools: " + " ".join(tools) if rng.random() < 0.5
                     else "allowed-tools:\n" + "".join(f"  - {tool}\n" for tool in tools).rstrip("\n"))
    if rng.random() < 0.4:
        block = ["metadata:", f"  author: {words(rng, 2).title()}", f"  version: \"{rng.randrange(1, 4)}.{rng.randrange(10)}\""]
        if rng.random() < 0.5:
            block.append(f"  created: \"2025-{rng.randrange(1, 13):02}-{rng.randrange(1, 29):02}\"")
        if rng.random() < 0.5:
            block.append(f"  tags: \"{', '.join(rng.sample(WORDS, 3))}\"")
        metadata = "\n".join(block)
    if rng.random() < 0.1:
        extra.append("tags:\n" + "".join(f"  - {tag}\n" for tag in rng.sample(WORDS, 3)).rstrip("\n"))
    if rng.random() < 0.06:
        extra.append(f"updated: 2025-{rng.randrange(1, 13):02}-{rng.randrange(1, 29):02}")
    if metadata:  # last, so that a big frontmatter can grow it
        extra.append(metadata)
    body_size = sum(len(line) + 1 for line in extra) + len(lines[0]) + 1 + len("description: ") + 1
    description = prose(rng, min(600, max(80, target - body_size)))
    if rng.random() < 0.3:
        description = '"' + description.replace('"', "") + '"'
    lines.append(f"description: {description}")
    lines += extra
    region = "\n".join(lines) + "\n"
    # A big frontmatter grows in metadata, as real ones do.
    index = 0
    while len(region.encode()) < target - 40:
        if "metadata:" not in region:
            region += "metadata:\n"
        region += f"  note-{index}: \"{prose(rng, rng.randrange(30, 120)).replace(chr(34), '')}\"\n"
        index += 1
    return region


def markdown_body(rng, size):
    """Markdown with headings, paragraphs, lists, tables and code fences."""
    out = [f"# {words(rng, 3).title()}\n"]
    length = len(out[0])
    while length < size:
        kind = rng.random()
        if kind < 0.2:
            block = f"## {words(rng, rng.randrange(2, 5)).title()}\n"
        elif kind < 0.5:
            block = prose(rng, rng.randrange(120, 600)) + "\n"
        elif kind < 0.7:
            marker = rng.choice(["-", "*", "1."])
            block = "".join(f"{marker} {sentence(rng)}\n" for _ in range(rng.randrange(2, 7)))
        elif kind < 0.82:
            columns = rng.randrange(2, 5)
            head = "| " + " | ".join(words(rng, 1).title() for _ in range(columns)) + " |\n"
            rule = "|" + "---|" * columns + "\n"
            rows = "".join("| " + " | ".join(words(rng, 2) for _ in range(columns)) + " |\n"
                           for _ in range(rng.randrange(2, 6)))
            block = head + rule + rows
        else:
            language = rng.choice(LANGUAGES)
            code = "".join(f"{rng.choice(WORDS)}_{i} = {rng.randrange(100)}\n" for i in range(rng.randrange(2, 10)))
            block = f"```{language}\n{code}```\n"
        out.append(block)
        length += len(block) + 1
    return "\n".join(out)


def python_script(rng, size):
    parts = ['#!/usr/bin/env python3\n"""' + sentence(rng) + '"""\n\nimport json\nimport sys\n\n']
    length = len(parts[0])
    index = 0
    while length < size:
        part = (f"def {rng.choice(WORDS)}_{index}(value):\n"
                f"    \"\"\"{sentence(rng)}\"\"\"\n"
                f"    # {sentence(rng)}\n"
                f"    result = [value * {rng.randrange(10)} for _ in range({rng.randrange(1, 9)})]\n"
                f"    return json.dumps({{'{rng.choice(WORDS)}': result}})\n\n\n")
        parts.append(part)
        length += len(part)
        index += 1
    parts.append("if __name__ == \"__main__\":\n    print(sys.argv)\n")
    return "".join(parts)


def shell_script(rng, size):
    parts = [f"#!/bin/bash\n# {sentence(rng)}\nset -euo pipefail\n\n"]
    length = len(parts[0])
    while length < size:
        part = f"# {sentence(rng)}\necho \"{words(rng, 4)}\"\n"
        parts.append(part)
        length += len(part)
    return "".join(parts)


def json_data(rng, size):
    items = []
    length = 2
    while length < size:
        item = f'  {{"id": {len(items)}, "name": "{words(rng, 2)}", "enabled": {rng.choice(["true", "false"])}}}'
        items.append(item)
        length += len(item) + 2
    return "[\n" + ",\n".join(items) + "\n]\n"


def template(rng, size):
    return "<!-- " + sentence(rng) + " -->\n<html><body>\n" + "".join(
        f"<p>{{{{ {rng.choice(WORDS)} }}}} {sentence(rng)}</p>\n" for _ in range(max(1, size // 70))
    ) + "</body></html>\n"


# (folder, suffix, maker, weight): text makers take (rng, size); None makes binary bytes.
RESOURCE_KINDS = [
    ("references", ".md", markdown_body, 30),
    ("scripts", ".py", python_script, 30),
    ("scripts", ".sh", shell_script, 10),
    ("assets", ".json", json_data, 10),
    ("assets/templates", ".html", template, 8),
    ("", ".md", markdown_body, 6),
    ("assets", ".png", None, 6),
]


def resource(rng, index):
    folder, suffix, maker, _ = rng.choices(RESOURCE_KINDS, weights=[kind[3] for kind in RESOURCE_KINDS])[0]
    size = draw(rng, RESOURCE_BYTES)
    stem = f"{rng.choice(WORDS)}-{index}"
    relative = f"{folder}/{stem}{suffix}" if folder else f"{stem.upper()}{suffix}"
    if maker is None:
        data = b"\x89PNG\r\n\x1a\n" + rng.randbytes(max(0, size - 8))
    else:
        data = maker(rng, size).encode("utf-8")
    return relative, data


def skill_files(rng, name):
    """{relative path: bytes} of one Skill, SKILL.md included."""
    region = frontmatter(rng, name, draw(rng, FRONTMATTER_BYTES))
    total = draw(rng, SKILL_MD_BYTES)
    text = "---\n" + region + "---\n\n" + markdown_body(rng, max(200, total - len(region) - 10))
    files = {"SKILL.md": text.encode("utf-8")}
    for index in range(draw(rng, RESOURCE_COUNT)):
        relative, data = resource(rng, index)
        files[relative] = data
    return files


def generate(seed, count, prefix="skill"):
    """`count` Skills as (name, files), the same for the same seed."""
    rng = random.Random(seed)
    return [(f"{prefix}-{index:04}", skill_files(rng, f"{prefix}-{index:04}")) for index in range(count)]


def write(root, name, files):
    directory = pathlib.Path(root) / name
    for relative, data in files.items():
        target = directory / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    return directory
