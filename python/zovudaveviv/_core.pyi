"""ZoVudaveviv Python module"""

from typing import Any, Dict, List, Sequence, SupportsFloat, SupportsIndex, Tuple, Union

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]

# In the order the module registers them.
__all__ = [
    "py_compute_isotropy",
    "py_compute_coverage",
    "py_compute_distinctiveness",
    "py_detect_drift",
    "py_compute_retrieval_metrics",
    "py_compute_quality_score",
    "py_quantize_vector",
    "py_dequantize_vector",
    "py_quantize_batch",
    "py_dequantize_batch",
    "py_rank_and_diversify_results",
    "py_compute_reranker_metrics",
]

def py_compute_isotropy(embeddings: _Batch) -> float: ...
def py_compute_coverage(embeddings: _Batch) -> float: ...
def py_compute_distinctiveness(embeddings: _Batch) -> float: ...
def py_detect_drift(baseline_embeddings: _Batch, current_embeddings: _Batch) -> float: ...
def py_compute_retrieval_metrics(
    retrieved: Sequence[SupportsIndex], relevant: Sequence[SupportsIndex], top_k: SupportsIndex
) -> Dict[str, float]: ...
def py_compute_quality_score(embeddings: _Batch) -> float: ...
def py_quantize_vector(values: Sequence[_Number]) -> Dict[str, Union[List[int], float]]: ...
def py_dequantize_vector(
    values: Sequence[SupportsIndex], scale: _Number, offset: _Number
) -> List[float]: ...
def py_quantize_batch(
    vectors: _Batch,
) -> Dict[str, Union[List[List[int]], List[Dict[str, float]]]]: ...
def py_dequantize_batch(
    values: Sequence[Sequence[SupportsIndex]],
    scales: Sequence[_Number],
    offsets: Sequence[_Number],
) -> List[List[float]]: ...
def py_rank_and_diversify_results(
    results: Sequence[Tuple[str, Dict[str, _Number], Sequence[_Number]]],
    top_k: SupportsIndex,
) -> List[Dict[str, Any]]: ...
def py_compute_reranker_metrics(
    ranked_document_ids: Sequence[str],
    diversity_scores: Sequence[_Number],
    relevant_docs: Sequence[str],
    k: SupportsIndex,
) -> Dict[str, float]: ...
