"""The leak loop: a call repeated a few hundred times after a warm-up, with
the interpreter's allocations (tracemalloc), the process's resident size and
the reference counts of the argument objects checked afterwards."""

import gc
import os
import sys
import tracemalloc

from .sanitizer import SANITIZED

WARMUP = 30
LOOPS = 250
TRACED_LOOPS = 100
# Python allocations that may come and go with free lists and caches.
TRACED_SLACK = 32 * 1024
# Every path converts at least 8 KiB of native values per call, so a lost
# buffer would add megabytes over the loop.
RSS_SLACK = 1024 * 1024

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except OSError:
        return None


def contents(obj, depth=4):
    """The object and everything inside it, to a fixed depth.

    Small ints and singletons are left out: the interpreter shares them
    process-wide, so their counts say nothing about one call.
    """
    shared = (
        obj is None
        or (type(obj) is tuple and not obj)
        or isinstance(obj, bool)
        or (type(obj) is int and -5 <= obj <= 256)
    )
    found = [] if shared else [obj]
    if depth:
        if isinstance(obj, (list, tuple)):
            for item in obj:
                found += contents(item, depth - 1)
        elif isinstance(obj, dict):
            for key, value in obj.items():
                found += contents(key, depth - 1) + contents(value, depth - 1)
    return found


def run(fn, args, kwargs, expected):
    """One call; returns its result, or checks it raised `expected`."""
    try:
        result = fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        if expected is None or type(exc) is not expected:
            raise
        return None
    assert expected is None, f"no {expected.__name__}"
    return result


def assert_no_growth(call, objects):
    # Garbage of earlier tests may still hold constants of the call table;
    # collected during the loop, it would look like a count gone down.
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(WARMUP):
        call()
    # Resident size first, without tracemalloc, whose own records of the
    # blocks alive during a call would count as growth.
    rss = resident()
    for _ in range(LOOPS):
        call()
    rss_growth = resident() - rss if rss is not None else 0
    gc.collect()
    tracemalloc.start()
    traced = tracemalloc.get_traced_memory()[0]
    for _ in range(TRACED_LOOPS):
        call()
    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    assert traced_growth < TRACED_SLACK, traced_growth
    # The sanitizer holds freed memory in quarantine, so resident size only
    # means something in an ordinary build.
    if not SANITIZED:
        assert rss_growth < RSS_SLACK, rss_growth
