import pathlib
import sys

import pytest

# The stand-in sandbox library lives in tests/support as a top-level package.
_SUPPORT = str(pathlib.Path(__file__).resolve().parents[1] / "support")
if _SUPPORT not in sys.path:
    sys.path.insert(0, _SUPPORT)

from support.sandbox_backend import TempDirBackend, skill_document  # noqa: E402


@pytest.fixture
def backend(tmp_path):
    base = tmp_path / "sandboxes"
    base.mkdir()
    return TempDirBackend(base=base)


@pytest.fixture
def skill(tmp_path):
    return skill_document(tmp_path / "skills" / "demo-skill",
                          {"notes.txt": b"hello\n", "scripts/run.py": b"print('ran')\n"})
