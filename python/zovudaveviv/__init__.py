"""Embedding-based retrieval toolkit with bit-exact binary32 numerics.

Embedding-quality metrics (isotropy, coverage, distinctiveness, a composite
score and drift), int8 quantization, multi-criteria ranking with
diversification, and ranking evaluation.  The numeric work is done by two
native extensions: ``zovudaveviv._core`` (the twelve fixed functions, on the
calling thread) and ``zovudaveviv._engine`` (all cores, array outputs, TREC
evaluation), whose results are bit-identical to ``_core``'s; the functions
here are their typed front door.

>>> import zovudaveviv as zv
>>> zv.isotropy([[1.0, 0.0], [0.0, 1.0]])
1.0
"""

from . import _core, _engine
from ._checks import DataWarning
from ._drift_test import DriftTest, drift_test
from ._paired import PairedDrift, paired_drift
from .api import (
    Batch,
    Candidate,
    CandidateLike,
    Number,
    Progress,
    QualityReport,
    QuantizationParams,
    QuantizedArray,
    QuantizedBatch,
    QuantizedVector,
    RankedResult,
    RerankerMetrics,
    RetrievalMetrics,
    SearchIndex,
    SearchResult,
    SequenceLike,
    Vector,
    coverage,
    default_threads,
    dequantize,
    dequantize_array,
    dequantize_batch,
    distinctiveness,
    drift,
    isotropy,
    quality_report,
    quality_score,
    quantize,
    quantize_array,
    quantize_batch,
    rank_and_diversify,
    rank_and_diversify_arrays,
    reranker_metrics,
    retrieval_metrics,
    search,
)
from .comparison import Comparison, ComparisonRow, compare
from .evaluation import Evaluator, evaluate, mean_measures
from .fusion import fuse

__version__ = "0.1.0"

PanicException = _engine.PanicException
"""What either native module raises when its own code fails (a broken
internal rule, never a bad argument).  It derives from BaseException, as
the fault of a native module does, so ``except Exception`` lets it pass."""

__all__ = [
    "_core",
    "__version__",
    "Batch",
    "Candidate",
    "CandidateLike",
    "Comparison",
    "ComparisonRow",
    "DataWarning",
    "DriftTest",
    "Number",
    "PairedDrift",
    "PanicException",
    "Progress",
    "QualityReport",
    "QuantizationParams",
    "QuantizedArray",
    "QuantizedBatch",
    "QuantizedVector",
    "RankedResult",
    "RerankerMetrics",
    "RetrievalMetrics",
    "SequenceLike",
    "Vector",
    "compare",
    "coverage",
    "default_threads",
    "dequantize",
    "dequantize_array",
    "dequantize_batch",
    "distinctiveness",
    "drift",
    "drift_test",
    "Evaluator",
    "evaluate",
    "fuse",
    "isotropy",
    "mean_measures",
    "paired_drift",
    "quality_report",
    "quality_score",
    "quantize",
    "quantize_array",
    "quantize_batch",
    "rank_and_diversify",
    "rank_and_diversify_arrays",
    "SearchResult",
    "search",
    "SearchIndex",
    "reranker_metrics",
    "retrieval_metrics",
]
