"""Retrieval candidates for ranking: one JSON object a line, with an id,
named scores and an embedding, each checked as the embedding rows are."""

from __future__ import annotations

import array
import json
import math
from typing import Any, Dict, List, Tuple

from .errors import InputError, not_finite, quote
from .jsonl import decode_json, json_row
from .rows import Rows
from .source import Source, reading
from .text import text_lines

__all__ = ["read_candidates"]


def read_candidates(path: str) -> List[Tuple[str, Dict[str, Any], Any]]:
    """Retrieval candidates, one JSON object a line: ``{"id": ..., "scores":
    {name: number, ...}, "embedding": [numbers]}``; ``.gz`` is decompressed
    and ``-`` reads standard input.  Scores and embeddings are checked to be
    finite in binary32; embeddings come back as buffers of binary32 values."""
    source = Source(path, path.lower().endswith(".gz"))
    name = source.name
    candidates: List[Tuple[str, Dict[str, Any], Any]] = []
    rows = Rows(name, "line")
    with reading(source):
        for number, text in text_lines(source):
            value = decode_json(rows, number, text)
            if not isinstance(value, dict):
                raise rows.error(number, 'expected an object {"id", "scores", "embedding"}')
            missing = [key for key in ("id", "scores", "embedding") if key not in value]
            if missing:
                raise rows.error(
                    number, "candidate without " + ", ".join(repr(key) for key in missing)
                )
            ident = value["id"]
            if isinstance(ident, bool) or not isinstance(ident, (str, int)):
                raise rows.error(number, f"id must be a string, got {quote(json.dumps(ident), 40)}")
            scores = value["scores"]
            if not isinstance(scores, dict):
                raise rows.error(number, "scores must be an object of named numbers")
            checked: Dict[str, Any] = {}
            for key, score in scores.items():
                if isinstance(score, bool) or not isinstance(score, (int, float)):
                    raise rows.error(number, f"score {quote(key, 40)} is not a number")
                narrowed = array.array("f")
                try:
                    narrowed.append(score)
                except OverflowError:
                    narrowed.append(math.inf)
                if not math.isfinite(narrowed[0]):
                    raise not_finite(name, f":{number}", repr(score))
                checked[key] = score
            embedding = value["embedding"]
            if not isinstance(embedding, list) or not embedding:
                raise rows.error(number, "embedding must be a non-empty array of numbers")
            row, _ = json_row(rows, number, embedding)
            vector = Rows(name, "line")
            vector.add(number, row)
            candidates.append(
                (ident if isinstance(ident, str) else str(ident), checked, vector.values)
            )
    if not candidates:
        raise InputError(f"{name}: empty file, no candidates")
    return candidates
