"""ZoVudaveviv Python module"""
from typing import Any, Sequence, SupportsFloat, SupportsIndex, Union

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]

__all__: list[str]

def py_compute_isotropy(embeddings: _Batch) -> float: ...
def py_compute_coverage(embeddings: _Batch) -> float: ...
def py_rank_and_diversify_results(
    results: Sequence[tuple[str, dict[str, _Number], Sequence[_Number]]],
    top_k: SupportsIndex,
) -> list[dict[str, Any]]: ...
def py_compute_reranker_metrics(
    ranked_document_ids: Sequence[str],
    diversity_scores: Sequence[_Number],
    relevant_docs: Sequence[str],
    k: SupportsIndex,
) -> dict[str, float]: ...
