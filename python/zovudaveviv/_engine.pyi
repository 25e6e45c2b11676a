"""Multi-core, array-output and evaluation engine of zovudaveviv"""

from typing import Any, SupportsIndex

__all__: list[str]

def kernel_path() -> str: ...

def quantize_array(batch: Any, threads: int) -> tuple[bytearray, bytearray, bytearray, int, int]: ...
def dequantize_array(
    codes: Any, scales: Any, offsets: Any, threads: int
) -> tuple[bytearray, int, int]: ...
def rank_and_diversify_arrays(
    ids: Any,
    embeddings: Any,
    top_k: SupportsIndex,
    bm25: Any | None,
    semantic: Any | None,
    recency: Any | None,
) -> list[Any]: ...
