"""Deterministic resource summary extraction."""

from typing import Final

SUMMARY_MAX_CHARS: Final[int]

def summarize_resource(path: str, data: bytes) -> str: ...
