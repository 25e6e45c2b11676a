"""Multi-core, array-output and evaluation engine of zovudaveviv"""

from typing import Any, Dict, List, Optional, SupportsIndex, Tuple

__all__: list[str]

def kernel_path() -> str: ...
def trec_evaluate(
    run: Any,
    qrels: Any,
    measures: List[Tuple[int, int]],
    keys: List[str],
    relevance_level: int,
    complete: bool,
    run_name: str,
    qrels_name: str,
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]: ...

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

def measure_clock() -> Optional[float]: ...
def time_pair_kernel(n: int, d: int, repeats: int) -> float: ...
