"""The batch work of the command-line tool, each behind one small adapter.

The adapters use the package's fastest entry points when it has them
(array outputs, and ``progress=``/``threads=`` keywords on the batch
metrics) and otherwise the plain functions, step by step, with the same
results bit for bit:

- :func:`quantize_chunk` / :func:`dequantize_chunk`: ``quantize_array`` and
  ``dequantize_array``, else ``quantize_batch``/``dequantize_batch`` turned
  into numpy arrays;
- :func:`quality_report` / :func:`drift`: one call with ``progress=`` when
  the function takes it, else one call per metric, the progress advancing
  after each.
"""
from __future__ import annotations

import inspect
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import api

__all__ = ["accepts", "quantize_chunk", "dequantize_chunk", "quality_report", "drift"]

ProgressFn = Callable[[int, int], None]


def accepts(func: Any, keyword: str) -> bool:
    """Whether ``func`` takes the keyword argument ``keyword``."""
    try:
        parameters = inspect.signature(func).parameters
    except (TypeError, ValueError):
        return False
    if keyword in parameters:
        return parameters[keyword].kind in (
            inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())


def _package_function(name: str) -> Any:
    import zovudaveviv

    return getattr(api, name, None) or getattr(zovudaveviv, name, None)


def _keywords(func: Any, progress: Optional[ProgressFn], threads: Optional[int]) -> Dict[str, Any]:
    keywords: Dict[str, Any] = {}
    if progress is not None and accepts(func, "progress"):
        keywords["progress"] = progress
    if threads is not None and accepts(func, "threads"):
        keywords["threads"] = threads
    return keywords


# ----------------------------------------------------------- quantization


def quantize_chunk(chunk: Any) -> Tuple[Any, Any, Any]:
    """Int8 codes (n, d), scales (n,) and offsets (n,) of a float32 array."""
    import numpy as np

    native = _package_function("quantize_array")
    if native is not None:
        codes, scales, offsets = native(chunk)[:3]
        return (np.asarray(codes, dtype=np.int8), np.asarray(scales, dtype=np.float32),
                np.asarray(offsets, dtype=np.float32))
    packed = api.quantize_batch(chunk)
    rows, width = chunk.shape
    codes = np.array(packed["values"], dtype=np.int8).reshape(rows, width)
    params = packed["params"]
    # Each parameter holds a binary32 value exactly, so float32 keeps it.
    scales = np.array([p["scale"] for p in params], dtype=np.float32)
    offsets = np.array([p["offset"] for p in params], dtype=np.float32)
    return codes, scales, offsets


def dequantize_chunk(codes: Any, scales: Any, offsets: Any) -> Any:
    """Float32 values (n, d) of int8 codes and their per-row parameters."""
    import numpy as np

    native = _package_function("dequantize_array")
    if native is not None:
        return np.asarray(native(codes, scales, offsets), dtype=np.float32)
    rows, width = codes.shape
    values = api.dequantize_batch(codes, scales, offsets)
    return np.array(values, dtype=np.float32).reshape(rows, width)


# ------------------------------------------------------------ batch metrics

# Rough cost of each step, for progress: the pairwise metrics cost alike,
# coverage next to nothing, the quality score all three again.
_STEPS: List[Tuple[str, int]] = [
    ("isotropy", 100), ("coverage", 1), ("distinctiveness", 100), ("quality_score", 200),
]
_REPORT_COST = sum(cost for _, cost in _STEPS)


class _Steps:
    def __init__(self, progress: Optional[ProgressFn], total: int) -> None:
        self.progress, self.total, self.done = progress, total, 0
        self.advance(0)

    def advance(self, cost: int) -> None:
        self.done += cost
        if self.progress is not None:
            self.progress(self.done, self.total)


def _report_by_steps(data: Any, steps: _Steps, threads: Optional[int]) -> api.QualityReport:
    values = {}
    for name, cost in _STEPS:
        func = getattr(api, name)
        values[name] = func(data, **_keywords(func, None, threads))
        steps.advance(cost)
    return api.QualityReport(**values)


def quality_report(data: Any, progress: Optional[ProgressFn] = None,
                   threads: Optional[int] = None) -> api.QualityReport:
    keywords = _keywords(api.quality_report, progress, threads)
    if progress is None or "progress" in keywords:
        return api.quality_report(data, **keywords)
    return _report_by_steps(data, _Steps(progress, _REPORT_COST), threads)


def drift(baseline: Any, current: Any, progress: Optional[ProgressFn] = None,
          threads: Optional[int] = None) -> Tuple[api.QualityReport, api.QualityReport, float]:
    """The quality reports of both batches and the drift between them.

    One pass over each batch's pairs: the drift is finished from the two
    reports' metrics, which is how ``drift`` itself combines them, so the
    value has the same bits as ``api.drift(baseline, current)``."""
    from . import _engine

    parts = [0, 0]

    def part(index: int) -> Optional[ProgressFn]:
        if progress is None:
            return None
        report_progress = progress

        def report(done: int, total: int) -> None:
            parts[index] = int(1000 * done / total) if total else 1000
            report_progress(sum(parts), 2000)
        return report

    before = quality_report(baseline, part(0), threads)
    after = quality_report(current, part(1), threads)
    value = _engine.finish_drift(
        len(baseline), (before.isotropy, before.coverage, before.distinctiveness),
        len(current), (after.isotropy, after.coverage, after.distinctiveness))
    return before, after, float(value)
