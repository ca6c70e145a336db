"""The executor's identifier checks against `re.fullmatch` on the same patterns."""

import random

import pytest

from dovrik_skill.executor import engine

PATTERNS = {
    "call id": engine._CALL_ID_PATTERN,
    "capability id": engine._CAPABILITY_ID_PATTERN,
    "tool name": engine._TOOL_NAME_PATTERN,
}

CASES = ["", "a", "A", "c1", "t1c0", "call.id:x-1_y", "a" * 64, "a" * 65, "a" * 256, "a" * 257,
         "demo.echo@1", "demo.echo@10", "demo.echo@0", "demo.echo@", "@1", "Demo@1", "a@1@2",
         "a-b_c.d@9", "echo", "echo_2", "2echo", "echo\n", "\necho", "c1\n", "demo@1\n", "é",
         "echo é", "demo.echo@١", "ｅcho", "a b", "a\x00"]


@pytest.mark.parametrize("name", PATTERNS)
def test_identifier_checks_match_the_pattern(name):
    pattern = PATTERNS[name]
    rng = random.Random(name)
    alphabet = "az09AZ_.:-@\n é"
    generated = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
                 for _ in range(3000)]
    for text in CASES + generated:
        assert engine._full_match(pattern, text) == (pattern.fullmatch(text) is not None), text
    assert engine._full_match(pattern, None) is False
    assert engine._full_match(pattern, b"echo") is False
