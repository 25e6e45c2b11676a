"""``rank``: rank and diversify the retrieval candidates of a JSON lines
file, printed as a table, JSON or one JSON object per document."""

from __future__ import annotations

import argparse
import json
from typing import Any

from .. import api
from ..readers import read_candidates, shown
from .options import SharedOptions, non_negative, para
from .render import count, emit_json, json_safe, ranked_table

__all__ = ["register"]


def _rank(args: argparse.Namespace) -> int:
    candidates = read_candidates(args.candidates)
    top_k = min(args.k, len(candidates))
    ranked = api.rank_and_diversify(candidates, top_k)
    if args.jsonl:
        for result in ranked:
            print(json.dumps(json_safe(result), allow_nan=False))
        return 0
    if args.json:
        emit_json({"candidates": len(candidates), "k": args.k, "results": ranked})
        return 0
    print(
        f"{shown(args.candidates)}: {count(len(candidates), 'candidate', 'candidates')}, top {top_k}"
    )
    print(ranked_table(ranked, "id"))
    return 0


def register(commands: Any, shared: SharedOptions) -> None:
    output, formatter = shared.output, argparse.RawDescriptionHelpFormatter

    rank = commands.add_parser(
        "rank",
        parents=[output],
        formatter_class=formatter,
        help="rank and diversify retrieval candidates from a JSONL file",
        description=para(
            "Rank the candidates of CANDIDATES by relevance (0.3 bm25 + 0.4 "
            "semantic + 0.15 recency), keep the top K and lower near-duplicates "
            "by their cosine similarity to the documents kept above them."
        ),
        epilog="""\
CANDIDATES: one JSON object a line (.gz is decompressed, '-' is standard input):
  {"id": "doc-1", "scores": {"bm25": 0.9, "semantic": 0.8}, "embedding": [1, 0]}
  absent scores count 0; other score names are carried along as factors.
""",
    )
    rank.add_argument("candidates", metavar="CANDIDATES", help="JSONL file of candidates")
    rank.add_argument(
        "-k", type=non_negative, default=10, metavar="K", help="documents to keep (default 10)"
    )
    rank.add_argument(
        "--jsonl", action="store_true", help="print one JSON object per ranked document"
    )
    rank.set_defaults(handler=_rank)
