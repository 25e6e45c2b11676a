"""What the command-line tool shows: tables, JSON, warnings, and the one
progress bar, so that every command speaks in the same voice.

Tables and reports go to standard output; warnings, errors and progress to
standard error.  The progress bar draws only when standard error is a
terminal, so pipes, files and tests see nothing of it.
"""

from __future__ import annotations

import argparse
import itertools
import json
import math
import sys
import time
from typing import Any, Iterable, Mapping, Optional, Sequence, TextIO

__all__ = [
    "PROG",
    "fmt",
    "table",
    "count",
    "json_safe",
    "emit_json",
    "emit_lines",
    "warn",
    "say",
    "on_terminal",
    "Progress",
]

PROG = "zovudaveviv"


def fmt(value: Any) -> str:
    """A number as a table shows it: four decimals, but three significant
    digits for a non-zero value below 0.001 (which four decimals would show
    as 0.0000 or 0.0002), and counts with thousands separators."""
    if isinstance(value, float):
        if value != 0.0 and abs(value) < 0.001:
            return f"{value:.3g}"
        return f"{value:.4f}"
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{value:,}"
    return str(value)


def table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """Columns padded to their widest cell; text left-aligned, numbers right."""
    cells = [[fmt(value) for value in row] for row in rows]
    widths = [
        max([len(header)] + [len(row[column]) for row in cells])
        for column, header in enumerate(headers)
    ]
    numeric = [
        bool(rows) and all(isinstance(row[column], (int, float)) for row in rows)
        for column in range(len(headers))
    ]

    def line(values: Sequence[str]) -> str:
        padded = [
            value.rjust(width) if right else value.ljust(width)
            for value, width, right in zip(values, widths, numeric)
        ]
        return "  ".join(padded).rstrip()

    return "\n".join([line(headers)] + [line(row) for row in cells])


def ranked_table(ranked: Sequence[Mapping[str, Any]], id_header: str) -> str:
    """The table of ranked results that ``rank`` and the demo print."""
    factors = ("bm25", "semantic", "recency")
    return table(
        ["rank", id_header, "relevance", "diversity", *factors],
        [
            [
                result["rank"],
                result["document_id"],
                result["relevance_score"],
                result["diversity_score"],
                *(result["ranking_factors"].get(key, 0.0) for key in factors),
            ]
            for result in ranked
        ],
    )


def count(number: int, one: str, many: str) -> str:
    return f"{number:,} {one if number == 1 else many}"


def json_safe(value: Any) -> Any:
    """JSON has no NaN or infinity: such a float becomes null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: json_safe(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(item) for item in value]
    return value


def emit_json(document: Any) -> None:
    print(json.dumps(json_safe(document), indent=2, allow_nan=False))


def emit_lines(lines: Iterable[str], out: Optional[TextIO] = None) -> None:
    """Each line followed by a newline, written some thousands at a time:
    a long report (a line per query and measure) is never held whole."""
    out = sys.stdout if out is None else out
    lines = iter(lines)
    while True:
        batch = list(itertools.islice(lines, 8192))
        if not batch:
            break
        out.write("\n".join(batch) + "\n")
    out.flush()


def warn(message: str) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def say(args: argparse.Namespace, text: str) -> None:
    """A line that belongs before long work: on standard output in table
    mode, on a terminal's standard error in JSON mode."""
    if not getattr(args, "json", False) and not getattr(args, "jsonl", False):
        print(text, flush=True)
    elif on_terminal():
        print(text, file=sys.stderr, flush=True)


def on_terminal(stream: Optional[TextIO] = None) -> bool:
    stream = sys.stderr if stream is None else stream
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


_WIDTH = 30
_INTERVAL = 0.1


def _amount(value: float, unit: str) -> str:
    """A rate or an amount in short words: 3.2 M pairs, 41 MB."""
    for size, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= size:
            value, scale = value / size, prefix
            break
    else:
        scale = ""
    number = f"{value:.0f}" if value >= 100 or not scale else f"{value:.1f}"
    if unit == "B":
        return f"{number} {scale}B"
    return f"{number} {scale} {unit}" if scale else f"{number} {unit}"


def _duration(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, rest = divmod(int(seconds + 0.5), 60)
    if minutes < 60:
        return f"{minutes} min {rest:02d} s"
    return f"{minutes // 60} h {minutes % 60:02d} min"


class Progress:
    """``progress(done, total)`` draws
    ``label [#####.....]  42%  3.1 M pairs/s  2.0 s, 2.8 s left``, the one
    style of every long job (``unit`` names what is counted: pairs, rows,
    B for bytes).

    It is the form the batch functions take as their ``progress=`` keyword.
    It redraws at most ten times a second; use it as a context manager (or
    call :meth:`close`) so that the line is cleared at the end, also when
    the work fails or is interrupted, and what is printed afterwards starts
    on a clean line.
    """

    def __init__(
        self,
        label: str,
        stream: Optional[TextIO] = None,
        enabled: Optional[bool] = None,
        unit: str = "pairs",
    ) -> None:
        self.label = label
        self.unit = unit
        self.stream = sys.stderr if stream is None else stream
        self.enabled = on_terminal(self.stream) if enabled is None else enabled
        self.started = time.monotonic()
        self.last = self.started  # nothing is drawn for work that ends at once
        self.drawn = False

    def line(self, done: int, total: int, now: float) -> str:
        """What the bar shows after ``now - started`` seconds."""
        fraction = min(1.0, max(0.0, done / total)) if total > 0 else 0.0
        filled = int(fraction * _WIDTH)
        bar = "#" * filled + "." * (_WIDTH - filled)
        elapsed = now - self.started
        text = f"{self.label} [{bar}] {100 * fraction:3.0f}%"
        if elapsed > 0 and done > 0:
            rate = done / elapsed
            text += f"  {_amount(rate, self.unit)}/s  {_duration(elapsed)}"
            if done < total:
                text += f", {_duration((total - done) / rate)} left"
        else:
            text += f"  {_duration(elapsed)}"
        return text

    def __call__(self, done: int, total: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.last < _INTERVAL and done < total:
            return
        self.last = now
        self.stream.write("\r" + self.line(done, total, now) + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    @property
    def shown(self) -> Optional["Progress"]:
        """The bar when it is drawn; else None, so the work runs in one call."""
        return self if self.enabled else None

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
