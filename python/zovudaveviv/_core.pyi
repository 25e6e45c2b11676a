"""ZoVudaveviv Python module"""
from typing import Sequence, SupportsFloat, SupportsIndex, Union

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]

__all__: list[str]

def py_compute_isotropy(embeddings: _Batch) -> float: ...
def py_compute_coverage(embeddings: _Batch) -> float: ...
