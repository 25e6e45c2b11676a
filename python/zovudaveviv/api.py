"""Typed Python API over the native modules ``zovudaveviv._core`` and
``zovudaveviv._engine``.

Every function here is a thin wrapper: it passes its arguments to one native
function and returns that function's result unchanged.  The batch
metrics take ``threads=`` and ``progress=``: with more than one thread they
run on ``_engine``'s native threads (same bits as ``_core``), with one
thread on ``_core`` itself.  Inputs are
whatever the native module accepts: lists, tuples, ``range`` objects, numpy
arrays and other sequences of numbers (never ``str``); a batch may also be
anything with ``to_numpy()`` or ``__array__`` (a pandas ``DataFrame``, a
tensor), converted to a numpy array first.  Numbers are narrowed
to the nearest binary32 value, and every float that comes back holds exactly
the binary32 result, so results are deterministic and bit-identical from run
to run.
"""

from __future__ import annotations

import dataclasses
import numbers
import operator
import warnings
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    Tuple,
    TypedDict,
    TypeVar,
    Union,
    cast,
)

from . import _core, _engine
from ._checks import DataWarning, batch_warnings
from ._extras import need
from ._progress import Progress, progress_callback

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "Progress",
    "default_threads",
    "Number",
    "SequenceLike",
    "Vector",
    "Batch",
    "Candidate",
    "CandidateLike",
    "QualityReport",
    "QuantizedVector",
    "QuantizationParams",
    "QuantizedBatch",
    "RankedResult",
    "RetrievalMetrics",
    "RerankerMetrics",
    "QuantizedArray",
    "isotropy",
    "coverage",
    "distinctiveness",
    "quality_score",
    "quality_report",
    "drift",
    "retrieval_metrics",
    "quantize",
    "dequantize",
    "quantize_batch",
    "dequantize_batch",
    "rank_and_diversify",
    "reranker_metrics",
    "quantize_array",
    "dequantize_array",
    "rank_and_diversify_arrays",
    "SearchResult",
    "search",
    "SearchIndex",
]

_T_co = TypeVar("_T_co", covariant=True)


class SequenceLike(Protocol[_T_co]):
    """A sized, indexable, iterable collection: a list, a tuple, a ``range``,
    a numpy array, or any other sequence the native module can walk."""

    def __len__(self) -> int: ...

    def __iter__(self) -> Iterator[_T_co]: ...

    def __getitem__(self, index: int, /) -> _T_co: ...


Number = Union[SupportsFloat, SupportsIndex]
"""A number narrowed to binary32: ``float``, ``int``, ``bool``, numpy scalars."""

Vector = SequenceLike[Number]
"""One embedding: a sequence of numbers."""


class SupportsArray(Protocol):
    """An object numpy can turn into an array (a pandas ``DataFrame``, a
    tensor): it has ``__array__``."""

    def __array__(self) -> Any: ...


Batch = Union[SequenceLike[Vector], SupportsArray]
"""A batch of embeddings: a sequence of vectors (a list of lists, a 2-D
array), or a 2-D table numpy can convert (a pandas ``DataFrame``)."""

Scores = dict[str, float]
"""Named retrieval scores of one candidate; "bm25", "semantic" and "recency"
enter the relevance, other keys are carried along unchanged."""


class Candidate(NamedTuple):
    """One retrieval candidate for :func:`rank_and_diversify`.

    It is a plain 3-tuple, so ``("doc-1", {"bm25": 1.0}, [1.0, 0.0])`` serves
    just as well.

    >>> Candidate("doc-1", {"bm25": 1.0, "semantic": 0.5}, [1.0, 0.0])
    Candidate(document_id='doc-1', scores={'bm25': 1.0, 'semantic': 0.5}, embedding=[1.0, 0.0])
    """

    document_id: str
    scores: Scores
    embedding: Vector


CandidateLike = Tuple[str, Scores, Vector]
"""A :class:`Candidate` or any 3-tuple (document id, scores, embedding)."""


class QuantizationParams(TypedDict):
    """Per-vector int8 quantization parameters (all binary32 values)."""

    scale: float
    offset: float
    min: float
    max: float


class QuantizedVector(TypedDict):
    """One int8-quantized vector and its parameters, keys in this order."""

    values: List[int]
    scale: float
    offset: float
    min: float
    max: float


class QuantizedBatch(TypedDict):
    """A quantized batch: one row of ints and one parameter dict per vector."""

    values: List[List[int]]
    params: List[QuantizationParams]


class RankedResult(TypedDict):
    """One kept document of :func:`rank_and_diversify`, keys in this order.

    The order of the keys inside ``ranking_factors`` is unspecified.
    """

    document_id: str
    relevance_score: float
    rank: int
    diversity_score: float
    ranking_factors: dict[str, float]


class RetrievalMetrics(TypedDict):
    """Result of :func:`retrieval_metrics`, keys in this order."""

    precision: float
    recall: float
    f1_score: float
    mrr: float
    ndcg: float


class RerankerMetrics(TypedDict):
    """Result of :func:`reranker_metrics`, keys in this order."""

    mrr: float
    ndcg: float
    precision_at_k: float
    recall_at_k: float
    diversity_score: float


@dataclasses.dataclass(frozen=True)
class QualityReport:
    """The three batch metrics and the composite score of one batch."""

    isotropy: float
    coverage: float
    distinctiveness: float
    quality_score: float


class _Native(Protocol):
    """The native functions these wrappers call, typed with this module's
    input and result types."""

    def py_compute_isotropy(self, embeddings: Batch) -> float: ...

    def py_compute_coverage(self, embeddings: Batch) -> float: ...

    def py_compute_distinctiveness(self, embeddings: Batch) -> float: ...

    def py_detect_drift(self, baseline_embeddings: Batch, current_embeddings: Batch) -> float: ...

    def py_compute_retrieval_metrics(
        self,
        retrieved: SequenceLike[SupportsIndex],
        relevant: SequenceLike[SupportsIndex],
        top_k: SupportsIndex,
    ) -> RetrievalMetrics: ...

    def py_compute_quality_score(self, embeddings: Batch) -> float: ...

    def py_quantize_vector(self, values: Vector) -> QuantizedVector: ...

    def py_dequantize_vector(
        self, values: SequenceLike[SupportsIndex], scale: Number, offset: Number
    ) -> List[float]: ...

    def py_quantize_batch(self, vectors: Batch) -> QuantizedBatch: ...

    def py_dequantize_batch(
        self,
        values: SequenceLike[SequenceLike[SupportsIndex]],
        scales: Vector,
        offsets: Vector,
    ) -> List[List[float]]: ...

    def py_rank_and_diversify_results(
        self, results: SequenceLike[CandidateLike], top_k: SupportsIndex
    ) -> List[RankedResult]: ...

    def py_compute_reranker_metrics(
        self,
        ranked_document_ids: SequenceLike[str],
        diversity_scores: Vector,
        relevant_docs: SequenceLike[str],
        k: SupportsIndex,
    ) -> RerankerMetrics: ...


_native = cast(_Native, _core)


_Callback = Optional[Callable[[int, int], object]]


class _Engine(Protocol):
    """The threaded batch metrics of ``_engine`` these wrappers call."""

    def isotropy(self, embeddings: Batch, threads: Optional[int], progress: _Callback) -> float: ...

    def coverage(self, embeddings: Batch, threads: Optional[int], progress: _Callback) -> float: ...

    def distinctiveness(
        self, embeddings: Batch, threads: Optional[int], progress: _Callback
    ) -> float: ...

    def quality_score(
        self, embeddings: Batch, threads: Optional[int], progress: _Callback
    ) -> float: ...

    def quality_report(
        self, embeddings: Batch, threads: Optional[int], progress: _Callback
    ) -> Tuple[float, float, float, float]: ...

    def drift(
        self,
        baseline_embeddings: Batch,
        current_embeddings: Batch,
        threads: Optional[int],
        progress: _Callback,
    ) -> float: ...


_threaded = cast(_Engine, _engine)


_THREADS_PARAGRAPH = """
    ``threads``: how many native threads to use.  ``None`` (the default):
    as many as the work warrants, up to :func:`default_threads`; a count of
    at least 1: at most that many (never more than 1024, nor more than the
    work can use); ``-1``: every core, that is :func:`default_threads`, as
    scikit-learn's ``n_jobs=-1``.  0 and values below -1 raise
    ``ValueError``.  No count changes a bit of any result.
"""

_F = TypeVar("_F", bound=Callable[..., Any])


def _takes_threads(function: _F) -> _F:
    """Gives a function taking ``threads=`` the one wording of the thread
    rule, before its examples."""
    doc = function.__doc__
    if doc is None:  # stripped by python -OO
        return function
    at = doc.find("\n    >>> ")
    at = len(doc) if at < 0 else at
    function.__doc__ = doc[:at].rstrip() + "\n" + _THREADS_PARAGRAPH + doc[at:]
    return function


def default_threads() -> int:
    """The threads ``threads=-1`` names, and the most a call given no count
    starts: the cores this process may run on (its affinity mask), capped by
    the environment variable ``ZOVUDAVEVIV_THREADS`` when it holds a
    positive integer in ASCII digits.  The native module answers, by the
    rule it applies to every call, reading the variable each time.

    >>> default_threads() >= 1
    True
    """
    return _engine.thread_count(-1)


def _is_number(value: object) -> bool:
    return isinstance(value, numbers.Number)


def _exports_buffer(obj: object) -> bool:
    """True for objects the native module reads through the buffer protocol
    (numpy arrays, array.array, memoryviews); a DataFrame or a tensor has a
    shape and ``__array__`` but exports no buffer."""
    try:
        memoryview(obj).release()  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def _batch(batch: Batch, what: str = "embeddings") -> Batch:
    """``batch`` as the native functions take it: a table with
    ``to_numpy()`` or ``__array__`` (a pandas DataFrame) as a numpy array,
    and a 1-D input refused in words instead of the native module's."""
    if isinstance(batch, (list, tuple)):
        if batch and _is_number(batch[0]):
            raise TypeError(
                f"argument {what!r}: expected a 2-D (rows, dims) batch, got a 1-D "
                f"sequence of {len(batch)} values"
            )
        return batch
    shape = getattr(batch, "shape", None)
    if not _exports_buffer(batch) and (hasattr(batch, "to_numpy") or hasattr(batch, "__array__")):
        np = need("numpy", f"a {type(batch).__name__} batch")
        converted = batch.to_numpy() if hasattr(batch, "to_numpy") else np.asarray(batch)
        if converted.ndim == 2 and converted.dtype.kind not in "biuf":
            raise TypeError(
                f"argument {what!r}: expected a batch of numbers, got a {type(batch).__name__} "
                f"of dtype {converted.dtype}"
            )
        batch, shape = converted, converted.shape
    if isinstance(shape, tuple) and len(shape) != 2 and not isinstance(batch, (str, bytes)):
        if len(shape) == 1:
            got = f"a 1-D array of {shape[0]} values"
        else:
            got = f"a {len(shape)}-D array of shape {tuple(int(n) for n in shape)}"
        raise TypeError(f"argument {what!r}: expected a 2-D (rows, dims) batch, got {got}")
    return batch


def _one_metric(
    alone: Callable[[Batch], float],
    threaded: Callable[[Batch, Optional[int], _Callback], float],
    embeddings: Batch,
    threads: Optional[SupportsIndex],
    progress: Optional[Progress],
) -> float:
    """One batch metric: the ``_core`` function itself on one thread without
    progress, else the engine's."""
    count = _threads(threads)
    embeddings = _batch(embeddings)
    if count == 1 and progress is None:
        return alone(embeddings)
    return threaded(embeddings, count, progress_callback(progress))


@_takes_threads
def isotropy(
    embeddings: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> float:
    """How evenly the vectors spread over directions, in [0, 1].

    1 minus the mean absolute cosine similarity over all pairs: vectors on
    one line score 0.0, mutually orthogonal vectors 1.0.  The threads share
    the pairs.  ``progress`` is a :data:`Progress`: a callable
    ``progress(done, total)`` or a tqdm-like bar, counting the rows of a
    list or tuple as they are converted, one each, then the pairs.  A row of
    zeros has similarity 0 with every row, so it reads as perfectly spread
    (an all-zero batch scores 1.0); see :func:`quality_report`'s
    ``warn=True`` for a word about such batches.

    >>> isotropy([[1.0, 0.0], [0.0, 1.0]])
    1.0
    >>> isotropy([[3.0, 4.0], [4.0, 3.0]], threads=1)
    0.039999961853027344
    """
    return _one_metric(
        _native.py_compute_isotropy, _threaded.isotropy, embeddings, threads, progress
    )


@_takes_threads
def coverage(
    embeddings: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> float:
    """How widely the vectors spread around their centre, in [0, 1).

    The mean per-component variance v mapped to v / (v + 1).  No row may be
    longer than the first row (the native module faults on such a batch).
    A NaN or infinite component gives 1.0 (its variance is not a number,
    and the mapping does not test for it), with no error; see
    :func:`quality_report`'s ``warn=True``.  ``progress`` as for
    :func:`isotropy`.

    >>> coverage([[0.0, 0.0], [2.0, 2.0]])
    0.5
    """
    return _one_metric(
        _native.py_compute_coverage, _threaded.coverage, embeddings, threads, progress
    )


@_takes_threads
def distinctiveness(
    embeddings: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> float:
    """How well the vectors are separated from one another, in [0, 1].

    Combines the mean (best near 0) and the spread of the signed pairwise
    cosine similarities.  NaN components give NaN.  ``progress`` as for
    :func:`isotropy`.

    >>> distinctiveness([[1.0, 0.0], [0.0, 1.0]])
    1.0
    >>> distinctiveness([[1.0, 0.0], [1.0, 0.0]])
    0.0
    """
    return _one_metric(
        _native.py_compute_distinctiveness, _threaded.distinctiveness, embeddings, threads, progress
    )


@_takes_threads
def quality_score(
    embeddings: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> float:
    """Composite quality in [0, 1]: 0.4 isotropy + 0.3 coverage + 0.3 distinctiveness.

    An all-zero batch scores 0.70 and a NaN component gives NaN, with no
    error (see :func:`quality_report`'s ``warn=True``).
    ``progress`` as for :func:`isotropy`.

    >>> quality_score([[1.0, 0.0], [0.0, 1.0]])
    0.7599999904632568
    """
    return _one_metric(
        _native.py_compute_quality_score, _threaded.quality_score, embeddings, threads, progress
    )


@_takes_threads
def quality_report(
    embeddings: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
    warn: bool = False,
) -> QualityReport:
    """The three batch metrics and the composite score of one batch.

    All four come from one set of pair similarities (each equals the
    separate function's result); ``progress`` as for :func:`isotropy`.

    The metrics are computed for any batch, without a word about batches
    whose figures mean little: a batch of all-zero rows scores 0.70 (its
    zero similarities read as perfectly spread), a row holding NaN gives
    coverage 1.0 and a NaN quality score, duplicates each add a pair of
    similarity 1, and fewer than two rows have no pairs at all.  With
    ``warn=True`` each such finding is emitted as a :class:`DataWarning`
    (the warnings the command-line tool prints); the values are the same
    either way.

    >>> report = quality_report([[1.0, 0.0], [0.0, 1.0]])
    >>> report.isotropy, report.coverage, report.distinctiveness
    (1.0, 0.20000000298023224, 1.0)
    >>> report.quality_score
    0.7599999904632568
    """
    embeddings = _batch(embeddings)
    values = _threaded.quality_report(embeddings, _threads(threads), progress_callback(progress))
    if warn:
        rows = len(cast(SequenceLike[Vector], embeddings))
        for message in batch_warnings("embeddings", embeddings, rows):
            warnings.warn(message, DataWarning, stacklevel=2)
    return QualityReport(*values)


@_takes_threads
def drift(
    baseline: Batch,
    current: Batch,
    *,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> float:
    """How far the three batch metrics moved from ``baseline`` to ``current``.

    The mean of |baseline - current| / (baseline + 1) over isotropy, coverage
    and distinctiveness; 0.0 when either batch is empty.  Not symmetric.
    ``progress`` as for :func:`isotropy` (it counts the rows and pairs of
    both batches).

    >>> drift([[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0], [1.0, 0.0]])
    0.3888888657093048
    """
    return _threaded.drift(
        _batch(baseline, "baseline"),
        _batch(current, "current"),
        _threads(threads),
        progress_callback(progress),
    )


def retrieval_metrics(
    retrieved: SequenceLike[SupportsIndex],
    relevant: SequenceLike[SupportsIndex],
    top_k: SupportsIndex,
) -> RetrievalMetrics:
    """Precision, recall, F1, MRR and NDCG of integer document ids.

    ``retrieved`` is in rank order; ids are non-negative integers.

    >>> retrieval_metrics([9, 5], [5], 2)
    {'precision': 0.5, 'recall': 1.0, 'f1_score': 0.6666666865348816, 'mrr': 0.5, 'ndcg': 1.0}
    """
    return _native.py_compute_retrieval_metrics(retrieved, relevant, top_k)


def quantize(values: Vector) -> QuantizedVector:
    """Quantize one vector to int8 with its own min/max parameters.

    >>> quantize([0.0, 1.0])
    {'values': [-128, 127], 'scale': 0.003921568859368563, 'offset': 0.501960813999176, 'min': 0.0, 'max': 1.0}
    """
    return _native.py_quantize_vector(values)


def dequantize(values: SequenceLike[SupportsIndex], scale: Number, offset: Number) -> List[float]:
    """Map int8 values back to floats: offset + scale * q for each q.

    >>> q = quantize([0.0, 1.0])
    >>> dequantize(q["values"], q["scale"], q["offset"])
    [0.0, 1.0]
    """
    return _native.py_dequantize_vector(values, scale, offset)


def quantize_batch(vectors: Batch) -> QuantizedBatch:
    """Quantize each vector of a batch to int8 with its own parameters.

    >>> quantize_batch([[0.0, 1.0], [5.0]])["values"]
    [[-128, 127], [0]]
    """
    return _native.py_quantize_batch(_batch(vectors, "vectors"))


def dequantize_batch(
    values: SequenceLike[SequenceLike[SupportsIndex]], scales: Vector, offsets: Vector
) -> List[List[float]]:
    """Dequantize a batch, given parallel lists of scales and offsets.

    Raises ``ValueError`` when the three lists differ in length.

    >>> batch = quantize_batch([[0.0, 1.0], [5.0]])
    >>> scales = [p["scale"] for p in batch["params"]]
    >>> offsets = [p["offset"] for p in batch["params"]]
    >>> dequantize_batch(batch["values"], scales, offsets)
    [[0.0, 1.0], [5.0]]
    """
    return _native.py_dequantize_batch(values, scales, offsets)


def rank_and_diversify(
    candidates: SequenceLike[CandidateLike], top_k: SupportsIndex
) -> List[RankedResult]:
    """Rank candidates by weighted scores, keep ``top_k``, penalise near-duplicates.

    Relevance is 0.3 bm25 + 0.4 semantic + 0.15 recency; each kept document
    is then scaled by 1 - 0.15 m, m being its largest cosine similarity to
    the documents kept above it, and the kept documents are re-sorted.  A
    NaN relevance among two or more candidates makes the native module fault.

    >>> ranked = rank_and_diversify(
    ...     [Candidate("a", {"bm25": 1.0}, [1.0, 0.0]),
    ...      Candidate("b", {"bm25": 1.0}, [1.0, 0.0])], top_k=2)
    >>> [(r["document_id"], r["rank"], r["diversity_score"]) for r in ranked]
    [('a', 1, 1.0), ('b', 2, 0.0)]
    >>> ranked[1]["relevance_score"]
    0.2550000250339508
    """
    return _native.py_rank_and_diversify_results(candidates, top_k)


def reranker_metrics(
    ranked_document_ids: SequenceLike[str],
    diversity_scores: Vector,
    relevant_docs: SequenceLike[str],
    k: SupportsIndex,
) -> RerankerMetrics:
    """MRR, NDCG, Precision@K, Recall@K and mean diversity of a ranked list.

    ``diversity_scores`` is parallel to ``ranked_document_ids`` (use 1.0
    throughout when nothing was diversified); ``ValueError`` when the two
    differ in length.  Precision divides by the entries actually examined,
    min(k, len(ranked_document_ids)).

    >>> m = reranker_metrics(["a", "b", "c"], [1.0, 1.0, 1.0], ["c"], 3)
    >>> m["ndcg"], m["recall_at_k"], m["diversity_score"]
    (0.5, 1.0, 1.0)
    """
    return _native.py_compute_reranker_metrics(
        ranked_document_ids, diversity_scores, relevant_docs, k
    )


# ---------------------------------------------------------------------------
# Array outputs and ranking from arrays, in zovudaveviv._engine


class QuantizedArray(NamedTuple):
    """Result of :func:`quantize_array`: numpy arrays, row i of ``codes``
    standing for ``offsets[i] + scales[i] * codes[i]``."""

    codes: npt.NDArray[np.int8]
    """int8 codes, shape (n, d)."""
    scales: npt.NDArray[np.float32]
    """float32 step width of each row, shape (n,)."""
    offsets: npt.NDArray[np.float32]
    """float32 value the code 0 stands for in each row, shape (n,)."""


def _threads(threads: Optional[SupportsIndex]) -> Optional[int]:
    """The native functions' ``threads`` argument, which they check."""
    return None if threads is None else operator.index(threads)


def _width(batch: object, rows: int, width: int) -> int:
    """The row width of a result: an empty 2-D array keeps its declared one."""
    if rows == 0:
        shape = getattr(batch, "shape", None)
        if isinstance(shape, tuple) and len(shape) == 2:
            return int(shape[1])
    return width


@_takes_threads
def quantize_array(batch: Batch, *, threads: Optional[SupportsIndex] = None) -> QuantizedArray:
    """Quantize a rectangular batch to int8 numpy arrays.

    ``batch`` is a 2-D array (any numeric dtype) or a sequence of rows of
    equal length (``ValueError`` otherwise).  The values are bit for bit
    those of :func:`quantize_batch`.  Rows are split over the threads (at
    most one per row).  Needs numpy.

    >>> q = quantize_array([[0.0, 0.5, 1.0], [2.0, 2.0, 2.0]])
    >>> q.codes.tolist(), q.codes.dtype.name, q.offsets.tolist()
    ([[-128, -1, 127], [0, 0, 0]], 'int8', [0.501960813999176, 2.0])
    """
    np = need("numpy", "quantize_array")
    batch = _batch(batch, "batch")
    codes, scales, offsets, rows, width = _engine.quantize_array(batch, _threads(threads))
    return QuantizedArray(
        np.frombuffer(codes, np.int8).reshape(rows, _width(batch, rows, width)),
        np.frombuffer(scales, np.float32),
        np.frombuffer(offsets, np.float32),
    )


@_takes_threads
def dequantize_array(
    codes: SequenceLike[SequenceLike[SupportsIndex]],
    scales: Vector,
    offsets: Vector,
    *,
    threads: Optional[SupportsIndex] = None,
) -> npt.NDArray[np.float32]:
    """Map int8 codes back to a float32 numpy array of shape (n, d).

    Row i is ``offsets[i] + scales[i] * codes[i]``, bit for bit the values of
    :func:`dequantize_batch`.  ``codes`` must be rectangular and as long as
    ``scales`` and ``offsets`` (``ValueError`` otherwise).  Rows are split
    over the threads (at most one per row).  Needs numpy.

    >>> q = quantize_array([[0.0, 0.5, 1.0]])
    >>> dequantize_array(q.codes, q.scales, q.offsets).tolist()
    [[0.0, 0.49803924560546875, 1.0]]
    """
    np = need("numpy", "dequantize_array")
    values, rows, width = _engine.dequantize_array(codes, scales, offsets, _threads(threads))
    return np.frombuffer(values, np.float32).reshape(rows, _width(codes, rows, width))  # type: ignore[no-any-return]


def rank_and_diversify_arrays(
    ids: SequenceLike[str],
    embeddings: Batch,
    top_k: SupportsIndex,
    *,
    bm25: Optional[Vector] = None,
    semantic: Optional[Vector] = None,
    recency: Optional[Vector] = None,
) -> List[RankedResult]:
    """:func:`rank_and_diversify` over candidates given as arrays.

    Candidate i is ``ids[i]``, embedding row ``embeddings[i]`` and the i-th
    value of each score column given (a column left out counts 0.0 and does
    not appear in ``ranking_factors``).  The result is the one
    :func:`rank_and_diversify` returns for the tuples
    ``(ids[i], {"bm25": bm25[i], ...}, embeddings[i])``.  ``embeddings``
    must be rectangular and every input as long as ``ids`` (``ValueError``
    otherwise).  numpy arrays and plain sequences both serve.

    >>> ranked = rank_and_diversify_arrays(
    ...     ["a", "b", "c"], [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0]], 3,
    ...     bm25=[0.9, 0.9, 0.5], semantic=[0.8, 0.8, 0.7], recency=[0.0, 0.0, 1.0])
    >>> [(r["rank"], r["document_id"], r["diversity_score"]) for r in ranked]
    [(1, 'a', 1.0), (2, 'c', 1.0), (3, 'b', 0.0)]
    """
    result: List[RankedResult] = _engine.rank_and_diversify_arrays(
        ids, _batch(embeddings), top_k, bm25, semantic, recency
    )
    return result


# ---------------------------------------------------------------------------
# Exact nearest-neighbour search, in zovudaveviv._engine


class SearchResult(NamedTuple):
    """Result of :func:`search`: row q holds the best k corpus rows of query
    q, best first."""

    ids: npt.NDArray[np.int64]
    """int64 corpus row indices, shape (nq, k); -1 past the corpus's end."""
    scores: npt.NDArray[np.float32]
    """float32 scores, shape (nq, k); NaN where the id is -1."""


@_takes_threads
def search(
    queries: Batch,
    corpus: Union[Batch, QuantizedArray],
    k: SupportsIndex,
    *,
    metric: str = "cosine",
    rerank: Optional[SupportsIndex] = None,
    threads: Optional[SupportsIndex] = None,
    progress: Optional[Progress] = None,
) -> SearchResult:
    """The k nearest corpus rows of every query, exactly.

    ``queries`` and ``corpus`` are rectangular batches of one width, as the
    batch metrics take them (numpy arrays of any numeric dtype, or
    sequences of rows); ``corpus`` may also be the :class:`QuantizedArray`
    of :func:`quantize_array`, whose rows then score exactly as the rows of
    :func:`dequantize_array` would, read from their int8 codes.  ``metric``:
    ``"cosine"`` (the dot product of the rows normalised as the batch
    metrics normalise them), ``"ip"`` (the inner product of the raw rows)
    or ``"l2"`` (the squared Euclidean distance, smallest first, as
    ``(q.q + x.x) - (q.x + q.x)``).  Every dot product is the package's own
    binary32 one, terms in index order, so the results are the same bits
    for any thread count and instruction set; equal scores go to the lower
    corpus row.  A corpus shorter than ``k`` leaves id -1 and a NaN score
    in the places past its end.  The similarity matrix is never built.
    ``progress`` is called as ``progress(pairs_done, pairs_total)``.  Needs
    numpy.

    ``rerank`` (a :class:`QuantizedArray` corpus only; at least ``k``)
    searches in two passes, about twice as fast: the queries are quantized
    as the corpus was, every pair is ranked by an approximate score built
    from the exact integer dot product of their codes (AVX-512 VNNI where
    the processor has it), and the best ``rerank`` of each query are scored
    again exactly.  The scores returned are the exact ones, and the results
    are the same on every thread count and instruction set, but a row the
    first pass ranks below ``rerank`` is missed: the result is approximate
    (it is the exact one whenever the first pass keeps the exact best k;
    ``rerank`` of 2-10 times ``k`` usually does).

    >>> result = search([[1.0, 0.0]], [[0.0, 1.0], [2.0, 0.0], [1.0, 1.0]], 2)
    >>> result.ids.tolist(), result.scores.tolist()
    ([[1, 2]], [[1.0, 0.7071067690849304]])
    """
    np = need("numpy", "search")
    rows, scales, offsets = _corpus_parts(corpus)
    ids, scores, nq, width = _engine.search(
        queries,
        rows,
        scales,
        offsets,
        k,
        metric,
        _threads(threads),
        progress_callback(progress),
        rerank,
    )
    return _search_result(np, ids, scores, nq, width)


def _corpus_parts(corpus: object) -> Tuple[object, object, object]:
    """The search's corpus arguments: rows, then scales and offsets (None
    for a float corpus; a QuantizedArray's codes come with its own)."""
    if isinstance(corpus, QuantizedArray):
        return corpus.codes, corpus.scales, corpus.offsets
    return corpus, None, None


def _search_result(np: Any, ids: bytearray, scores: bytearray, nq: int, k: int) -> SearchResult:
    return SearchResult(
        np.frombuffer(ids, np.int64).reshape(nq, k),
        np.frombuffer(scores, np.float32).reshape(nq, k),
    )


class SearchIndex:
    """A corpus prepared once, to search it with many batches of queries.

    ``SearchIndex(corpus, metric=m).search(queries, k)`` gives what
    ``search(queries, corpus, k, metric=m)`` gives, bit for bit, with the
    same options (see there), but the corpus is read, copied and prepared
    (normalised for ``"cosine"``, laid out for the kernel) once, when the
    index is made, rather than on every call.  ``corpus`` is any batch
    :func:`search` takes, or a :class:`QuantizedArray`.  The index holds
    its own copy, so later changes to the caller's array do not reach it:
    n * d float32 values for a float corpus (the normalised rows for
    ``"cosine"``), or the n * d int8 codes with a few float32 values per
    row for a :class:`QuantizedArray`; ``sys.getsizeof`` counts it.  It is
    never changed, so one index may serve many threads at once.  Needs
    numpy to search.

    >>> index = SearchIndex([[0.0, 1.0], [2.0, 0.0], [1.0, 1.0]])
    >>> len(index), index.width, index.metric
    (3, 2, 'cosine')
    >>> result = index.search([[1.0, 0.0]], 2)
    >>> result.ids.tolist(), result.scores.tolist()
    ([[1, 2]], [[1.0, 0.7071067690849304]])
    """

    __slots__ = ("_index", "_size", "_width", "_bytes", "_metric", "_quantized")

    def __init__(
        self,
        corpus: Union[Batch, QuantizedArray],
        *,
        metric: str = "cosine",
        threads: Optional[SupportsIndex] = None,
    ) -> None:
        rows, scales, offsets = _corpus_parts(corpus)
        self._quantized = scales is not None
        self._index, self._size, width, self._bytes = _engine.search_index(
            rows, scales, offsets, metric, _threads(threads)
        )
        self._width = _width(rows, self._size, width)
        self._metric = metric

    def search(
        self,
        queries: Batch,
        k: SupportsIndex,
        *,
        rerank: Optional[SupportsIndex] = None,
        threads: Optional[SupportsIndex] = None,
        progress: Optional[Progress] = None,
    ) -> SearchResult:
        """The k nearest rows of the index to every query, as :func:`search`
        finds them (``rerank`` for an index of a :class:`QuantizedArray`
        only)."""
        np = need("numpy", "search")
        ids, scores, nq, width = _engine.search(
            queries,
            self._index,
            None,
            None,
            k,
            None,
            _threads(threads),
            progress_callback(progress),
            rerank,
        )
        return _search_result(np, ids, scores, nq, width)

    def __len__(self) -> int:
        return self._size

    @property
    def width(self) -> int:
        """The number of values in each row."""
        return self._width

    @property
    def metric(self) -> str:
        """The metric the index was prepared for: ``"cosine"``, ``"ip"`` or
        ``"l2"``."""
        return self._metric

    def __sizeof__(self) -> int:
        return object.__sizeof__(self) + self._bytes

    def __reduce__(self) -> Any:
        raise TypeError("a SearchIndex cannot be pickled: pickle its corpus and prepare it again")

    def __repr__(self) -> str:
        kind = "int8 codes" if self._quantized else "float32"
        return (
            f"SearchIndex({self._size} x {self._width} {kind}, metric={self._metric!r}, "
            f"{self._bytes} bytes)"
        )
