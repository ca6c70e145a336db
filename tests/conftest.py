import pathlib
import sys

# Stand-ins and shared fixtures live in tests/support, importable as `support`.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
