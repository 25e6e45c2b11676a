"""A progress bar for long command-line work, drawn on standard error.

:class:`Progress` is a callable ``progress(done, total)``, the form the
batch functions take as their ``progress=`` keyword.  It draws only when
standard error is a terminal (so pipes, files and tests see nothing),
redraws at most ten times a second, and clears its line when closed, so
that what is printed afterwards starts on a clean line.
"""
from __future__ import annotations

import sys
import time
from typing import Any, Optional, TextIO

__all__ = ["Progress", "on_terminal"]

_WIDTH = 30
_INTERVAL = 0.1


def on_terminal(stream: Optional[TextIO] = None) -> bool:
    stream = sys.stderr if stream is None else stream
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


class Progress:
    """``progress(done, total)`` draws ``label [#####.....]  42%  3.1 s``.

    Use it as a context manager (or call :meth:`close`) so that the line is
    cleared at the end, also when the work fails or is interrupted.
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

    def note(self, label: str) -> None:
        """Change the label (the next step of the work)."""
        self.label = label

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
