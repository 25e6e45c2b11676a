"""ZoVudaveviv Python module"""
<<<<<<< HEAD
from typing import Dict, Sequence, SupportsFloat, SupportsIndex, Union
=======
from typing import Dict, List, Sequence, SupportsFloat, SupportsIndex, Union
>>>>>>> quant

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]

__all__: list[str]

def py_compute_isotropy(embeddings: _Batch) -> float: ...
def py_compute_coverage(embeddings: _Batch) -> float: ...
<<<<<<< HEAD
def py_compute_distinctiveness(embeddings: _Batch) -> float: ...
def py_detect_drift(baseline_embeddings: _Batch, current_embeddings: _Batch) -> float: ...
def py_compute_retrieval_metrics(
    retrieved: Sequence[SupportsIndex], relevant: Sequence[SupportsIndex], top_k: SupportsIndex
) -> Dict[str, float]: ...
def py_compute_quality_score(embeddings: _Batch) -> float: ...
=======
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
>>>>>>> quant
