"""Importing the adapter packages loads no part of the Ostrel library."""

import os
import pathlib
import subprocess
import sys

SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "support"

PROBE = """
import sys
import dovrik_skill.adapters as adapters
assert [name for name in vars(adapters) if not name.startswith("__")] == [], vars(adapters)
loaded_after_package = sorted(m for m in sys.modules if m.startswith("ostrel"))
import dovrik_skill.adapters.ostrel as ostrel
assert ostrel.__all__ == []
loaded = sorted(m for m in sys.modules if m.startswith("ostrel"))
print(loaded_after_package, loaded)
"""


def test_import_loads_no_ostrel_module():
    # The stand-in library is importable, so anything that imported it would show.
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join([str(SUPPORT), *sys.path])
    finished = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                              env=environment, timeout=60)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "[] []"


def test_module_surface(ostrel):
    import dovrik_skill.adapters

    assert dovrik_skill.adapters.__doc__ == (
        "Concrete adapters for provider-neutral Dovrik Skill boundaries."
    )
    assert ostrel.__doc__ == (
        "Adapt Dovrik Skill's neutral model and event boundaries to current Ostrel APIs."
    )
    assert ostrel.OstrelModelRuntime.__module__ == "dovrik_skill.adapters.ostrel"
    assert ostrel.OstrelEventProjector.__module__ == "dovrik_skill.adapters.ostrel"
