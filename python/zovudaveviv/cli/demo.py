"""``demo``: the whole toolkit on seeded synthetic data, with no files and
no downloads: the quality of a well-spread and a collapsed batch, the
drift between them, the int8 round trip, ranking with diversification,
and the evaluation of that ranking."""

from __future__ import annotations

import argparse
import dataclasses
import math
import random
from typing import Any, List, Tuple

from .. import __version__, api
from .options import SharedOptions, para
from .render import emit_json, fmt, ranked_table, table

__all__ = ["register"]


def _spread_batch(rng: random.Random, rows: int, dims: int) -> List[List[float]]:
    return [[rng.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(rows)]


def _collapsed_batch(rng: random.Random, rows: int, dims: int) -> List[List[float]]:
    centre = [rng.uniform(-1.0, 1.0) for _ in range(dims)]
    return [[c + 0.05 * rng.uniform(-1.0, 1.0) for c in centre] for _ in range(rows)]


def _sample_candidates(rng: random.Random, dims: int) -> Tuple[List[api.Candidate], List[str]]:
    """Candidates for one query and the ids of those relevant to it.

    The documents of a topic are noisy copies of the topic's direction, and
    those of topic 0 are the relevant ones.  doc-1 and doc-2 are strong
    near-duplicates, so diversification should push doc-2 down.
    """
    topics = [[rng.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(3)]
    strength = {"strong": (0.8, 1.0), "medium": (0.5, 0.8), "weak": (0.2, 0.5)}
    layout = [
        (0, "strong"),
        (0, "strong"),
        (1, "medium"),
        (0, "medium"),
        (2, "medium"),
        (0, "weak"),
        (1, "weak"),
        (2, "weak"),
    ]
    candidates: List[api.Candidate] = []
    relevant: List[str] = []
    embedding: List[float] = []
    for number, (topic, level) in enumerate(layout, start=1):
        low, high = strength[level]
        # doc-2 copies doc-1 (the previous embedding) up to a little noise.
        base, noise = (embedding, 0.02) if number == 2 else (topics[topic], 0.5)
        embedding = [x + noise * rng.uniform(-1.0, 1.0) for x in base]
        scores = {
            "bm25": round(rng.uniform(low, high), 2),
            "semantic": round(rng.uniform(low, high), 2),
            "recency": round(rng.uniform(0.0, 1.0), 2),
        }
        candidates.append(api.Candidate(f"doc-{number}", scores, embedding))
        if topic == 0:
            relevant.append(f"doc-{number}")
    return candidates, relevant


def _demo(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    rows, dims, top_k = 48, 16, 5
    spread = _spread_batch(rng, rows, dims)
    collapsed = _collapsed_batch(rng, rows, dims)
    reports = {
        "well-spread": dataclasses.asdict(api.quality_report(spread)),
        "collapsed": dataclasses.asdict(api.quality_report(collapsed)),
    }
    drift = api.drift(spread, collapsed)

    quantized = api.quantize_batch(spread)
    restored = api.dequantize_batch(
        quantized["values"],
        [params["scale"] for params in quantized["params"]],
        [params["offset"] for params in quantized["params"]],
    )
    errors = [abs(a - b) for row, back in zip(spread, restored) for a, b in zip(row, back)]
    quantization = {
        "vectors": rows,
        "dimensions": dims,
        "float32_bytes": 4 * rows * dims,
        "int8_bytes": rows * dims + 16 * rows,
        "max_abs_error": max(errors),
        "mean_abs_error": math.fsum(errors) / len(errors),
    }

    candidates, relevant = _sample_candidates(rng, 8)
    ranked = api.rank_and_diversify(candidates, top_k)
    ranked_ids = [result["document_id"] for result in ranked]
    reranker = api.reranker_metrics(
        ranked_ids, [result["diversity_score"] for result in ranked], relevant, top_k
    )
    retrieval = api.retrieval_metrics(
        [int(docid.split("-")[1]) for docid in ranked_ids],
        [int(docid.split("-")[1]) for docid in relevant],
        top_k,
    )

    if args.json:
        emit_json(
            {
                "seed": args.seed,
                "quality": reports,
                "drift": drift,
                "quantization": quantization,
                "ranking": {"candidates": len(candidates), "top_k": top_k, "results": ranked},
                "evaluation": {"relevant": relevant, "reranker": reranker, "retrieval": retrieval},
            }
        )
        return 0

    print(f"zovudaveviv {__version__} demo on seeded synthetic data (seed {args.seed})")
    print()
    print(f"1. Embedding quality of two batches of {rows} vectors in {dims} dimensions")
    print(
        table(
            ["batch", "isotropy", "coverage", "distinctiveness", "quality score"],
            [
                [name, r["isotropy"], r["coverage"], r["distinctiveness"], r["quality_score"]]
                for name, r in reports.items()
            ],
        )
    )
    print(f"drift from well-spread to collapsed: {fmt(drift)}")
    print()
    print("2. Int8 quantization of the well-spread batch")
    print(
        f"{quantization['float32_bytes']:,} bytes as float32, "
        f"{quantization['int8_bytes']:,} as int8 with per-vector parameters"
    )
    print(
        f"round-trip error: max {quantization['max_abs_error']:.5f}, "
        f"mean {quantization['mean_abs_error']:.5f}"
    )
    print()
    print(f"3. Ranking {len(candidates)} candidates with diversification, top {top_k}")
    print(ranked_table(ranked, "document"))
    print("diversity is 1 minus the largest cosine similarity to a document ranked")
    print("above; near-duplicates lose up to 15% of their relevance")
    print()
    print(f"4. Evaluation against the relevant documents {', '.join(relevant)}")
    print(
        table(
            [f"MRR@{top_k}", f"NDCG@{top_k}", f"P@{top_k}", f"R@{top_k}", "diversity"],
            [
                [
                    reranker["mrr"],
                    reranker["ndcg"],
                    reranker["precision_at_k"],
                    reranker["recall_at_k"],
                    reranker["diversity_score"],
                ]
            ],
        )
    )
    print("with integer ids:")
    print(
        table(
            ["precision", "recall", "F1", "MRR", "NDCG"],
            [
                [
                    retrieval["precision"],
                    retrieval["recall"],
                    retrieval["f1_score"],
                    retrieval["mrr"],
                    retrieval["ndcg"],
                ]
            ],
        )
    )
    print(f"the two NDCG@{top_k} differ in their discount: 1/log2(rank + 1) above, as")
    print("trec_eval and scikit-learn use (report that one); 1/max(1, log2(rank)) here")
    return 0


def register(commands: Any, shared: SharedOptions) -> None:
    output, formatter = shared.output, argparse.RawDescriptionHelpFormatter

    demo = commands.add_parser(
        "demo",
        parents=[output],
        formatter_class=formatter,
        help="run the whole toolkit on built-in synthetic data",
        description=para(
            "Run the whole toolkit on seeded synthetic data (no files, no "
            "downloads): quality of a well-spread and a collapsed batch, drift "
            "between them, int8 round-trip error, ranking with diversification of "
            "sample candidates, and the evaluation of that ranking."
        ),
    )
    demo.add_argument("--seed", type=int, default=7, help="seed of the synthetic data (default 7)")
    demo.set_defaults(handler=_demo)
