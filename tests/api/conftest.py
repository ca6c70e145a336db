"""Fixtures of the public API tests."""

import pytest

from support.skill_trees import write_skill


@pytest.fixture
def skills_root(tmp_path):
    root = tmp_path / "skills"
    write_skill(root, "demo-skill")
    return root


@pytest.fixture
def no_api_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)


@pytest.fixture
def api_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-secret")
    return "sk-test-secret"
