#!/usr/bin/env python3
"""Fuzzing of zovudaveviv._core and zovudaveviv._engine with generated trees
of Python objects.

Every function of the call table (support/calls.py) is called with arguments
drawn from strategies that are shaped like its parameters most of the time
and arbitrary otherwise: numbers of every kind (NaN, infinities, huge ints,
bools), strings with lone surrogates, lists, tuples, ranges, dicts,
subclasses, sequences whose __len__ or __iter__ misbehave, numpy arrays,
array.array objects and memoryviews of many item types and layouts, objects
whose __float__ or __index__ raise, return the wrong type or change a
container of the same call, and types whose __qualname__ cannot be read.
Arguments are passed by position or by keyword, with some missing or
surplus.

A call must return a result of the documented shape, every float in it a
binary32 value (binary64 where the two-sample tests' results are: their
kernel sums and p-values are long sums of their own), or raise one of the documented exceptions with a
documented message.  A crash or abort ends the process, which the caller
(.ci/fuzz) sees as a failing exit status; the seed of each chunk is printed
first so that a crash can be replayed with --seed.

    python tests/support/fuzz.py --seconds 60
    python tests/support/fuzz.py --seconds 3600 --stderr-log fuzz-stderr.log
    python tests/support/fuzz.py --seed 1234 --chunks 1     # replay one chunk
"""

import argparse
import faulthandler
import math
import os
import re
import struct
import sys
import time
import warnings

if __package__ in (None, ""):
    # Run as a script: the directory above holds the `support` package.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from support.calls import ENGINE_PARAMETERS, MEASUREMENTS, PARAMETERS, SLOW, available, function
from support.outcomes import indexed, judged, panic_type
from zovudaveviv import _core, _engine

NAMES = [name for name in PARAMETERS if available(name)]


# ---------------------------------------------------------------------------
# Hostile objects


class FuzzError(Exception):
    """Raised by the generated hooks."""


class FuzzTypeError(TypeError):
    """A TypeError subclass raised by the generated hooks."""


HOOK_RESULTS = ["value"] * 4 + ["raise", "raise-type-error", "raise-subclass", "wrong-type"]


class Hook:
    """A number whose __float__ and __index__ act as drawn.

    It may first change one container of the same call (chosen after the
    arguments are drawn), once.
    """

    def __init__(self, result, value, mutation):
        self.result, self.value, self.mutation = result, value, mutation
        self.target = None

    def _act(self, wrong):
        target, self.target = self.target, None
        if target is not None:
            mutate(target, self.mutation)
        if self.result == "raise":
            raise FuzzError("hook")
        if self.result == "raise-type-error":
            raise TypeError("hook")
        if self.result == "raise-subclass":
            raise FuzzTypeError("hook")
        if self.result == "wrong-type":
            return wrong
        return self.value

    def __float__(self):
        return self._act("not a float") if self.result != "value" else float(self._act(None))

    def __index__(self):
        return self._act(1.5) if self.result != "value" else int(self._act(None))

    def __repr__(self):
        return f"Hook({self.result!r}, {self.value!r}, {self.mutation!r})"


def mutate(target, mutation):
    if isinstance(target, dict):
        if mutation == "add":
            target[f"k{len(target)}"] = 1.0
        elif mutation == "remove" and target:
            del target[next(iter(target))]
        elif mutation == "swap" and target:
            del target[next(iter(target))]
            target[f"s{len(target)}"] = 0.5
        elif mutation == "clear":
            target.clear()
    elif isinstance(target, list):
        if mutation == "add":
            target.append(target[0] if target else 0.0)
        elif mutation == "remove" and target:
            target.pop()
        elif mutation == "swap" and target:
            target.insert(0, target.pop())
        elif mutation == "clear":
            target.clear()


class Seq:
    """A sequence with a drawn __len__ and __iter__ behaviour."""

    def __init__(self, items, length, iteration):
        self.items, self.length, self.iteration = items, length, iteration

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if self.length == "raise":
            raise FuzzError("len")
        if self.length == "wrong-type":
            return "3"
        if self.length == "honest":
            return len(self.items)
        return self.length

    def __iter__(self):
        if self.iteration == "raise":
            raise FuzzError("iter")
        if self.iteration == "non-iterator":
            return 5
        if self.iteration == "fail-midway":
            return self._failing()
        return iter(self.items)

    def _failing(self):
        yield from self.items[: len(self.items) // 2]
        raise FuzzError("midway")

    def __repr__(self):
        return f"Seq({self.items!r}, {self.length!r}, {self.iteration!r})"


class RaisingName(type):
    def __getattribute__(cls, attr):
        if attr == "__qualname__":
            raise FuzzError("qualname")
        return super().__getattribute__(attr)


class Unnamed(metaclass=RaisingName):
    def __repr__(self):
        return "Unnamed()"


class SubList(list):
    pass


class SubTuple(tuple):
    pass


class SubDict(dict):
    pass


class SubStr(str):
    pass


class SubInt(int):
    pass


class SubFloat(float):
    pass


# ---------------------------------------------------------------------------
# Strategies

floats = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from(
    [0.0, -0.0, 1e39, -1e39, 1e-46, 3.4028235e38, math.nan, math.inf, -math.inf]
)
small_ints = st.integers(-200, 300)
ints = small_ints | st.integers(-(2**70), 2**70) | st.sampled_from([2**64 - 1, 2**64, -1])
texts = st.text(st.characters(exclude_categories=()), max_size=6) | st.sampled_from(
    ["bm25", "semantic", "recency", "a", "b"]
)

hooks = st.builds(
    Hook,
    st.sampled_from(HOOK_RESULTS),
    small_ints,
    st.sampled_from([None, "add", "remove", "swap", "clear"]),
)
odd_leaves = st.one_of(
    hooks,
    st.none(),
    st.binary(max_size=3),
    st.just(Unnamed()),
    st.builds(SubInt, small_ints),
    st.builds(SubFloat, floats),
    st.builds(SubStr, texts),
    st.sampled_from([range(3), range(0), set(), frozenset([1.0]), object()]),
)
leaves = st.one_of(floats, ints, st.booleans(), texts, odd_leaves)


try:
    import numpy
except ImportError:  # the buffer exporters are then array and memoryview only
    numpy = None

NUMPY_TYPES = [
    "float16",
    "float32",
    "float64",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "uint32",
    "int64",
    "uint64",
    "bool",
    "object",
    ">f4",
    "<i8",
]
ARRAY_CODES = "bBhHiIlLqQfd"
LAYOUTS = ["plain", "plain", "strided", "reversed", "zero-d", "subclass", "released"]


class SubArray(numpy.ndarray if numpy is not None else object):
    pass


def as_buffer(items, exporter, kind, layout):
    """The items in a buffer exporter, or the items unchanged if they do not fit."""
    import array

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            if exporter == "numpy" and numpy is not None:
                with numpy.errstate(all="ignore"):
                    value = numpy.array(items).astype(NUMPY_TYPES[kind % len(NUMPY_TYPES)])
                if layout == "strided" and value.ndim:
                    value = value[::2]
                elif layout == "reversed" and value.ndim:
                    value = value[::-1]
                elif layout == "zero-d" and value.size:
                    value = numpy.array(value.flat[0])
                elif layout == "subclass":
                    value = value.view(SubArray)
                return value
            value = array.array(ARRAY_CODES[kind % len(ARRAY_CODES)], items)
            if exporter == "memoryview":
                value = memoryview(value)
                if layout == "strided":
                    value = value[::2]
                elif layout == "released":
                    value.release()
            return value
        except Exception:  # noqa: BLE001 - not numbers of that kind
            return items


def wrap_sequence(items):
    buffers = st.builds(
        as_buffer,
        st.just(items),
        st.sampled_from(["numpy", "numpy", "array", "memoryview"]),
        st.integers(0, 100),
        st.sampled_from(LAYOUTS),
    )
    lengths = st.sampled_from(["honest", "raise", "wrong-type", -1, 0, 2**62, 2**100])
    iterations = st.sampled_from(["plain"] * 5 + ["raise", "non-iterator", "fail-midway"])
    return st.one_of(
        *[st.just(items)] * 6,
        st.builds(tuple, st.just(items)),
        st.builds(SubList, st.just(items)),
        st.builds(SubTuple, st.just(items)),
        st.builds(Seq, st.just(items), lengths, iterations),
        buffers,
        buffers,
    )


def containers(children):
    return st.one_of(
        st.lists(children, max_size=5).flatmap(wrap_sequence),
        st.dictionaries(texts | ints, children, max_size=4),
        st.dictionaries(texts, children, max_size=4).map(SubDict),
    )


anything = st.recursive(leaves, containers, max_leaves=20)


def _progress_raises(done, total):
    raise FuzzError("progress")


PROGRESS = [lambda done, total: None, lambda done, total: done, _progress_raises]
TREC_LINES = [
    b"q1 Q0 d1 1 2.0 t\n",
    b"q1 Q0 d2 2 1.0 t\n",
    b"q2 Q0 d1 1 nan t\n",
    b"q1 0 d1 1\n",
    b"q1 0 d2 0\n",
    b"q2 0 d3 2",
    b"\n",
    b"q1 Q0 d1\n",
    "q1 0 d1 1\n",
    b"q1 g1 d1 0.5\n",
    b"q1 g2 d2 -1\n",
]
SIZE_REFUSED = [2**63, 2**62, -1, 2**64, 1.5, "3", None]


def argument_strategies(hostile):
    """Strategies for every parameter, shaped as it expects.

    Hostile ones mix in hooks, odd sequences and, at times, anything at all;
    clean ones use plain lists, tuples, numbers, strings and dicts only, so
    that calls get through conversion to the computations.
    """

    def maybe_anything(strategy):
        return st.one_of(*[strategy] * 12, anything) if hostile else strategy

    def sequence_of(item, max_size=6):
        items = st.lists(item, max_size=max_size)
        wrapped = items.flatmap(wrap_sequence) if hostile else items | items.map(tuple)
        return maybe_anything(wrapped)

    extra = [hooks] if hostile else []
    number = maybe_anything(st.one_of(*[floats] * 8, small_ints, st.booleans(), *extra))
    unsigned = maybe_anything(st.one_of(*[st.integers(0, 20)] * 6, ints, st.booleans(), *extra))
    int8 = maybe_anything(st.one_of(*[st.integers(-128, 127)] * 8, st.integers(-130, 130), *extra))
    text = maybe_anything(st.one_of(texts, st.builds(SubStr, texts)) if hostile else texts)
    embedding = sequence_of(number)
    batch = sequence_of(embedding, max_size=5)
    score_keys = st.sampled_from(["bm25", "semantic", "recency"]) | texts
    score_dicts = st.dictionaries(score_keys, number, max_size=4)
    scores = maybe_anything(score_dicts | score_dicts.map(SubDict) if hostile else score_dicts)
    triples = st.tuples(text, scores, embedding)
    candidate = maybe_anything(
        triples | triples.map(SubTuple) | st.lists(anything, max_size=4).map(tuple)
        if hostile
        else triples
    )
    # _engine's own kinds of argument.
    threads = maybe_anything(st.one_of(*[st.integers(-2, 4)] * 6, ints, st.booleans(), *extra))
    progress = maybe_anything(st.one_of(st.none(), st.none(), st.sampled_from(PROGRESS)))
    offset = maybe_anything(
        st.one_of(
            *[st.integers(0, 20)] * 4,
            st.sampled_from([2**63, 2**64 - 3, 2**64 - 1, 2**64, -1]),
            *extra,
        )
    )
    float64s = st.lists(floats, max_size=6).map(lambda v: struct.pack(f"{len(v)}d", *v))
    accumulator = maybe_anything(
        st.one_of(
            st.none(),
            st.none(),
            float64s,
            st.binary(max_size=20),
            float64s.map(bytearray),
            float64s.map(memoryview),
        )
    )
    column_values = maybe_anything(
        st.one_of(float64s, st.binary(max_size=20), float64s.map(bytearray))
    )
    optional_column = st.one_of(st.none(), sequence_of(number))
    # The two-sample tests: a kernel's name, a count of permutations that
    # stays small enough to compute (and at times one refused), and the
    # block sums of the finisher as float64 bytes or anything else.
    kernel = maybe_anything(
        st.one_of(st.sampled_from(["rbf", "cosine", "rbf", "cosine"]), texts, st.none())
    )
    optional_number = st.one_of(st.none(), number)
    permutations = maybe_anything(
        st.one_of(*[st.integers(0, 12)] * 6, st.sampled_from([2**40, 2**64 - 1, -1]))
    )
    block_sums = maybe_anything(
        st.one_of(float64s, st.binary(max_size=40), float64s.map(bytearray), st.none())
    )
    trec_lines = st.lists(st.sampled_from(TREC_LINES) | st.binary(max_size=12), max_size=6)
    run = maybe_anything(
        st.one_of(
            st.dictionaries(texts, st.dictionaries(texts, number, max_size=4), max_size=3),
            trec_lines,
        )
    )
    qrels = maybe_anything(
        st.one_of(
            st.dictionaries(texts, st.dictionaries(texts, int8, max_size=4), max_size=3), trec_lines
        )
    )
    measure_names = st.sampled_from([entry[0] for entry in _engine.trec_measures()]) | texts
    measures = maybe_anything(st.lists(st.tuples(measure_names, unsigned), max_size=4))
    keys = maybe_anything(st.lists(text, max_size=4))
    qrels_format = maybe_anything(
        st.sampled_from(["qrels", "qrels_jg", "prefs", "qrels_prefs"]) | texts
    )
    # The pair kernel's timer does n * n * d * repeats work, refused above
    # 2**40: sizes stay small so that what it accepts stays quick.
    size = st.one_of(*[st.integers(0, 40)] * 6, st.sampled_from(SIZE_REFUSED))
    repeats = st.one_of(*[st.integers(0, 3)] * 6, st.sampled_from(SIZE_REFUSED))
    return {
        "kernel_path": (),
        "kernel_paths": (),
        "thread_count": (threads,),
        "isotropy": (batch, threads, progress),
        "coverage": (batch, threads, progress),
        "distinctiveness": (batch, threads, progress),
        "quality_score": (batch, threads, progress),
        "quality_report": (batch, threads, progress),
        "drift": (batch, batch, threads, progress),
        "pair_sums_block": (batch, batch, offset, offset, accumulator, accumulator),
        "pair_abs_block": (batch, batch, offset, offset, accumulator),
        "pair_sqdev_block": (batch, batch, offset, offset, number, accumulator),
        "column_sums_block": (batch, accumulator),
        "column_sqdev_block": (batch, embedding, accumulator),
        "finish_isotropy": (number, unsigned, unsigned),
        "distinctiveness_mean": (number, unsigned, unsigned),
        "finish_distinctiveness": (number, number, unsigned, unsigned),
        "coverage_means": (column_values, unsigned),
        "finish_coverage": (column_values, unsigned),
        "finish_quality_score": (unsigned, sequence_of(number, 4)),
        "finish_drift": (unsigned, sequence_of(number, 4), unsigned, sequence_of(number, 4)),
        "trec_evaluate": (
            run,
            qrels,
            measures,
            keys,
            maybe_anything(ints),
            st.booleans(),
            text,
            text,
            st.booleans(),
            maybe_anything(st.one_of(st.none(), st.integers(0, 5))),
            st.booleans(),
            qrels_format,
        ),
        "trec_judgements": (qrels, text, qrels_format),
        "trec_measures": (),
        "quantize_array": (batch, threads),
        "dequantize_array": (
            sequence_of(sequence_of(int8), 4),
            sequence_of(number, 4),
            sequence_of(number, 4),
            threads,
        ),
        "rank_and_diversify_arrays": (
            sequence_of(text, 5),
            batch,
            unsigned,
            optional_column,
            optional_column,
            optional_column,
        ),
        "shortest_rows": (batch, maybe_anything(st.sampled_from([",", "\t", " ", ", ", ""]))),
        "measure_clock": (),
        "time_pair_kernel": (size, size, repeats),
        "search": (
            batch,
            st.one_of(batch, sequence_of(sequence_of(int8), 4)),
            optional_column,
            optional_column,
            st.integers(0, 40),
            maybe_anything(st.sampled_from(["cosine", "ip", "l2", "dot"])),
            threads,
            progress,
            st.one_of(st.none(), st.integers(0, 50)),
        ),
        "search_index": (
            st.one_of(batch, sequence_of(sequence_of(int8), 4)),
            optional_column,
            optional_column,
            maybe_anything(st.sampled_from(["cosine", "ip", "l2", "dot"])),
            threads,
        ),
        "mmd_bandwidth": (batch, batch),
        "mmd_block_rows": (),
        "mmd_block_sums": (
            batch,
            batch,
            kernel,
            optional_number,
            permutations,
            unsigned,
            unsigned,
            st.one_of(st.none(), unsigned),
            threads,
            progress,
        ),
        "mmd_finish": (block_sums, unsigned, unsigned, permutations, number),
        "ks_test": (batch, batch, threads, progress),
        "sign_flip_test": (block_sums, unsigned, permutations, unsigned, threads, progress),
        "bootstrap_test": (block_sums, unsigned, permutations, unsigned, threads, progress),
        "py_compute_isotropy": (batch,),
        "py_compute_coverage": (batch,),
        "py_compute_distinctiveness": (batch,),
        "py_detect_drift": (batch, batch),
        "py_compute_retrieval_metrics": (sequence_of(unsigned), sequence_of(unsigned), unsigned),
        "py_compute_quality_score": (batch,),
        "py_quantize_vector": (embedding,),
        "py_dequantize_vector": (sequence_of(int8), number, number),
        "py_quantize_batch": (batch,),
        "py_dequantize_batch": (
            sequence_of(sequence_of(int8), 4),
            sequence_of(number, 4),
            sequence_of(number, 4),
        ),
        "py_rank_and_diversify_results": (sequence_of(candidate, 5), unsigned),
        "py_compute_reranker_metrics": (
            sequence_of(text),
            sequence_of(number),
            sequence_of(text),
            unsigned,
        ),
    }


ARGUMENTS = {False: argument_strategies(False), True: argument_strategies(True)}
assert all(set(arguments) == set(PARAMETERS) for arguments in ARGUMENTS.values())


def walk(obj, depth=0):
    """Objects reachable in a tree, for choosing hook targets."""
    yield obj
    if depth > 6:
        return
    if isinstance(obj, (list, tuple)) or (
        numpy is not None and isinstance(obj, numpy.ndarray) and obj.dtype == object and obj.ndim
    ):
        items = list(obj)
    elif isinstance(obj, dict):
        items = list(obj.values())
    elif isinstance(obj, Seq):
        items = obj.items
    else:
        return
    for item in items:
        yield from walk(item, depth + 1)


def plain(args, kwargs):
    """No object that runs code of its own or changes when converted."""
    for obj in walk((list(args), list(kwargs.values()))):
        if isinstance(obj, (Hook, Seq, Unnamed, SubList, SubTuple, SubDict, SubArray)):
            return False
    return True


# ---------------------------------------------------------------------------
# Outcomes

PANIC_MESSAGES = [
    re.compile(r"index out of bounds: the len is (\d+) but the index is \1"),
    re.compile(re.escape("called `Option::unwrap()` on a `None` value")),
    re.compile("dictionary changed size during iteration"),
    re.compile("dictionary keys changed during iteration"),
]
VALUE_MESSAGES = [
    re.compile(r"expected tuple of length 3, but got tuple of length \d+"),
    re.compile("values, scales, and offsets must have the same length"),
    re.compile("ranked_document_ids and diversity_scores must have the same length"),
    re.compile("operation forbidden on released memoryview object"),
]
# _engine's own refusals, beyond an argument's name and what follows it.
ENGINE_VALUE_MESSAGES = [
    re.compile(p, re.DOTALL)
    for p in [
        r"n must be at least 2, d and repeats at least 1|n \* d must be at most 2\*\*28",
        r"n \* n \* d \* repeats must be at most 2\*\*40",
        r"(row|column)_offset \+ len\((rows|columns)\) must be below 2\*\*64",
        r"codes, scales and offsets must have the same length: \d+ rows, \d+ scales, \d+ offsets",
        r"(embeddings|bm25|semantic|recency) has \d+ (rows|values) but ids has \d+ entries",
        r"\w+ must be rectangular: row \d+ has \d+ values, row 0 has \d+",
        # The TREC reader: an unknown measure, and faults of the run or the judgements.
        r"unknown measure .+|measure \w+ needs a cutoff of at least 1",
        r"measure '\w+' cannot be computed from rel_info format '\w+'",
        r"threads must be at least 1, or -1 for all cores, got (-?\d+|False|True)",
        r"separator must be one character",
        # The two-sample tests' refusals.
        r"the (baseline|current) batch needs at least \d+ rows, got \d+",
        r"the rows of the (baseline|current) batch differ in length",
        r"the baseline rows have \d+ values, the current rows \d+",
        r"kernel must be 'rbf' or 'cosine', not '.*'",
        r"permutations must be at most \d+",
        r"the bandwidth must be a positive finite number, got .+",
        r"blocks \[\d+, \d+\) are not within the \d+ blocks",
        r"each batch needs at least 2 rows",
        r"the Kolmogorov-Smirnov test needs values that are not NaN",
        # The paired tests of runs.
        r"queries must be between 1 and \d+, got \d+",
        r"\d+ differences do not make rows of \d+ queries",
        r"(permutations|resamples) must be between 1 and \d+",
        r"the differences must be finite numbers",
        r"(run|qrels): .+",
        r".*: empty file, no (run lines|judgements)",
        r".*:\d+: .+",
    ]
]
ENGINE_TYPE_MESSAGES = [
    re.compile(p, re.DOTALL)
    for p in [
        r"measures and keys must be lists of the same length",
        r"a measure is a \(name, cutoff\) tuple with a str key",
        r"(run|qrels): .+",
        r".*: (chunks|.+ ids?) must be .+",
    ]
]
BINDING_MESSAGES = [
    r"takes \d+ positional arguments but \d+ were given",
    r"got an unexpected keyword argument '.*'",
    r"got multiple values for argument '\w+'",
    r"missing \d+ required positional arguments?: .+",
]


def check_exception(name, exc):
    kind = type(exc)
    message = str(exc)
    engine = name in ENGINE_PARAMETERS
    named = rf"argument '({'|'.join(PARAMETERS[name])})': .*"
    if kind is TypeError:
        binding = "|".join(BINDING_MESSAGES)
        assert re.fullmatch(rf"{named}|{name}\(\) ({binding})", message, re.DOTALL) or (
            engine and any(p.fullmatch(message) for p in ENGINE_TYPE_MESSAGES)
        ), message
    elif kind is ValueError:
        assert any(p.fullmatch(message) for p in VALUE_MESSAGES) or (
            engine
            and (
                re.fullmatch(named, message, re.DOTALL)
                or any(p.fullmatch(message) for p in ENGINE_VALUE_MESSAGES)
            )
        ), message
    elif kind is panic_type():
        assert any(p.fullmatch(message) for p in PANIC_MESSAGES), message
        assert _core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]) == 1.0
    elif kind in (FuzzError, FuzzTypeError):
        assert message in ("hook", "iter", "midway", "progress"), message
    elif kind not in (OverflowError, UnicodeEncodeError):
        raise AssertionError(f"undocumented exception {kind.__name__}: {message}") from exc


def is_binary32(x):
    return type(x) is float and (math.isnan(x) or struct.unpack("f", struct.pack("f", x))[0] == x)


def check_floats(values):
    assert type(values) is list and all(is_binary32(v) for v in values), values


def check_dict(result, keys):
    assert type(result) is dict and list(result) == keys, result
    for key in keys:
        assert is_binary32(result[key]), (key, result[key])


PARAMS = ["scale", "offset", "min", "max"]


def check_result(name, result):
    if name in (
        "py_compute_isotropy",
        "py_compute_coverage",
        "py_compute_distinctiveness",
        "py_detect_drift",
        "py_compute_quality_score",
    ):
        assert is_binary32(result), result
    elif name == "py_compute_retrieval_metrics":
        check_dict(result, ["precision", "recall", "f1_score", "mrr", "ndcg"])
    elif name == "py_compute_reranker_metrics":
        check_dict(result, ["mrr", "ndcg", "precision_at_k", "recall_at_k", "diversity_score"])
    elif name == "py_quantize_vector":
        assert list(result) == ["values"] + PARAMS
        assert all(type(v) is int and -128 <= v <= 127 for v in result["values"])
        check_dict({k: result[k] for k in PARAMS}, PARAMS)
    elif name == "py_quantize_batch":
        assert list(result) == ["values", "params"]
        assert len(result["values"]) == len(result["params"])
        for row, params in zip(result["values"], result["params"]):
            assert all(type(v) is int and -128 <= v <= 127 for v in row)
            check_dict(params, PARAMS)
    elif name == "py_dequantize_vector":
        check_floats(result)
    elif name == "py_dequantize_batch":
        assert type(result) is list
        for row in result:
            check_floats(row)
    elif name == "py_rank_and_diversify_results":
        check_ranked(result)
    elif name in ENGINE_PARAMETERS:
        check_engine_result(name, result)
    else:
        raise AssertionError(name)


def check_ranked(result):
    assert type(result) is list
    for rank, entry in enumerate(result, 1):
        assert list(entry) == [
            "document_id",
            "relevance_score",
            "rank",
            "diversity_score",
            "ranking_factors",
        ]
        assert type(entry["document_id"]) is str and entry["rank"] == rank
        assert is_binary32(entry["relevance_score"]) and is_binary32(entry["diversity_score"])
        assert all(type(k) is str and is_binary32(v) for k, v in entry["ranking_factors"].items())


def check_engine_result(name, result):
    if name == "kernel_path":
        assert result in ("avx512", "avx2", "scalar"), result
    elif name == "kernel_paths":
        assert type(result) is dict and result, result
        assert all(
            type(k) is str and v in ("avx512", "avx2", "scalar") for k, v in result.items()
        ), result
    elif name == "thread_count":
        assert type(result) is int and result >= 1, result
    elif name == "trec_measures":
        assert type(result) is tuple and result, result
        for measure, defaults, summary, params, groups, formats in result:
            assert type(measure) is str and type(defaults) is tuple and type(groups) is tuple
            assert formats and type(formats) is tuple, formats
            assert summary in ("mean", "sum", "geometric", "text"), summary
            assert params in ("none", "cutoffs", "levels", "values", "gains"), params
    elif name in (
        "isotropy",
        "coverage",
        "distinctiveness",
        "quality_score",
        "drift",
        "finish_isotropy",
        "distinctiveness_mean",
        "finish_distinctiveness",
        "finish_coverage",
        "finish_quality_score",
        "finish_drift",
    ):
        assert is_binary32(result), result
    elif name == "quality_report":
        assert type(result) is tuple and len(result) == 4, result
        assert all(is_binary32(v) for v in result), result
    elif name == "pair_sums_block":
        assert type(result) is tuple and len(result) == 2, result
        assert all(
            type(v) is bytes and len(v) == len(result[0]) and len(v) % 8 == 0 for v in result
        ), result
    elif name in ("pair_abs_block", "pair_sqdev_block", "column_sums_block", "column_sqdev_block"):
        assert type(result) is bytes and len(result) % 8 == 0, result
    elif name == "coverage_means":
        assert type(result) is list and all(type(v) is float for v in result), result
    elif name == "trec_judgements":
        assert type(result).__name__ == "PyCapsule", result
    elif name == "trec_evaluate":
        scores, missing, unjudged = result
        assert type(scores) is dict and type(missing) is list and type(unjudged) is list
        for per_query in scores.values():
            # relstring's values are str.
            assert all(type(k) is str and type(v) in (float, str) for k, v in per_query.items())
    elif name == "quantize_array":
        codes, scales, offsets, rows, width = result
        assert all(type(v) is bytearray for v in (codes, scales, offsets)), result
        assert len(codes) == rows * width and len(scales) == len(offsets) == 4 * rows, result
    elif name == "dequantize_array":
        values, rows, width = result
        assert type(values) is bytearray and len(values) == 4 * rows * width, result
    elif name == "rank_and_diversify_arrays":
        check_ranked(result)
    elif name == "shortest_rows":
        assert type(result) is list and all(type(line) is str for line in result), result
    elif name == "mmd_bandwidth":
        # The median heuristic's bandwidth is a binary64 value of its own.
        assert type(result) is float, result
    elif name == "mmd_block_rows":
        assert type(result) is int and result >= 1, result
    elif name == "mmd_block_sums":
        assert type(result) is bytes and len(result) % 8 == 0, result
    elif name == "mmd_finish":
        # Statistics and bandwidth are binary64: the kernel sums are long.
        statistics, bandwidth = result
        assert type(statistics) is list and statistics, result
        assert all(type(v) is float for v in statistics) and type(bandwidth) is float, result
    elif name == "ks_test":
        statistics, p_values = result
        assert type(statistics) is list and type(p_values) is list, result
        assert len(statistics) == len(p_values), result
        assert all(type(v) is float for v in statistics + p_values), result
    elif name == "sign_flip_test":
        assert type(result) is list and all(type(v) is int and v >= 0 for v in result), result
    elif name == "bootstrap_test":
        assert type(result) is list and all(type(v) is float for v in result), result
    elif name == "measure_clock":
        assert result is None or type(result) is float, result
    elif name == "time_pair_kernel":
        assert type(result) is float and result >= 0.0, result
    elif name == "search":
        ids, scores, rows, k = result
        assert type(ids) is bytearray and type(scores) is bytearray, result
        assert len(ids) == 8 * rows * k and len(scores) == 4 * rows * k, result
    elif name == "search_index":
        index, size, width, held = result
        assert type(index).__name__ == "PyCapsule", result
        assert all(type(v) is int and v >= 0 for v in (size, width, held)), result
    else:
        raise AssertionError(name)


def run(name, args, kwargs):
    fn = function(name)
    try:
        result = fn(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        check_exception(name, exc)
        return None
    assert sys.exc_info() == (None, None, None)
    check_result(name, result)
    # Parsed judgements compare by what they hold.
    if name == "search_index":
        return indexed(result)
    return judged(result) if name == "trec_judgements" else result


@st.composite
def calls(draw):
    name = draw(st.sampled_from(NAMES))
    params = PARAMETERS[name]
    hostile = draw(st.booleans())
    values = [draw(s) for s in ARGUMENTS[hostile][name]]
    # Lists that the function wants of equal length mostly are.
    parallel = {
        "py_dequantize_batch": 3,
        "py_compute_reranker_metrics": 2,
        "dequantize_array": 3,
        "rank_and_diversify_arrays": 2,
    }.get(name, 0)
    if not hostile and parallel and draw(st.integers(0, 3)):
        size = min(len(v) for v in values[:parallel])
        values[:parallel] = [type(v)(v[:size]) for v in values[:parallel]]
    if name == "trec_evaluate" and not hostile and draw(st.integers(0, 3)):
        values[3] = [f"key{i}" for i in range(len(values[2]))]
    # Hooks that change a container get one from the same call.
    reachable = [o for o in walk(values) if isinstance(o, (list, dict))]
    for obj in walk(values):
        if isinstance(obj, Hook) and obj.mutation and reachable:
            obj.target = draw(st.sampled_from(reachable))
    # How the arguments are passed.
    shape = draw(st.sampled_from(["positional"] * 6 + ["keywords", "mixed", "broken"]))
    if name in SLOW:
        shape = "broken"  # a call that binds takes a third of a second
    args, kwargs = list(values), {}
    if shape in ("keywords", "mixed"):
        split = 0 if shape == "keywords" else draw(st.integers(0, len(values)))
        args = values[:split]
        kwargs = dict(zip(params[split:], values[split:]))
    elif shape == "broken":
        change = draw(
            st.sampled_from(
                ["drop", "extra", "unknown", "twice"] if params else ["extra", "unknown"]
            )
        )
        if change == "drop":
            args = values[: draw(st.integers(0, len(values) - 1))]
        elif change == "extra":
            args = values + [draw(anything)]
        elif change == "unknown":
            kwargs = {draw(texts.filter(lambda t: t not in params) | st.just("\udc80")): 1}
        else:
            kwargs = {params[0]: values[0]}
    return name, args, kwargs


def check_call(call):
    name, args, kwargs = call
    deterministic = plain(args, kwargs) and name not in MEASUREMENTS
    first = run(name, args, kwargs)
    if deterministic:
        # The same plain arguments give the same outcome, bit for bit.
        assert repr(run(name, args, kwargs)) == repr(first)


def fuzz_test(examples):
    """The property, run for `examples` drawn calls."""
    return settings(
        database=None, deadline=None, max_examples=examples, suppress_health_check=list(HealthCheck)
    )(given(calls())(check_call))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--seconds", type=float, default=60.0, help="stop starting new chunks after this long"
    )
    parser.add_argument("--chunks", type=int, default=None, help="stop after this many chunks")
    parser.add_argument("--examples", type=int, default=500, help="examples per chunk")
    parser.add_argument("--seed", type=int, default=None, help="seed of the first chunk")
    parser.add_argument(
        "--stderr-log", default=None, help="send standard error (fault diagnostics) to this file"
    )
    options = parser.parse_args(argv)

    warnings.simplefilter("ignore")
    if options.stderr_log:
        # Native diagnostics go to the log; Python's own reports (and a
        # crash's traceback) still reach the real standard error.
        sys.stderr = os.fdopen(os.dup(2), "w", buffering=1)
        log = os.open(options.stderr_log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(log, 2)
        os.close(log)
    faulthandler.enable(file=sys.stderr)
    first_seed = options.seed if options.seed is not None else int.from_bytes(os.urandom(4), "big")
    test = fuzz_test(options.examples)
    started = time.monotonic()
    chunk = 0
    while (
        options.chunks is None or chunk < options.chunks
    ) and time.monotonic() - started < options.seconds:
        chunk_seed = first_seed + chunk
        print(f"chunk {chunk} seed {chunk_seed}", flush=True)
        seed(chunk_seed)(test)()
        chunk += 1
    print(
        f"{chunk} chunks of {options.examples} examples in "
        f"{time.monotonic() - started:.0f} s: no failure",
        flush=True,
    )


if __name__ == "__main__":
    main()
