"""Fixtures of the public API tests."""

import pytest

from support.skill_trees import write_skill


@pytest.fixture
def skills_root(tmp_path):
    root = tmp_path / "skills"
    write_skill(root, "demo-skill")
    return root


# The stand-in Ostrel library (ostrel_core, ostrel_inference) lives in tests/support.
import pathlib  # noqa: E402
import sys  # noqa: E402

_SUPPORT = str(pathlib.Path(__file__).resolve().parent.parent / "support")
if _SUPPORT not in sys.path:
    sys.path.insert(0, _SUPPORT)


@pytest.fixture
def no_api_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


@pytest.fixture
def api_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-secret")
    return "sk-test-secret"
