"""The ``progress=`` argument of every long function: a callable
``progress(done, total)``, or a tqdm-like bar (anything with ``update`` and
a ``total`` attribute), which is driven through the same call.

The native code calls ``progress(done, total)`` on the calling thread; a
bar is wrapped here, in Python, so that the native side knows one shape.
"""

from __future__ import annotations

from typing import Any, Callable, Optional, Protocol, Union

__all__ = ["ProgressBar", "Progress", "progress_callback"]


class ProgressBar(Protocol):
    """A tqdm-like bar: ``total`` is set to the amount of work and
    ``update(n)`` called with the work done since the last call."""

    total: Any

    def update(self, n: int = ...) -> Any: ...


Progress = Union[Callable[[int, int], object], ProgressBar]
"""A progress callback, ``progress(done, total)``, called on the calling
thread a few times a second while the work runs and once at the end (an
exception it raises stops the work and propagates), or a tqdm-like bar."""


class _Driven:
    """Drives a bar from ``(done, total)`` calls: the total is set when it
    changes, and the bar advanced by what was done since the last call."""

    def __init__(self, bar: ProgressBar) -> None:
        self.bar = bar
        self.done = 0

    def __call__(self, done: int, total: int) -> None:
        if self.bar.total != total:
            self.bar.total = total
            refresh = getattr(self.bar, "refresh", None)
            if callable(refresh):
                refresh()
        if done > self.done:
            self.bar.update(done - self.done)
            self.done = done


def progress_callback(progress: Optional[Progress]) -> Optional[Callable[[int, int], object]]:
    """The ``progress(done, total)`` callable for a ``progress=`` argument."""
    if progress is None:
        return None
    if hasattr(progress, "update") and hasattr(progress, "total"):
        return _Driven(progress)
    return progress
