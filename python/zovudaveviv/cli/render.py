"""What the command-line tool shows: tables, JSON, warnings, and the one
progress bar, so that every command speaks in the same voice.

Tables and reports go to standard output; warnings, errors and progress to
standard error.  The progress bar draws only when standard error is a
terminal, so pipes, files and tests see nothing of it.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
import time
from typing import Any, Optional, Sequence, TextIO

__all__ = ["PROG", "fmt", "table", "count", "json_safe", "emit_json", "warn", "say",
           "on_terminal", "Progress"]

PROG = "zovudaveviv"


def fmt(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.4f}"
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


def count(number: int, one: str, many: str) -> str:
    return f"{number} {one if number == 1 else many}"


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


class Progress:
    """``progress(done, total)`` draws ``label [#####.....]  42%  3.1 s``.

    It is the form the batch functions take as their ``progress=`` keyword.
    It redraws at most ten times a second; use it as a context manager (or
    call :meth:`close`) so that the line is cleared at the end, also when
    the work fails or is interrupted, and what is printed afterwards starts
    on a clean line.
    """

    def __init__(self, label: str, stream: Optional[TextIO] = None,
                 enabled: Optional[bool] = None) -> None:
        self.label = label
        self.stream = sys.stderr if stream is None else stream
        self.enabled = on_terminal(self.stream) if enabled is None else enabled
        self.started = time.monotonic()
        self.last = self.started  # nothing is drawn for work that ends at once
        self.drawn = False

    def __call__(self, done: int, total: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.last < _INTERVAL and done < total:
            return
        self.last = now
        fraction = min(1.0, max(0.0, done / total)) if total > 0 else 0.0
        filled = int(fraction * _WIDTH)
        bar = "#" * filled + "." * (_WIDTH - filled)
        text = f"\r{self.label} [{bar}] {100 * fraction:3.0f}%  {now - self.started:.1f} s"
        self.stream.write(text)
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
