import pytest

from support.sandbox_backend import TempDirBackend, skill_document


@pytest.fixture
def backend(tmp_path):
    base = tmp_path / "sandboxes"
    base.mkdir()
    return TempDirBackend(base=base)


@pytest.fixture
def skill(tmp_path):
    return skill_document(tmp_path / "skills" / "demo-skill",
                          {"notes.txt": b"hello\n", "scripts/run.py": b"print('ran')\n"})
