"""Multi-core, array-output and evaluation engine of zovudaveviv"""

from typing import (
    Any,
    Callable,
    Dict,
    List,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    Union,
)

_Number = Union[SupportsFloat, SupportsIndex]
_Batch = Sequence[Sequence[_Number]]
_Progress = Optional[Callable[[int, int], object]]
# Any C-contiguous buffer of float64 values or of bytes (bytes, bytearray,
# memoryview, a float64 numpy array).
_Float64s = Any

# In the order the module registers them.
__all__ = [
    "kernel_path",
    "kernel_paths",
    "thread_count",
    "isotropy",
    "coverage",
    "distinctiveness",
    "quality_score",
    "quality_report",
    "drift",
    "pair_sums_block",
    "pair_abs_block",
    "pair_sqdev_block",
    "column_sums_block",
    "column_sqdev_block",
    "finish_isotropy",
    "distinctiveness_mean",
    "finish_distinctiveness",
    "coverage_means",
    "finish_coverage",
    "finish_quality_score",
    "finish_drift",
    "trec_evaluate",
    "trec_judgements",
    "trec_measures",
    "quantize_array",
    "dequantize_array",
    "rank_and_diversify_arrays",
    "shortest_rows",
    "measure_clock",
    "time_pair_kernel",
    "search",
    "search_index",
    "mmd_bandwidth",
    "mmd_block_rows",
    "mmd_block_sums",
    "mmd_finish",
    "ks_test",
    "sign_flip_test",
    "bootstrap_test",
]

class PanicException(BaseException):
    """A fault of native code; the same class whichever module raises it."""

def kernel_path() -> str: ...
def thread_count(threads: Optional[SupportsIndex]) -> int: ...
def kernel_paths() -> Dict[str, str]: ...
def _set_simd_for_tests(level: str) -> str: ...
def trec_evaluate(
    run: Any,
    qrels: Any,
    measures: List[Tuple[Any, ...]],
    keys: List[str],
    relevance_level: int,
    complete: bool,
    run_name: str,
    qrels_name: str,
    binary32: bool = False,
    max_documents: Optional[int] = None,
    judged_only: bool = False,
    qrels_format: Optional[str] = "qrels",
) -> Tuple[Dict[str, Dict[str, float]], List[str], List[str]]: ...
def trec_judgements(qrels: Any, qrels_name: str, qrels_format: Optional[str] = "qrels") -> Any: ...
def trec_measures() -> Tuple[
    Tuple[str, Tuple[Union[int, float], ...], str, str, Tuple[str, ...], Tuple[str, ...]], ...
]: ...

# Batch metrics on native threads; each equals the _core function's result.

def isotropy(
    embeddings: _Batch, threads: Optional[SupportsIndex] = 1, progress: _Progress = None
) -> float: ...
def coverage(
    embeddings: _Batch, threads: Optional[SupportsIndex] = 1, progress: _Progress = None
) -> float: ...
def distinctiveness(
    embeddings: _Batch, threads: Optional[SupportsIndex] = 1, progress: _Progress = None
) -> float: ...
def quality_score(
    embeddings: _Batch, threads: Optional[SupportsIndex] = 1, progress: _Progress = None
) -> float: ...
def quality_report(
    embeddings: _Batch, threads: Optional[SupportsIndex] = 1, progress: _Progress = None
) -> Tuple[float, float, float, float]: ...
def drift(
    baseline_embeddings: _Batch,
    current_embeddings: _Batch,
    threads: Optional[SupportsIndex] = 1,
    progress: _Progress = None,
) -> float: ...

# Long sums by blocks; accumulators are bytes of native float64 values.
def pair_sums_block(
    rows: _Batch,
    columns: _Batch,
    row_offset: SupportsIndex,
    column_offset: SupportsIndex,
    abs_acc: Optional[_Float64s] = None,
    signed_acc: Optional[_Float64s] = None,
) -> Tuple[bytes, bytes]: ...
def pair_abs_block(
    rows: _Batch,
    columns: _Batch,
    row_offset: SupportsIndex,
    column_offset: SupportsIndex,
    acc: Optional[_Float64s] = None,
) -> bytes: ...
def pair_sqdev_block(
    rows: _Batch,
    columns: _Batch,
    row_offset: SupportsIndex,
    column_offset: SupportsIndex,
    mean: SupportsFloat,
    acc: Optional[_Float64s] = None,
) -> bytes: ...
def column_sums_block(rows: _Batch, acc: Optional[_Float64s] = None) -> bytes: ...
def column_sqdev_block(
    rows: _Batch, means: Sequence[_Number], acc: Optional[_Float64s] = None
) -> bytes: ...
def finish_isotropy(abs_total: SupportsFloat, n: SupportsIndex, width: SupportsIndex) -> float: ...
def distinctiveness_mean(
    signed_total: SupportsFloat, n: SupportsIndex, width: SupportsIndex
) -> float: ...
def finish_distinctiveness(
    mean: SupportsFloat, sqdev_total: SupportsFloat, n: SupportsIndex, width: SupportsIndex
) -> float: ...
def coverage_means(column_sums: _Float64s, n: SupportsIndex) -> list[float]: ...
def finish_coverage(column_sqdev: _Float64s, n: SupportsIndex) -> float: ...
def finish_quality_score(n: SupportsIndex, metrics: Sequence[SupportsFloat]) -> float: ...
def finish_drift(
    baseline_n: SupportsIndex,
    baseline_metrics: Sequence[SupportsFloat],
    current_n: SupportsIndex,
    current_metrics: Sequence[SupportsFloat],
) -> float: ...
def quantize_array(
    batch: Any, threads: Optional[SupportsIndex]
) -> tuple[bytearray, bytearray, bytearray, int, int]: ...
def dequantize_array(
    codes: Any, scales: Any, offsets: Any, threads: Optional[SupportsIndex]
) -> tuple[bytearray, int, int]: ...
def shortest_rows(batch: _Batch, separator: str) -> list[str]: ...
def rank_and_diversify_arrays(
    ids: Any,
    embeddings: Any,
    top_k: SupportsIndex,
    bm25: Any | None,
    semantic: Any | None,
    recency: Any | None,
) -> list[Any]: ...
def search(
    queries: Any,
    corpus: Any,
    scales: Any | None,
    offsets: Any | None,
    k: SupportsIndex,
    metric: str | None,
    threads: Optional[SupportsIndex],
    progress: Any | None,
    rerank: Optional[SupportsIndex] = None,
) -> tuple[bytearray, bytearray, int, int]: ...
def search_index(
    corpus: Any,
    scales: Any | None,
    offsets: Any | None,
    metric: str,
    threads: Optional[SupportsIndex],
) -> tuple[Any, int, int, int]: ...
def measure_clock() -> Optional[float]: ...
def time_pair_kernel(n: int, d: int, repeats: int) -> float: ...
def mmd_bandwidth(baseline: Any, current: Any) -> float: ...
def mmd_block_rows() -> int: ...
def mmd_block_sums(
    baseline: Any,
    current: Any,
    kernel: str = ...,
    bandwidth: Optional[SupportsFloat] = ...,
    permutations: SupportsIndex = ...,
    seed: SupportsIndex = ...,
    first: SupportsIndex = ...,
    last: Optional[SupportsIndex] = ...,
    threads: Optional[int] = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
) -> bytes: ...
def mmd_finish(
    block_sums: Any,
    baseline_rows: SupportsIndex,
    current_rows: SupportsIndex,
    permutations: SupportsIndex,
    bandwidth: SupportsFloat,
) -> tuple[list[float], float]: ...
def ks_test(
    baseline: Any,
    current: Any,
    threads: Optional[int] = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
) -> tuple[list[float], list[float]]: ...
def sign_flip_test(
    differences: Any,
    queries: SupportsIndex,
    permutations: SupportsIndex = ...,
    seed: SupportsIndex = ...,
    threads: Optional[int] = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
) -> list[int]: ...
def bootstrap_test(
    differences: Any,
    queries: SupportsIndex,
    resamples: SupportsIndex = ...,
    seed: SupportsIndex = ...,
    threads: Optional[int] = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
) -> list[float]: ...
