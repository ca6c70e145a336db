import pathlib
import sys

# Shared fixtures live in tests/support, importable as `support`; the
# stand-ins for platform libraries (ostrel_core, ostrel_inference,
# dovrik_sandbox) live there too, importable by their own names.
_TESTS = pathlib.Path(__file__).resolve().parent
for _path in (_TESTS / "support", _TESTS):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))
