"""SKILL.md texts for pinning the frontmatter steps, and their outcomes.

`table()` holds hand-written documents (every scalar style, collections,
profile violations, budgets, fences, repair shapes); `generated(seed, count)`
builds seeded random documents from YAML fragments and mutates some of them.
`outcomes(text)` records what the guard, both parsers and both validating
providers make of one text: values, field locations, relaxations, the
buffered warnings and their log records, or the refusal's class, code,
message, line, column and cause.

    python tests/support/frontmatter_corpus.py --write   # re-record the expected outputs
"""

import hashlib
import json
import logging
import pathlib
import random
import sys

EXPECTED = pathlib.Path(__file__).resolve().parent.parent / "loader" / "data" / "frontmatter_outcomes.json"
SEED = 20261226
GENERATED = 700
REF = "demo"
LOGGER = "dovrik_skill.loader.local"


def doc(region, body="\nSteps.\n", opening="---\n", closing="---\n"):
    return opening + region + closing + body


def nested_mappings(depth, leaf):
    lines = ["root:"]
    for level in range(1, depth):
        lines.append("  " * level + f"k{level}:")
    if leaf:
        lines.append("  " * depth + "leaf: v")
    else:
        lines[-1] += " {}"
    return "\n".join(lines) + "\n"


def table():
    """Named SKILL.md texts covering the shapes the frontmatter steps tell apart."""
    cases = {
        "portable": doc("name: demo\ndescription: Demo skill\n"),
        "portable full": doc(
            "name: demo\ndescription: Fill, merge & inspect PDF files.\nlicense: MIT\n"
            "compatibility: Requires Python 3.11\nmetadata:\n  author: someone\n  version: '1.2'\n"
            "allowed-tools:\n  - workspace.read\n  - workspace.write\n"
        ),
        "scalars stay text": doc("name: demo\ndescription: d\nmetadata:\n  v: 1\n  b: true\n  n: null\n  e:\n  t: ~\n"),
        "single quoted": doc("name: demo\ndescription: 'it''s quoted: yes'\n"),
        "double quoted escapes": doc(
            'name: demo\ndescription: "tab\\tnl\\n\\x41\\u00e9\\U0001F600 \\\\ \\" \\N\\_\\L\\P\\0\\a\\e end"\n'
        ),
        "double quoted folded": doc('name: demo\ndescription: "one\n  two\n\n  three \\\n  four"\n'),
        "plain multi line": doc("name: demo\ndescription: first line\n  second line\n\n  third\n"),
        "literal block": doc("name: demo\ndescription: |\n  line one\n\n  line two\n\nlicense: MIT\n"),
        "literal strip keep": doc("name: demo\ndescription: |-\n  a\n  b\n\nmetadata:\n  k: |+\n    kept\n\n"),
        "folded block": doc("name: demo\ndescription: >\n  folded\n  text\n\n  para\n    more\n"),
        "block indent indicator": doc("name: demo\ndescription: |2\n    indented\n  base\n"),
        "folded strip at end": doc("name: demo\ndescription: >-\n  a\n  b"),
        "comments": doc("# lead\nname: demo # trailing\n# middle\ndescription: d\n  # not a comment?\n"),
        "unicode": doc("name: démo\ndescription: 中文 — emoji 😀 and é\nmetadata:\n  ключ: значение\n"),
        "crlf": doc("name: demo\r\ndescription: d\r\nmetadata:\r\n  a: |\r\n    x\r\n    y\r\n", "\r\nBody\r\n",
                    "---\r\n", "---\r\n"),
        "bom": "\ufeff" + doc("name: demo\ndescription: d\n"),
        "opening blanks": doc("name: demo\ndescription: d\n", opening="---  \n"),
        "opening tab": doc("name: demo\ndescription: d\n", opening="---\t\n"),
        "closing blanks": doc("name: demo\ndescription: d\n", closing="---  \n"),
        "closing at end of text": "---\nname: demo\ndescription: d\n---",
        "empty frontmatter": "---\n---\nbody\n",
        "empty frontmatter blank opening": "---  \n---\nbody\n",
        "comment only": doc("# nothing\n"),
        "no opening": "name: demo\n---\nbody\n",
        "never closed": "---\nname: demo\ndescription: d\n",
        "four dashes": "----\nname: demo\n---\nbody\n",
        "empty body": doc("name: demo\ndescription: d\n", body="\n   \n"),
        "top level list": doc("- a\n- b\n"),
        "top level text": doc("just text\n"),
        "flow sequence": doc("name: demo\ndescription: d\ntags: [a, b]\n"),
        "flow mapping": doc("name: demo\ndescription: d\nmetadata: {a: 1, b: 2}\n"),
        "top level flow mapping": doc("{name: demo, description: d}\n"),
        "inconsistent nesting": doc("name: demo\ndescription: d\nmetadata:\n  a:\n    x: 1\n  b:\n      y: 2\n"),
        "anchor and alias": doc("name: demo\ndescription: &d text\nlicense: *d\n"),
        "tag": doc("name: demo\ndescription: d\nmetadata:\n  version: !!int 3\n"),
        "tagged mapping": doc("name: demo\ndescription: d\nmetadata: !custom\n  a: b\n"),
        "non specific tag": doc("name: demo\ndescription: ! d\n"),
        "merge key": doc("name: demo\ndescription: d\n<<:\n  a: b\n"),
        "duplicate key": doc("name: demo\ndescription: d\nname: other\n"),
        "duplicate key quoted": doc("name: demo\ndescription: d\n'name': other\n"),
        "duplicate in flow": doc("name: demo\ndescription: d\nmetadata: {a: 1, a: 2}\n"),
        "duplicate after anchor": doc("name: &n demo\ndescription: d\ndescription: e\n"),
        "sequence key": doc("name: demo\ndescription: d\n? - a\n  - b\n: v\n"),
        "mapping key": doc("name: demo\ndescription: d\n? a: b\n: v\n"),
        "recursive alias": doc("name: demo\ndescription: d\na: &x [*x]\n"),
        "undefined alias": doc("name: demo\ndescription: d\na: *nope\n"),
        "unclosed flow": doc("name: demo\ndescription: d\ntags: [a, b\n"),
        "tab after colon": doc("name: demo\ndescription:\td\n"),
        "tab indentation": doc("name: demo\ndescription: d\nmetadata:\n\ta: b\n"),
        "control character": doc("name: demo\ndescription: bell\x07\n"),
        "nel and separators": doc("name: demo\ndescription: a\x85b\u2028c\u2029d\n"),
        "lone cr": doc("name: demo\rdescription: d\n"),
        "second document": doc("name: demo\ndescription: d\n--- x\n"),
        "document end marker": doc("name: demo\ndescription: d\n...\n"),
        "directive": doc("%YAML 1.1\n--- \nname: demo\ndescription: d\n"),
        "bad indentation": doc("name: demo\n description: d\n"),
        "mapping values not allowed": doc("name: demo\ndescription: a: b\n"),
        "compatibility repair": doc("name: demo\ndescription: d\ncompatibility: Requires tools: git and make\n"),
        "compatibility repair crlf": doc("name: demo\r\ndescription: d\r\ncompatibility: Needs: \"x\" \\ y\r\n",
                                         "\r\nBody\r\n", "---\r\n", "---\r\n"),
        "compatibility repair comment": doc("name: demo\ndescription: d\ncompatibility: Needs: git # note\n"),
        "compatibility repair indented next": doc("name: demo\ndescription: d\ncompatibility: Needs: git\n  more\n"),
        "compatibility then flow": doc("name: demo\ndescription: d\ncompatibility: Needs: git\ntags: [a]\n"),
        "identity name mismatch": doc("name: other\ndescription: d\n"),
        "identity name not portable": doc("name: Demo_Skill\ndescription: d\n"),
        "identity name missing": doc("description: d\n"),
        "identity name path": doc("name: a/b\ndescription: d\n"),
        "identity description missing": doc("name: demo\n"),
        "identity description long": doc("name: demo\ndescription: " + "x" * 1100 + "\n"),
        "identity compatibility not text": doc("name: demo\ndescription: d\ncompatibility:\n  - a\n"),
        "identity compatibility long": doc("name: demo\ndescription: d\ncompatibility: " + "y" * 600 + "\n"),
        "extra fields": doc("name: demo\ndescription: d\nzeta: 1\nalpha: 2\n"),
        "nested sequences": doc("name: demo\ndescription: d\nmetadata:\n  list:\n  - a\n  - - b\n    - c\n  -\n"),
        "sequence of mappings": doc("name: demo\ndescription: d\nmetadata:\n  items:\n    - a: 1\n      b: 2\n    - c: 3\n"),
        "explicit key": doc("name: demo\ndescription: d\n? plain key\n: value\n"),
        "empty values": doc("name: demo\ndescription: d\nmetadata:\n  a:\n  b: ''\n  c: \"\"\n"),
        "long plain": doc("name: demo\ndescription: " + " ".join(["word"] * 400) + "\n"),
        "colon in plain": doc("name: demo\ndescription: see http://x.y/z:8080 and a:b\n"),
        "hash in plain": doc("name: demo\ndescription: C# and F#\n"),
        "special plain starts": doc("name: demo\ndescription: -dash ?q :c\nlicense: a - b\n"),
        "second closing fence": doc("name: demo\ndescription: d\n", body="\n---\nname: other\n---\nbody\n"),
        "hermes region differs": "---\nname: demo\ndescription: d\n---\n",
        "hermes close with blanks": "---\nname: demo\ndescription: d\n---\t \n\nbody\n",
        "fence inside block scalar": doc("name: demo\ndescription: |\n  text\n", body="more\n---\nbody\n"),
    }
    # Budgets at their edges (default limits: 10000 nodes, depth 100).
    cases["nodes at limit"] = doc("name: demo\ndescription: d\nlist:\n" + "- v\n" * 9996)
    cases["nodes over limit"] = doc("name: demo\ndescription: d\nlist:\n" + "- v\n" * 9997)
    cases["many keys"] = doc("".join(f"k{i:x}: v\n" for i in range(10_050)))
    cases["depth at limit"] = doc(nested_mappings(100, leaf=False))
    cases["depth scalar below limit"] = doc(nested_mappings(100, leaf=True))
    cases["depth over limit"] = doc(nested_mappings(101, leaf=False))
    cases["deep flow"] = doc("x: " + "[" * 300 + "]" * 300 + "\n")
    cases["deep block sequences"] = doc("x:\n  " + "- " * 300 + "v\n")
    bomb = ["l0: &l0 [a, a, a, a, a, a, a, a, a]"]
    for level in range(1, 6):
        bomb.append(f"l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * 9) + "]")
    cases["alias bomb"] = doc("\n".join(bomb) + "\n")
    return cases


# --- generated documents ------------------------------------------------------

WORDS = ["alpha", "beta", "gamma", "pdf", "tools", "merge", "fill", "Read", "write", "x", "1", "true",
         "null", "~", "3.5", "yes", "no", "é", "中文", "😀", "a-b", "a_b", "C#", "x:y", "a@t", "-x", "?q"]
KEYS = ["name", "description", "license", "compatibility", "metadata", "allowed-tools", "tags",
        "version", "author", "a", "b", "key with space", "ключ", "<<", "'quoted'", '"dq"']
NOISE = list(":-?[]{},#&*!|>'\"%@` \t\n\r") + ["\u2028", "\x85", "\ufeff", "é", "\x07", "---\n"]


def gen_scalar(rng, indent):
    style = rng.choice(["plain", "plain", "plain", "single", "double", "literal", "folded", "empty", "multi"])
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))
    if style == "plain":
        return " " + words.replace(": ", " ").replace(" #", " ")
    if style == "single":
        return " '" + words.replace("'", "''") + ("''s" if rng.random() < 0.3 else "") + "'"
    if style == "double":
        escape = rng.choice(["", "\\n", "\\t", "\\\"", "\\\\", "\\x41", "\\u00e9", "\\U0001F600", "\\_", "\\N"])
        return ' "' + words.replace("\\", "").replace('"', "") + escape + '"'
    if style == "empty":
        return ""
    pad = " " * (indent + 2)
    if style == "multi":
        return " " + rng.choice(WORDS) + "x\n" + pad + words.replace(": ", " ").replace(" #", " ")
    header = rng.choice(["|", ">", "|-", ">-", "|+", ">+", "|2"] if style == "literal" else [">", ">-"])
    lines = [pad + rng.choice(WORDS) + " " + rng.choice(WORDS) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.3:
        lines.insert(1, "")
    if header == "|2":
        lines = [" " * (indent + 2) + line.strip() for line in lines]
    return " " + header + "\n" + "\n".join(lines)


def gen_flow(rng, depth):
    if depth > 2 or rng.random() < 0.5:
        return rng.choice(WORDS).replace(",", "").replace("[", "")
    if rng.random() < 0.5:
        return "[" + ", ".join(gen_flow(rng, depth + 1) for _ in range(rng.randint(0, 3))) + "]"
    return "{" + ", ".join(f"k{i}: {gen_flow(rng, depth + 1)}" for i in range(rng.randint(0, 3))) + "}"


def gen_value(rng, indent, depth, anchors):
    roll = rng.random()
    prefix = ""
    if rng.random() < 0.012:
        name = f"a{len(anchors)}"
        anchors.append(name)
        prefix = f" &{name}"
    elif rng.random() < 0.01:
        prefix = " " + rng.choice(["!!str", "!tag", "!!int", "!"])
    if anchors and rng.random() < 0.1:
        return f" *{rng.choice(anchors)}"
    if depth < 4 and roll < 0.2:
        return prefix + "\n" + gen_mapping(rng, indent + rng.choice([2, 2, 2, 4, 1]), depth + 1, anchors)
    if depth < 4 and roll < 0.32:
        return prefix + "\n" + gen_sequence(rng, indent + rng.choice([0, 2, 2]), depth + 1, anchors)
    if roll < 0.35:
        return prefix + " " + gen_flow(rng, 0)
    return prefix + gen_scalar(rng, indent)


def gen_mapping(rng, indent, depth, anchors):
    lines = []
    used = []
    for _ in range(rng.randint(1, 5)):
        key = rng.choice(KEYS)
        if key in used and rng.random() < 0.8:
            key = key + str(len(used))
        used.append(key)
        line = " " * indent + key + ":" + gen_value(rng, indent, depth, anchors)
        if rng.random() < 0.1:
            line += "  # note"
        lines.append(line)
        if rng.random() < 0.08:
            lines.append(" " * indent + "# comment")
    return "\n".join(lines)


def gen_sequence(rng, indent, depth, anchors):
    items = []
    for _ in range(rng.randint(1, 4)):
        if depth < 4 and rng.random() < 0.25:
            inner = gen_mapping(rng, indent + 2, depth + 1, anchors).lstrip(" ")
            items.append(" " * indent + "- " + inner)
        else:
            items.append(" " * indent + "-" + gen_value(rng, indent + 2, depth, anchors))
    return "\n".join(items)


def gen_document(rng):
    anchors = []
    region = "name: demo\ndescription: A generated skill\n" if rng.random() < 0.6 else ""
    region += gen_mapping(rng, 0, 0, anchors) + "\n"
    opening = rng.choice(["---\n"] * 8 + ["---  \n", "---\t\n", "---\r\n"])
    closing = rng.choice(["---\n"] * 8 + ["--- \n", "---"])
    body = rng.choice(["\nSteps.\n"] * 6 + ["", "\n  \n", "\n---\nname: other\n---\nx\n"])
    text = opening + region + closing + body
    if rng.random() < 0.08:
        text = text.replace("\n", "\r\n")
    if rng.random() < 0.04:
        text = "\ufeff" + text
    return text


def mutate(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        where = rng.randrange(4, max(5, len(chars) - 8))
        action = rng.random()
        if action < 0.5:
            chars.insert(where, rng.choice(NOISE))
        elif action < 0.8 and len(chars) > 12:
            del chars[where]
        else:
            chars[where:where] = chars[where:where + rng.randint(1, 12)]
    return "".join(chars)


def seeded_cases(seed, count, make, mutate, mutated_share, label):
    """`count` documents made by `make` from one seeded generator, each
    handed to `mutate` with probability `mutated_share`."""
    rng = random.Random(seed)
    cases = {}
    for index in range(count):
        text = make(rng)
        if rng.random() < mutated_share:
            text = mutate(rng, text)
        cases[f"{label} {index}"] = text
    return cases


def generated(seed=SEED, count=GENERATED):
    """`count` seeded documents; about a third of them mutated."""
    return seeded_cases(seed, count, gen_document, mutate, 0.35, "generated")


def corpus():
    return {**table(), **generated()}


# --- outcomes ---------------------------------------------------------------------


def _plain(value):
    if isinstance(value, dict):
        return {"dict": [[key, _plain(item)] for key, item in value.items()]}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    return value


def _refusal(error):
    from dovrik_skill.loader import LoadError

    cause = error.__cause__
    if isinstance(error, LoadError):
        return {"refused": [error.code, str(error), error.line, error.column,
                            type(cause).__name__ if cause is not None else None]}
    return {"raised": [type(error).__name__, str(error)]}


def _parsed(pair):
    frontmatter, instructions = pair
    return {"values": _plain(frontmatter), "locations": _plain(frontmatter.field_locations),
            "relaxation": _plain(frontmatter.relaxation), "instructions": instructions}


class _Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append([record.levelname, record.getMessage()])


def _validated(provider, text, limits):
    from dovrik_skill.loader import local

    frontmatter, instructions, name, relaxations = provider._validate_skill_md(
        text, REF, limits, None, deferred_ref_warning=False)
    handler = _Records()
    logger = logging.getLogger(LOGGER)
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        local._emit_relaxations(relaxations)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    return {"frontmatter": _plain(frontmatter), "instructions": instructions, "name": name,
            "relaxations": _plain(relaxations), "records": handler.seen}


def _attempt(call):
    try:
        result = call()
        return "passed" if result is None else result
    except Exception as error:  # every refusal is part of the record
        return _refusal(error)


def outcomes(text):
    from dovrik_skill.loader import LoadLimits, LocalSkillProvider, local

    limits = LoadLimits()
    tight = LoadLimits(max_frontmatter_nodes=12, max_frontmatter_depth=2)
    return {
        "guard": _attempt(lambda: local._reject_unbounded_frontmatter_structure(text, limits)),
        "guard tight": _attempt(lambda: local._reject_unbounded_frontmatter_structure(text, tight)),
        "strict": _attempt(lambda: _parsed(local._default_parse_frontmatter(text))),
        "lenient": _attempt(lambda: _parsed(local._lenient_parse_frontmatter(text))),
        "strict load": _attempt(lambda: _validated(LocalSkillProvider(strict_portability=True), text, limits)),
        "lenient load": _attempt(lambda: _validated(LocalSkillProvider(), text, limits)),
        "lenient load tight": _attempt(lambda: _validated(LocalSkillProvider(), text, tight)),
    }


def fingerprint(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]


def _compact(outcome):
    """Large outcomes are kept as a digest of their JSON form and its head."""
    encoded = json.dumps(outcome, ensure_ascii=False, sort_keys=True)
    if len(encoded) <= 1500:
        return outcome
    return {"digest": hashlib.sha256(encoded.encode("utf-8", "surrogatepass")).hexdigest(), "head": encoded[:300]}


def recorded(text):
    """The outcomes of `text` as the expected-outputs file keeps them."""
    return {"text": fingerprint(text), **{step: _compact(outcome) for step, outcome in outcomes(text).items()}}


def record_all():
    return {name: recorded(text) for name, text in corpus().items()}


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    EXPECTED.parent.mkdir(parents=True, exist_ok=True)
    EXPECTED.write_text(json.dumps(record_all(), ensure_ascii=False, indent=0, sort_keys=True) + "\n", "utf-8")
