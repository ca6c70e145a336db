"""Outputs recorded from a known-good build and checked in beside the tests.

Record again (only when a change of output is intended) by running the
tests with DOVRIK_RECORD_DOCUMENTS=1.
"""

import json
import os

RECORD = os.environ.get("DOVRIK_RECORD_DOCUMENTS") == "1"


def recorded(path):
    """The body of a module fixture: yields the outcomes recorded in `path`,
    or, when recording, an empty mapping that is written to `path` once the
    module's tests have filled it."""
    if RECORD:
        fresh = {}
        yield fresh
        path.write_text(json.dumps(fresh, ensure_ascii=False, indent=1, sort_keys=True) + "\n", "utf-8")
        return
    yield json.loads(path.read_text("utf-8"))
