"""Cost of the run records against plain dicts and json.

Builds a realistic terminal result (a few dozen receipts with nested outputs,
provenance, errors and evidence) as run records and serialises it through
`to_wire()` and `json.dumps`, then builds and serialises the same data as
plain Python dicts with `json.dumps`, in the same run, and prints the ratio.

    PYTHONPATH=<build>/pkg python bench/contracts.py [rounds] [receipts]
"""

import json
import sys
import time

from dovrik_skill.executor import contracts as c


def tool_output(index):
    """A nested output much like a workspace listing or read."""
    return {
        "path": f"notes/file-{index}.md",
        "entries": [
            {"name": f"entry-{index}-{k}", "size_bytes": 128 * k, "kind": "file",
             "tags": ["text", "utf-8"], "hash": {"sha256": "ab" * 32}}
            for k in range(6)
        ],
        "truncated": False,
        "ratio": index / 7.0,
    }


def provenance(index):
    return {"skill_ref": "demo", "source_kind": "builtin_workspace",
            "source_id": "dovrik-skill.workspace", "workspace_id": f"ws-{index % 3}",
            "sandbox_backend": "temp-dir"}


def build_records(receipts):
    built = []
    for i in range(receipts):
        failed = i % 5 == 4
        error = (c.SkillError("tool_failed", "Tool failed.", False, {"attempt": i, "codes": [1, 2]})
                 if failed else None)
        built.append(c.ToolReceiptData(
            "run-1", f"call-{i}", "workspace.read@1", "workspace_read", not failed,
            None if failed else tool_output(i), error, 12.3456 + i, False, provenance(i)))
    return c.SkillRunResult(
        "run-1", c.TerminalStatus.SUCCEEDED, "All files were read.", built, (),
        [c.EvidenceData("skill_ref", "demo")], 4, receipts, 1534.56789, None)


def serialise_records(result):
    return json.dumps(result.to_wire())


def build_dicts(receipts):
    built = []
    for i in range(receipts):
        failed = i % 5 == 4
        error = ({"code": "tool_failed", "message": "Tool failed.", "retryable": False,
                  "details": {"attempt": i, "codes": [1, 2]}} if failed else None)
        built.append({
            "request_id": "run-1", "call_id": f"call-{i}", "capability_id": "workspace.read@1",
            "name": "workspace_read", "success": not failed,
            "output": None if failed else tool_output(i), "error": error,
            "duration_ms": round(12.3456 + i, 3), "output_truncated": False,
            "provenance": provenance(i)})
    return {
        "contract_version": "1.0", "request_id": "run-1", "status": "succeeded",
        "output_text": "All files were read.", "tool_receipts": built, "artifacts": [],
        "evidence": [{"kind": "skill_ref", "value": "demo"}],
        "usage": {"turns": 4, "tool_calls": receipts, "elapsed_ms": round(1534.56789, 3)},
        "error": None}


def serialise_dicts(result):
    return json.dumps(result)


def timed(rounds, step):
    started = time.perf_counter()
    for _ in range(rounds):
        step()
    return time.perf_counter() - started


def best_of(repeats, rounds, step):
    return min(timed(rounds, step) for _ in range(repeats))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    receipts = int(sys.argv[2]) if len(sys.argv) > 2 else 40

    # Both paths must write the same document.
    assert serialise_records(build_records(receipts)) == serialise_dicts(build_dicts(receipts))

    record_result = build_records(receipts)
    dict_result = build_dicts(receipts)
    rows = [
        ("build", lambda: build_records(receipts), lambda: build_dicts(receipts)),
        ("serialise", lambda: serialise_records(record_result),
         lambda: serialise_dicts(dict_result)),
        ("build and serialise", lambda: serialise_records(build_records(receipts)),
         lambda: serialise_dicts(build_dicts(receipts))),
    ]
    print(f"result with {receipts} receipts, best of 5 x {rounds} rounds")
    print(f"{'operation':<22} {'records us/op':>14} {'dicts us/op':>12} {'ratio':>7}")
    for name, records, dicts in rows:
        record_time = best_of(5, rounds, records)
        dict_time = best_of(5, rounds, dicts)
        print(f"{name:<22} {record_time / rounds * 1e6:>14.1f} {dict_time / rounds * 1e6:>12.1f} "
              f"{record_time / dict_time:>7.2f}")


if __name__ == "__main__":
    main()
