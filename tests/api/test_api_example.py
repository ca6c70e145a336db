"""The example the main job runs: a whole Skill run with a scripted model."""

import json
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_run_skill_example_streams_a_successful_run():
    completed = subprocess.run(
        [sys.executable, str(REPO / "examples" / "run_skill.py"), str(REPO / "examples" / "skills"),
         "release-notes"],
        capture_output=True, text=True, check=True, env=dict(os.environ),
    )
    decoder, text, items = json.JSONDecoder(), completed.stdout, []
    position = 0
    while position < len(text):
        if text[position].isspace():
            position += 1
            continue
        item, position = decoder.raw_decode(text, position)
        items.append(item)
    types = [item.get("type") for item in items[:-1]]
    assert types == ["dovrik_skill.run_started", "dovrik_skill.tool_call", "dovrik_skill.tool_result",
                     "dovrik_skill.final_response"]
    result = items[-1]
    assert result["status"] == "succeeded" and result["output_text"].startswith("# Release notes")
    assert result["tool_receipts"][0]["capability_id"] == "release.list_changes@1"
