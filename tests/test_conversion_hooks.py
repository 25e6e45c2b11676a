"""Hostile arguments: hooks that raise, lie or change what is being converted.

Every outcome here follows from the conversion rules: which protocol each
native type is read through, which errors are given the argument's name,
and which pass unchanged.  Where the interpreter itself phrases an error,
the expected text is taken from the same interpreter operation.
"""

import math
import operator
import sys

import pytest

from support.calls import HookError
from support.outcomes import outcome, panic_type
from support.sanitizer import unless_sanitized
from zovudaveviv import _core


def call(name, *args):
    fn = getattr(_core, name, None)
    if fn is None:
        pytest.skip(f"{name} is not built")
    return fn(*args)


def same_result(a, b):
    return repr(a) == repr(b)


class HookTypeError(TypeError):
    pass


def interpreter_error(operation, obj):
    try:
        operation(obj)
    except Exception as exc:  # noqa: BLE001
        return exc
    raise AssertionError("no error")


# ---------------------------------------------------------------------------
# Where each kind of value is read.  A site places one value into an
# otherwise valid call and names the parameter that holds it.

FLOAT_SITES = [
    ("py_compute_isotropy", lambda x: ([[1.0, x], [0.5, 0.25]],), "embeddings"),
    ("py_detect_drift", lambda x: ([[1.0]], [[x]]), "current_embeddings"),
    ("py_quantize_vector", lambda x: ([0.0, x],), "values"),
    ("py_quantize_batch", lambda x: ([[0.0], [x]],), "vectors"),
    ("py_dequantize_vector", lambda x: ([1, 2], x, 0.0), "scale"),
    ("py_dequantize_vector", lambda x: ([1, 2], 1.0, x), "offset"),
    ("py_dequantize_batch", lambda x: ([[1]], [x], [0.0]), "scales"),
    ("py_rank_and_diversify_results", lambda x: ([("a", {"bm25": x}, [1.0])], 1), "results"),
    ("py_rank_and_diversify_results", lambda x: ([("a", {}, [x])], 1), "results"),
    ("py_compute_reranker_metrics", lambda x: (["a"], [x], ["a"], 1), "diversity_scores"),
]

INDEX_SITES = [
    ("py_compute_retrieval_metrics", lambda x: ([x, 2], [2], 2), "retrieved"),
    ("py_compute_retrieval_metrics", lambda x: ([1, 2], [x], 2), "relevant"),
    ("py_compute_retrieval_metrics", lambda x: ([1, 2], [2], x), "top_k"),
    ("py_rank_and_diversify_results", lambda x: ([("a", {"bm25": 1.0}, [])], x), "top_k"),
    ("py_compute_reranker_metrics", lambda x: (["a"], [1.0], ["a"], x), "k"),
]

INT8_SITES = [
    ("py_dequantize_vector", lambda x: ([1, x], 1.0, 0.0), "values"),
    ("py_dequantize_batch", lambda x: ([[1], [x]], [1.0, 1.0], [0.0, 0.0]), "values"),
]

STR_SITES = [
    ("py_rank_and_diversify_results", lambda x: ([(x, {"bm25": 1.0}, [])], 1), "results"),
    (
        "py_compute_reranker_metrics",
        lambda x: ([x, "b"], [1.0, 0.5], ["b"], 2),
        "ranked_document_ids",
    ),
    ("py_compute_reranker_metrics", lambda x: (["a"], [1.0], [x], 1), "relevant_docs"),
]

# A sequence site takes a function that wraps the items it places.
SEQUENCE_SITES = [
    ("py_compute_isotropy", lambda w: (w([[1.0, 0.0], [0.5, 1.0]]),), "embeddings"),
    ("py_compute_coverage", lambda w: ([[1.0, 0.0], w([0.5, 1.0])],), "embeddings"),
    ("py_quantize_vector", lambda w: (w([0.0, 2.0, 1.0]),), "values"),
    ("py_compute_retrieval_metrics", lambda w: (w([5, 7]), [7], 2), "retrieved"),
    ("py_dequantize_vector", lambda w: (w([1, -3]), 0.5, 1.0), "values"),
    ("py_dequantize_batch", lambda w: ([[1], w([2, 3])], [1.0, 2.0], [0.0, 1.0]), "values"),
    ("py_dequantize_batch", lambda w: ([[1], [2]], w([1.0, 2.0]), [0.0, 1.0]), "scales"),
    (
        "py_rank_and_diversify_results",
        lambda w: (w([("a", {"bm25": 1.0}, [1.0]), ("b", {"bm25": 2.0}, [0.0])]), 2),
        "results",
    ),
    (
        "py_rank_and_diversify_results",
        lambda w: ([("a", {"bm25": 1.0}, w([1.0, 0.0])), ("b", {"bm25": 2.0}, [1.0, 1.0])], 2),
        "results",
    ),
    (
        "py_compute_reranker_metrics",
        lambda w: (w(["a", "b"]), [1.0, 0.5], w(["b"]), 2),
        "ranked_document_ids",
    ),
]


def site_ids(sites):
    return [f"{name}-{param}" for name, _, param in sites]


# ---------------------------------------------------------------------------
# Numbers whose hooks fail


class FloatHook:
    def __init__(self, action):
        self.action = action

    def __float__(self):
        return self.action()


class IndexHook:
    def __init__(self, action):
        self.action = action

    def __index__(self):
        return self.action()


def raiser(exc):
    def action():
        raise exc

    return action


def returns(value):
    return lambda: value


NUMBER_SITES = [(s, FloatHook, float) for s in FLOAT_SITES] + [
    (s, IndexHook, operator.index) for s in INDEX_SITES + INT8_SITES
]


@pytest.mark.parametrize(
    "site, hook, _", NUMBER_SITES, ids=site_ids([s for s, _, _ in NUMBER_SITES])
)
@pytest.mark.parametrize(
    "error",
    [
        HookError("own"),
        HookTypeError("subclass"),
        OverflowError("own overflow"),
        KeyboardInterrupt(),
    ],
    ids=["exception", "type-error-subclass", "overflow", "base-exception"],
)
def test_hook_error_passes_unchanged(site, hook, _, error):
    name, build, param = site
    with pytest.raises(BaseException) as info:
        call(name, *build(hook(raiser(error))))
    assert info.value is error
    assert str(info.value) == str(error)


@pytest.mark.parametrize(
    "site, hook, _", NUMBER_SITES, ids=site_ids([s for s, _, _ in NUMBER_SITES])
)
def test_hook_type_error_is_prefixed(site, hook, _):
    name, build, param = site
    cause = KeyError("why")
    error = TypeError("plain")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        call(name, *build(hook(raiser(error))))
    assert type(info.value) is TypeError and info.value is not error
    assert str(info.value) == f"argument '{param}': plain"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize(
    "site, hook, operation", NUMBER_SITES, ids=site_ids([s for s, _, _ in NUMBER_SITES])
)
def test_hook_returning_wrong_type(site, hook, operation):
    name, build, param = site
    bad = hook(returns("text"))
    expected = interpreter_error(operation, bad)
    with pytest.raises(TypeError) as info:
        call(name, *build(bad))
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{param}': {expected}"


@pytest.mark.parametrize(
    "site, hook, _", NUMBER_SITES, ids=site_ids([s for s, _, _ in NUMBER_SITES])
)
def test_hook_value_is_used(site, hook, _):
    name, build, param = site
    value = 2.0 if hook is FloatHook else 2
    assert same_result(call(name, *build(hook(returns(value)))), call(name, *build(value)))


@pytest.mark.parametrize("site", INDEX_SITES, ids=site_ids(INDEX_SITES))
@pytest.mark.parametrize("value", [-1, 2**64])
def test_index_out_of_unsigned_range(site, value):
    name, build, param = site
    expected = interpreter_error(lambda v: _core.py_compute_retrieval_metrics([], [], v), value)
    with pytest.raises(OverflowError) as info:
        call(name, *build(IndexHook(returns(value))))
    assert type(info.value) is OverflowError and str(info.value) == str(expected)
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("site", INT8_SITES, ids=site_ids(INT8_SITES))
@pytest.mark.parametrize(
    "value, message",
    [
        (128, "out of range integral type conversion attempted"),
        (-129, "out of range integral type conversion attempted"),
        (2**64, "Python int too large to convert to C long"),
    ],
)
def test_index_out_of_int8_range(site, value, message):
    name, build, param = site
    with pytest.raises(OverflowError) as info:
        call(name, *build(IndexHook(returns(value))))
    assert type(info.value) is OverflowError and str(info.value) == message


def test_resumed_panic_from_every_kind_of_hook(capfd):
    panic = panic_type()
    hooks = [
        ("py_compute_isotropy", lambda p: ([[FloatHook(raiser(p))]],)),
        ("py_dequantize_vector", lambda p: ([IndexHook(raiser(p))], 1.0, 0.0)),
        ("py_compute_retrieval_metrics", lambda p: ([], [], IndexHook(raiser(p)))),
        ("py_quantize_vector", lambda p: (Sequence([1.0], iter_action=raiser(p)),)),
        ("py_quantize_vector", lambda p: (Sequence([1.0], length=raiser(p)),)),
        ("py_quantize_vector", lambda p: (named(raiser(p))(),)),
    ]
    for name, build in hooks:
        original = panic("from a hook")
        with pytest.raises(panic) as info:
            call(name, *build(original))
        assert info.value is not original and str(info.value) == "from a hook"
        assert "Python stack trace below:" in capfd.readouterr().err
    assert _core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]) == 1.0


def test_float_subclass_from_float_hook_is_accepted():
    class F(float):
        pass

    with pytest.warns(DeprecationWarning):
        got = _core.py_quantize_vector([0.0, FloatHook(returns(F(2.0)))])
    assert got == _core.py_quantize_vector([0.0, 2.0])


# ---------------------------------------------------------------------------
# Sequences whose protocol misbehaves


class Sequence:
    """Items served through __iter__ and __getitem__, with a chosen __len__."""

    def __init__(self, items, length=None, iter_action=None):
        self.items, self.length, self.iter_action = list(items), length, iter_action

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        if callable(self.length):
            return self.length()
        return len(self.items) if self.length is None else self.length

    def __iter__(self):
        if self.iter_action is not None:
            return self.iter_action()
        return iter(self.items)


class OldSequence:
    """Iterable only through __getitem__ raising IndexError at the end."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


def failing_after(items, error):
    def gen():
        yield from items[:1]
        raise error

    return gen


LENGTHS = [
    raiser(HookError("len")),
    raiser(HookTypeError("len")),
    returns("3"),
    returns(-1),
    returns(2**100),
    returns(0),
    returns(sys.maxsize),
    returns(1),
]


@pytest.mark.parametrize("site", SEQUENCE_SITES, ids=site_ids(SEQUENCE_SITES))
def test_length_is_only_a_hint(site):
    name, build, param = site
    expected = call(name, *build(list))
    for length in LENGTHS:
        assert same_result(call(name, *build(lambda items: Sequence(items, length))), expected)
        assert sys.exc_info() == (None, None, None)
    assert same_result(call(name, *build(OldSequence)), expected)
    assert same_result(call(name, *build(tuple)), expected)


@pytest.mark.parametrize("site", SEQUENCE_SITES, ids=site_ids(SEQUENCE_SITES))
def test_iteration_failures(site):
    name, build, param = site
    own = HookError("iter")
    sub = HookTypeError("iter")
    for action, expected in [(raiser(own), own), (raiser(sub), sub)]:
        with pytest.raises(BaseException) as info:
            call(name, *build(lambda items: Sequence(items, iter_action=action)))
        assert info.value is expected
    with pytest.raises(BaseException) as info:
        call(name, *build(lambda items: Sequence(items, iter_action=failing_after(items, own))))
    assert info.value is own
    with pytest.raises(TypeError) as info:
        call(name, *build(lambda items: Sequence(items, iter_action=returns(5))))
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{param}': iter() returned non-iterator of type 'int'"
    with pytest.raises(TypeError) as info:
        call(name, *build(lambda items: Sequence(items, iter_action=raiser(TypeError("no")))))
    assert str(info.value) == f"argument '{param}': no"


@pytest.mark.parametrize("site", SEQUENCE_SITES, ids=site_ids(SEQUENCE_SITES))
@pytest.mark.parametrize(
    "refused, type_name",
    [
        ({1: 2}, "dict"),
        ({1}, "set"),
        (iter([]), "list_iterator"),
        (None, "NoneType"),
        (3.5, "float"),
        ((x for x in []), "generator"),
    ],
)
def test_refused_sequences(site, refused, type_name):
    name, build, param = site
    with pytest.raises(TypeError) as info:
        call(name, *build(lambda items: refused))
    assert type(info.value) is TypeError
    assert str(info.value) == (
        f"argument '{param}': '{type_name}' object cannot be converted to 'Sequence'"
    )


@pytest.mark.parametrize("site", SEQUENCE_SITES, ids=site_ids(SEQUENCE_SITES))
def test_bytes_are_a_sequence_of_ints(site):
    name, build, param = site
    assert outcome(call, name, *build(lambda items: b"\x01\x07")) == outcome(
        call, name, *build(lambda items: [1, 7])
    )
    assert outcome(call, name, *build(lambda items: bytearray(b"\x05"))) == outcome(
        call, name, *build(lambda items: [5])
    )


@pytest.mark.parametrize("site", SEQUENCE_SITES, ids=site_ids(SEQUENCE_SITES))
def test_str_is_not_a_sequence(site):
    name, build, param = site

    class S(str):
        pass

    for text in ("ab", S("ab"), ""):
        with pytest.raises(TypeError) as info:
            call(name, *build(lambda items: text))
        assert str(info.value) == f"argument '{param}': Can't extract `str` to `Vec`"


# ---------------------------------------------------------------------------
# Type names read through a metaclass


def named(action):
    class Meta(type):
        def __getattribute__(cls, attr):
            if attr == "__qualname__":
                return action()
            return super().__getattribute__(attr)

    class Odd(metaclass=Meta):
        pass

    return Odd


class StrSub(str):
    pass


QUALNAMES = [
    (raiser(HookError("name")), "<failed to extract type name>"),
    (raiser(HookTypeError("name")), "<failed to extract type name>"),
    (returns(5), "<failed to extract type name>"),
    (returns(None), "<failed to extract type name>"),
    (returns("bad\udc80name"), "<failed to extract type name>"),
    (returns(StrSub("Sub.Name")), "Sub.Name"),
    (returns("with\x00nul"), "with\x00nul"),
    (returns("ünïcode"), "ünïcode"),
]

TYPE_NAME_SITES = [
    ("py_compute_isotropy", lambda x: (x,), "embeddings", "Sequence"),
    ("py_compute_isotropy", lambda x: ([x],), "embeddings", "Sequence"),
    ("py_rank_and_diversify_results", lambda x: ([x], 1), "results", "PyTuple"),
    ("py_rank_and_diversify_results", lambda x: ([("a", x, [])], 1), "results", "PyDict"),
    ("py_rank_and_diversify_results", lambda x: ([(x, {}, [])], 1), "results", "PyString"),
    (
        "py_compute_reranker_metrics",
        lambda x: ([x], [1.0], [], 1),
        "ranked_document_ids",
        "PyString",
    ),
]


@pytest.mark.parametrize(
    "name, build, param, target", TYPE_NAME_SITES, ids=[f"{s[0]}-{s[3]}" for s in TYPE_NAME_SITES]
)
@pytest.mark.parametrize("action, shown", QUALNAMES)
def test_type_name_from_metaclass(name, build, param, target, action, shown):
    with pytest.raises(TypeError) as info:
        call(name, *build(named(action)()))
    assert type(info.value) is TypeError
    assert (
        str(info.value) == f"argument '{param}': '{shown}' object cannot be converted to '{target}'"
    )
    assert sys.exc_info() == (None, None, None)


# ---------------------------------------------------------------------------
# Strings


@pytest.mark.parametrize("site", STR_SITES, ids=site_ids(STR_SITES))
def test_str_items(site):
    name, build, param = site

    class Loud(str):
        def __str__(self):
            return "other"

        def encode(self, *args):
            return b"other"

    assert same_result(call(name, *build(Loud("a"))), call(name, *build("a")))
    with pytest.raises(UnicodeEncodeError):
        call(name, *build("a\udc80"))
    with pytest.raises(TypeError) as info:
        call(name, *build(5))
    assert str(info.value) == f"argument '{param}': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as info:
        call(name, *build(b"a"))
    assert (
        str(info.value) == f"argument '{param}': 'bytes' object cannot be converted to 'PyString'"
    )


# ---------------------------------------------------------------------------
# Subclasses of the built-in types: stored values, not overridden methods,
# wherever the rule reads the object directly.


class LoudInt(int):
    def __index__(self):
        return 99

    def __int__(self):
        return 99

    def __float__(self):
        return 7.0


class LoudFloat(float):
    def __float__(self):
        return 99.0

    def __index__(self):
        return 3


def test_int_subclass():
    # Integers are read as stored; floats through __float__ (nb_float).
    assert _core.py_compute_retrieval_metrics(
        [LoudInt(1)], [1], LoudInt(1)
    ) == _core.py_compute_retrieval_metrics([1], [1], 1)
    if hasattr(_core, "py_dequantize_vector"):
        assert _core.py_dequantize_vector([LoudInt(5)], 1.0, 0.0) == [5.0]
        assert _core.py_dequantize_vector([1], LoudInt(2), 0.0) == [7.0]
    assert _core.py_compute_retrieval_metrics(
        [True], [1], True
    ) == _core.py_compute_retrieval_metrics([1], [1], 1)


def test_float_subclass():
    # A float subclass is read as stored; as an integer, through __index__.
    if hasattr(_core, "py_dequantize_vector"):
        assert _core.py_dequantize_vector([1], LoudFloat(2.0), 0.0) == [2.0]
        assert _core.py_dequantize_vector([LoudFloat(1.5)], 1.0, 0.0) == [3.0]
    assert _core.py_compute_retrieval_metrics(
        [LoudFloat(0.5)], [3], 1
    ) == _core.py_compute_retrieval_metrics([3], [3], 1)


def test_list_and_tuple_subclasses_iterate():
    class L(list):
        def __iter__(self):
            return iter([5, 6])

        def __getitem__(self, i):
            raise AssertionError("not by index")

        def __len__(self):
            return 1

    class T(tuple):
        def __iter__(self):
            return iter([7])

    if hasattr(_core, "py_dequantize_vector"):
        assert _core.py_dequantize_vector(L([1, 2]), 1.0, 0.0) == [5.0, 6.0]
        assert _core.py_dequantize_vector(T((1, 2)), 1.0, 0.0) == [7.0]
    # As a batch, the rows it yields are ints, which are refused.
    with pytest.raises(TypeError, match="^argument 'embeddings': 'int' object cannot be converted"):
        _core.py_compute_isotropy(L([[1.0], [2.0]]))


def test_candidate_tuple_subclass_is_read_by_position():
    if not hasattr(_core, "py_rank_and_diversify_results"):
        pytest.skip("ranking is not built")

    class Candidate(tuple):
        def __getitem__(self, i):
            return "wrong"

        def __iter__(self):
            return iter(["wrong", {}, []])

        def __len__(self):
            return 3

    class Scores(dict):
        def items(self):
            return [("bm25", 9.0)]

        def __iter__(self):
            return iter(["recency"])

        def __getitem__(self, key):
            return 9.0

        def keys(self):
            return ["recency"]

    plain = _core.py_rank_and_diversify_results([("a", {"bm25": 1.0}, [1.0])], 1)
    odd = _core.py_rank_and_diversify_results(
        [Candidate((StrSub("a"), Scores({"bm25": 1.0}), [1.0]))], 1
    )
    assert odd == plain
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 4$"):
        _core.py_rank_and_diversify_results([Candidate(("a", {}, [], 1))], 1)


# ---------------------------------------------------------------------------
# Containers changed by the conversion of their own items


class Mutating:
    """An integer whose __index__ runs an action on some container first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value


def mutated(kind):
    items = [1, None, 3, 4, 5]

    actions = {
        "shrink": lambda: items.__delitem__(slice(-2, None)),
        "grow": lambda: items.append(9),
        "clear": items.clear,
        "replace": lambda: items.__setitem__(2, 7),
        "insert-before": lambda: items.insert(0, 8),
    }
    items[1] = Mutating(2, actions[kind])
    return items


MUTATIONS = [
    ("shrink", [1.0, 2.0, 3.0]),
    ("grow", [1.0, 2.0, 3.0, 4.0, 5.0, 9.0]),
    ("clear", [1.0, 2.0]),
    ("replace", [1.0, 2.0, 7.0, 4.0, 5.0]),
    ("insert-before", [1.0, 2.0, 2.0, 3.0, 4.0, 5.0]),
]


@pytest.mark.parametrize("kind, expected", MUTATIONS)
@pytest.mark.parametrize("wrap", [list, type("Sub", (list,), {})], ids=["list", "subclass"])
def test_list_changed_during_conversion(kind, expected, wrap):
    # Items are visited as list iteration visits them: by position, up to
    # the current length.
    if not hasattr(_core, "py_dequantize_vector"):
        pytest.skip("quantization is not built")
    items = mutated(kind)
    if wrap is not list:
        items = wrap(items)
        # The hook changes the list it was built from; point it at this one.
        items[1].action = {
            "shrink": lambda: items.__delitem__(slice(-2, None)),
            "grow": lambda: items.append(9),
            "clear": items.clear,
            "replace": lambda: items.__setitem__(2, 7),
            "insert-before": lambda: items.insert(0, 8),
        }[kind]
    # Under "insert-before" the hook's item moves up by one and is visited
    # again; it acts only once.
    assert _core.py_dequantize_vector(items, 1.0, 0.0) == expected


class MutatingFloat:
    """A number whose __float__ runs an action once, as Mutating's __index__."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __float__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("shrink", [1.5, 2.5, 3.0]),
        ("grow", [1.5, 2.5, 3.0, 4.5, 5.5, 9.5]),
        ("replace", [1.5, 2.5, 3.0, 7.5, 5.5]),
        ("clear", [1.5, 2.5, 3.0]),
    ],
)
def test_float_list_changed_after_its_exact_floats(kind, expected):
    # The exact floats before the hook are read in one pass; from the hook
    # on, items are visited by position up to the current length.
    if not hasattr(_core, "py_quantize_vector"):
        pytest.skip("quantization is not built")
    items = [1.5, 2.5, None, 4.5, 5.5]
    items[2] = MutatingFloat(
        3.0,
        {
            "shrink": lambda: items.__delitem__(slice(-2, None)),
            "grow": lambda: items.append(9.5),
            "replace": lambda: items.__setitem__(3, 7.5),
            "clear": items.clear,
        }[kind],
    )
    assert _core.py_quantize_vector(items) == _core.py_quantize_vector(expected)


def test_rows_released_by_their_own_conversion():
    # The item empties the outer list, which held the only reference to the
    # row being converted: the rest of that row is still read, safely.
    if not hasattr(_core, "py_dequantize_batch"):
        pytest.skip("quantization is not built")
    outer = []
    outer.append([1, Mutating(2, outer.clear), 3])
    assert _core.py_dequantize_batch(outer, [1.0], [0.0]) == [[1.0, 2.0, 3.0]]
    outer = []
    outer.append([1, Mutating(2, outer.clear)])
    outer.append([4])
    with pytest.raises(ValueError, match="must have the same length"):
        _core.py_dequantize_batch(outer, [1.0, 1.0], [0.0, 0.0])

    class Drops:
        def __float__(self):
            row = rows[0]
            rows.clear()  # now only the conversion holds the row
            row.clear()
            return 0.5

    rows = [[1.0, Drops(), 2.0], [3.0]]
    assert _core.py_quantize_batch(rows) == _core.py_quantize_batch([[1.0, 0.5]])


class DictHook:
    def __init__(self, action, value=0.5):
        self.action, self.value = action, value

    def __float__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value


def scores_with(kind):
    scores = {"bm25": None, "semantic": 2.0}
    actions = {
        "add": lambda: scores.__setitem__("new", 1.0),
        "remove": lambda: scores.__delitem__("semantic"),
        "clear": scores.clear,
        "swap-key": lambda: (scores.__delitem__("bm25"), scores.__setitem__("other", 1.0)),
        "set-value": lambda: scores.__setitem__("semantic", 3.0),
    }
    scores["bm25"] = DictHook(actions[kind])
    return scores


@pytest.mark.parametrize(
    "kind, message",
    [
        ("add", "dictionary changed size during iteration"),
        ("remove", "dictionary changed size during iteration"),
        ("clear", "dictionary changed size during iteration"),
        ("swap-key", "dictionary keys changed during iteration"),
    ],
)
def test_dict_changed_during_conversion_faults(kind, message, capfd):
    if not hasattr(_core, "py_rank_and_diversify_results"):
        pytest.skip("ranking is not built")
    panic = panic_type()
    with pytest.raises(panic) as info:
        _core.py_rank_and_diversify_results([("a", scores_with(kind), [])], 1)
    assert str(info.value) == message
    assert message in capfd.readouterr().err
    assert _core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]) == 1.0


def test_dict_value_replaced_during_conversion():
    if not hasattr(_core, "py_rank_and_diversify_results"):
        pytest.skip("ranking is not built")
    got = _core.py_rank_and_diversify_results([("a", scores_with("set-value"), [])], 1)
    assert got[0]["ranking_factors"] == {"bm25": 0.5, "semantic": 3.0}


# ---------------------------------------------------------------------------
# Depth and size


def nested(depth):
    value = [1.0]
    for _ in range(depth):
        value = [value]
    return value


def test_deep_nesting_is_refused_without_recursion():
    deep = nested(100_000)
    with pytest.raises(TypeError) as info:
        _core.py_compute_isotropy(deep)
    assert str(info.value) == "argument 'embeddings': must be real number, not list"
    with pytest.raises(
        TypeError, match="^argument 'retrieved': 'list' object cannot be interpreted"
    ):
        _core.py_compute_retrieval_metrics(deep, [], 1)
    loop = []
    loop.append(loop)
    with pytest.raises(TypeError, match="^argument 'embeddings': must be real number, not list$"):
        _core.py_compute_coverage(loop)
    if hasattr(_core, "py_rank_and_diversify_results"):
        with pytest.raises(TypeError, match="^argument 'results': must be real number, not list$"):
            _core.py_rank_and_diversify_results([("a", {}, deep)], 1)


def test_huge_sequences():
    n = 1 << 20
    assert _core.py_compute_coverage(((0.0,),) * n + ((2.0,),)) == _core.py_compute_coverage(
        [[0.0]] * n + [[2.0]]
    )
    if hasattr(_core, "py_quantize_vector"):
        got = _core.py_quantize_vector(range(n))
        assert len(got["values"]) == n and got["max"] == float(n - 1)
        assert got == _core.py_quantize_vector(list(range(n)))
        batch = _core.py_quantize_batch([[1.0]] * n)
        assert len(batch["values"]) == n == len(batch["params"])


def test_claimed_length_far_beyond_the_items():
    class Claims(list):
        def __len__(self):
            return sys.maxsize

    rows = Claims([Claims([0.0] * 300), Claims([2.0] * 300)])
    assert _core.py_compute_coverage(rows) == _core.py_compute_coverage([[0.0] * 300, [2.0] * 300])
    assert math.isfinite(_core.py_compute_isotropy(rows))


# ---------------------------------------------------------------------------
# Buffers

np = pytest.importorskip("numpy")


@unless_sanitized("the sanitizer ends the process on an impossible allocation")
@pytest.mark.parametrize(
    "name, dtype, rows",
    [
        ("py_compute_isotropy", "float64", 2**59),
        ("py_quantize_batch", "float32", 2**60),
        ("py_quantize_batch", "float64", 2**59),
    ],
)
def test_batch_of_more_rows_than_memory_can_hold(name, dtype, rows):
    # Converted (not borrowed), that many empty rows need more row
    # boundaries than any allocation holds: exhausted memory, reported as
    # such, not as a fault.
    with pytest.raises(MemoryError):
        call(name, np.empty((rows, 0), dtype=dtype))
    assert _core.py_compute_isotropy(np.eye(2, dtype=np.float32)) == 1.0


def test_released_memoryview_error_passes_unchanged():
    view = memoryview(array_of("f", [1.0, 2.0]))
    view.release()
    # Every operation on a released view raises this same ValueError.
    expected = interpreter_error(len, view)
    with pytest.raises(ValueError) as info:
        _core.py_quantize_vector(view)
    assert type(info.value) is ValueError and str(info.value) == str(expected)


def test_zero_dimensional_array_is_refused_by_iteration():
    scalar = np.array(1.5, dtype=np.float32)
    expected = interpreter_error(iter, scalar)
    with pytest.raises(TypeError) as info:
        _core.py_quantize_vector(scalar)
    assert str(info.value) == f"argument 'values': {expected}"


def test_object_array_items_run_their_hooks():
    error = HookError("in an array")
    items = np.array([1.0, FloatHook(raiser(error))], dtype=object)
    with pytest.raises(HookError) as info:
        _core.py_quantize_vector(items)
    assert info.value is error


def array_of(code, values):
    import array

    return array.array(code, values)


def test_buffers_are_released():
    # An exporter with a buffer still held refuses to resize.
    floats = array_of("f", [1.0, 2.0, 3.0])
    ints = array_of("q", [1, 2, 300])
    raw = bytearray(b"\x01\x02")
    _core.py_quantize_vector(floats)
    _core.py_compute_retrieval_metrics(ints, raw, 2)
    with pytest.raises(OverflowError):
        _core.py_dequantize_vector(ints, 1.0, 0.0)  # 300 declines the buffer read
    with pytest.raises(OverflowError):
        _core.py_compute_retrieval_metrics(array_of("q", [-1]), [], 1)
    floats.append(4.0)
    ints.append(4)
    raw.append(3)
    grid = np.ones((3, 2), dtype=np.float32)
    _core.py_compute_coverage(grid)
    grid.resize((4, 2), refcheck=False)
