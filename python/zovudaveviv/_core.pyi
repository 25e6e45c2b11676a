"""ZoVudaveviv Python module"""
from typing import Dict, List, Sequence, SupportsFloat, SupportsIndex, Union

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]

__all__: list[str]

def py_compute_isotropy(embeddings: _Batch) -> float: ...
def py_compute_coverage(embeddings: _Batch) -> float: ...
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
