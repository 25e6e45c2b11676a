"""What a call gave, in a form two calls can be compared by: its result with
every float as its bits, or its exception's type and message; and the fault
type both native modules raise."""

import math
import struct

_PANIC = None


def panic():
    """A fault exception produced by a genuine internal fault."""
    from zovudaveviv import _core

    try:
        _core.py_compute_coverage([[1.0], [1.0, 2.0]])
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        return exc
    raise AssertionError("no fault")


def panic_type():
    """The fault exception type, learnt from a first fault."""
    global _PANIC
    if _PANIC is None:
        _PANIC = type(panic())
    return _PANIC


def judged(value):
    """What judgements parsed once hold, comparable: every judged query with
    its count of judged documents and of relevant ones (an opaque object
    otherwise compares by identity)."""
    from zovudaveviv import _engine

    measures, keys = [("num_rel", 0)], ["num_rel"]
    return tuple(
        _engine.trec_evaluate({}, value, measures, keys, level, True, "run", "qrels", False)[0]
        for level in (-(2**31), 1)
    )


def indexed(value):
    """What a prepared search index holds, comparable: every row's id and
    score against one query of ones, in order."""
    from zovudaveviv import _engine

    _, size, width, _ = value
    ids, scores, _, _ = _engine.search([[1.0] * width], value[0], None, None, size, None, 1, None)
    return ("search index", size, width, bytes(ids), bytes(scores))


def canon(value):
    """A comparable form of a result in which floats are their bit patterns
    (so -0.0 differs from 0.0; every NaN is one value)."""
    if type(value).__name__ == "PyCapsule":
        return ("judgements", canon(judged(value)))
    if isinstance(value, tuple) and value and "zovudaveviv.search_index" in repr(value[0]):
        return indexed(value)
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("f", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("d", tuple((k, canon(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return ("l", tuple(canon(v) for v in value))
    return value


def outcome(function, *args):
    """("ok", the canonical result), or (exception type name, message)."""
    try:
        return ("ok", canon(function(*args)))
    except BaseException as exc:  # noqa: BLE001 - PanicException included
        return (type(exc).__name__, str(exc))
