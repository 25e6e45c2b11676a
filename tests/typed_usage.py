"""Typed use of the public API; checked with mypy --strict by test_api.py.

It is never run, only type-checked: the ignores at the bottom must each be
needed, so they assert what the types refuse.
"""

from pathlib import Path
from typing import Dict, List

import numpy as np
import numpy.typing as npt

import zovudaveviv as zv

batch: List[List[float]] = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
array = np.asarray(batch, dtype=np.float32)

spread: float = zv.isotropy(batch) + zv.coverage(array) + zv.distinctiveness(((1, 2), (3, 4)))
report: zv.QualityReport = zv.quality_report(array)
score: float = report.quality_score + zv.quality_score(batch)
moved: float = zv.drift(batch, array[:2])
seen: List[int] = []
threaded: zv.QualityReport = zv.quality_report(
    array, threads=zv.default_threads(), progress=lambda done, total: seen.append(done)
)
score = zv.isotropy(batch, threads=2) + zv.drift(batch, array, threads=None, progress=None)

quantized: zv.QuantizedVector = zv.quantize(array[0])
codes: List[int] = quantized["values"]
restored: List[float] = zv.dequantize(codes, quantized["scale"], quantized["offset"])
packed: zv.QuantizedBatch = zv.quantize_batch(batch)
params: List[zv.QuantizationParams] = packed["params"]
rows: List[List[float]] = zv.dequantize_batch(
    packed["values"], [p["scale"] for p in params], [p["offset"] for p in params]
)

candidates: List[zv.CandidateLike] = [
    zv.Candidate("a", {"bm25": 1.0, "semantic": 0.5}, [1.0, 0.0]),
    ("b", {"recency": 2}, array[1]),
]
ranked: List[zv.RankedResult] = zv.rank_and_diversify(candidates, 2)
ids: List[str] = [r["document_id"] for r in ranked]
rank: int = ranked[0]["rank"]
evaluation: zv.RerankerMetrics = zv.reranker_metrics(
    ids, [r["diversity_score"] for r in ranked], ["a"], 2
)
ndcg: float = evaluation["ndcg"]
metrics: zv.RetrievalMetrics = zv.retrieval_metrics(range(5), np.array([1, 2]), 3)
f1: float = metrics["f1_score"]
scores: Dict[str, Dict[str, float]] = zv.evaluate(
    {"q1": {"d1": 1}}, {"q1": {"d1": 1.5}}, ["P.5,10", "ndcg_cut.10"], complete=True
)
from_files = zv.evaluate(Path("qrels.trec.gz"), "run.trec", "map", relevance_level=2)
means: Dict[str, float] = zv.mean_measures(scores)
evaluator = zv.Evaluator({"q1": {"d1": 1}}, ["nDCG@10", "AP(rel=2)"], scores="binary32")
reused: Dict[str, Dict[str, float]] = evaluator.evaluate({"q1": {"d1": 1.5}})

zv.isotropy("not a batch")  # type: ignore[arg-type]
zv.coverage(batch, threads="all")  # type: ignore[arg-type]
zv.quality_report(batch, progress=5)  # type: ignore[arg-type]
zv.coverage({(1.0, 2.0)})  # type: ignore[arg-type]
zv.rank_and_diversify([["a", {}, []]], 1)  # type: ignore[list-item]
evaluation["precision"]  # type: ignore[typeddict-item]
zv.evaluate({"q1": {"d1": 1}}, {"q1": {"d1": 1.5}}, ["map"], complete="yes")  # type: ignore[arg-type]

as_arrays: zv.QuantizedArray = zv.quantize_array(array, threads=2)
code_array: "npt.NDArray[np.int8]" = as_arrays.codes
restored_array: "npt.NDArray[np.float32]" = zv.dequantize_array(
    code_array, as_arrays.scales, as_arrays.offsets.tolist()
)
ranked_arrays: List[zv.RankedResult] = zv.rank_and_diversify_arrays(
    ["a", "b"], array[:2], 2, bm25=[1.0, 0.5], recency=np.zeros(2)
)
zv.rank_and_diversify_arrays(["a"], [[1.0]], 1, bm25="x")  # type: ignore[arg-type]
