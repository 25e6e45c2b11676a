"""The module frame: registry, binder, conversions, errors and faults."""

import math
import re
import sys

import pytest

from support import outcomes
from support.calls import CORE_PARAMETERS
from support.processes import run_python
from support.sanitizer import unless_sanitized


def test_module_surface(core):
    assert core.__doc__ == "ZoVudaveviv Python module"
    names = list(CORE_PARAMETERS)
    # Functions register in table order; __all__ lists exactly those present.
    assert core.__all__ == [n for n in names if hasattr(core, n)]
    assert core.__all__[:2] == ["py_compute_isotropy", "py_compute_coverage"]
    own = {k for k in vars(core) if not k.startswith("__")}
    assert own == set(core.__all__)
    for name in core.__all__:
        fn = getattr(core, name)
        assert fn.__text_signature__ == "(" + ", ".join(CORE_PARAMETERS[name]) + ")"
        assert fn.__module__ == core.__name__ == "zovudaveviv._core"
        assert fn.__self__ is core
        assert fn.__name__ == name


def test_docstrings(core):
    assert (
        core.py_compute_isotropy.__doc__
        == "Compute isotropy of embeddings (vector space utilization)"
    )
    assert (
        core.py_compute_coverage.__doc__
        == "Compute coverage of embeddings (diversity of semantic space)"
    )


@pytest.mark.parametrize(
    "module, function", [("_core", "py_compute_isotropy"), ("_engine", "kernel_path")]
)
def test_reimport_gives_same_module(module, function):
    proc = run_python(
        f"""
        import sys
        import zovudaveviv.{module} as first
        fn = first.{function}
        del sys.modules["zovudaveviv.{module}"]
        import importlib
        second = importlib.import_module("zovudaveviv.{module}")
        assert second is first and second.{function} is fn
        print("ok")
        """
    )
    assert proc.stdout.strip() == "ok", proc.stderr


SUBINTERPRETER_SCRIPT = """
import _testcapi
import zovudaveviv._core as core
inner = "try:\\n    import zovudaveviv._core\\nexcept ImportError as exc:\\n    print('ImportError:', exc)\\nelse:\\n    print('imported')\\n"
_testcapi.run_in_subinterp(inner)
_testcapi.run_in_subinterp(inner)
print(core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]))
"""


def test_subinterpreter_import_fails():
    # Every other interpreter is refused, not only the first one to try.
    proc = run_python(SUBINTERPRETER_SCRIPT)
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stderr
    for line in lines[:2]:
        assert line.startswith("ImportError:") and "subinterpreters" in line
    assert lines[2] == "1.0"


# --- binding -----------------------------------------------------------------

BIND_CASES = [
    (
        "py_compute_isotropy",
        (),
        {},
        "py_compute_isotropy() missing 1 required positional argument: 'embeddings'",
    ),
    (
        "py_compute_isotropy",
        ([[1.0]], [[2.0]]),
        {},
        "py_compute_isotropy() takes 1 positional arguments but 2 were given",
    ),
    (
        "py_compute_isotropy",
        ([[1.0]],),
        {"embeddings": [[2.0]]},
        "py_compute_isotropy() got multiple values for argument 'embeddings'",
    ),
    (
        "py_compute_isotropy",
        (),
        {"x": [[1.0]]},
        "py_compute_isotropy() got an unexpected keyword argument 'x'",
    ),
    (
        "py_compute_isotropy",
        (),
        {"x": 1, "embeddings": [[1.0]]},
        "py_compute_isotropy() got an unexpected keyword argument 'x'",
    ),
    (
        "py_compute_coverage",
        (),
        {"Embeddings": []},
        "py_compute_coverage() got an unexpected keyword argument 'Embeddings'",
    ),
    (
        "py_detect_drift",
        (),
        {},
        "py_detect_drift() missing 2 required positional arguments: "
        "'baseline_embeddings' and 'current_embeddings'",
    ),
    (
        "py_detect_drift",
        ([],),
        {},
        "py_detect_drift() missing 1 required positional argument: 'current_embeddings'",
    ),
    (
        "py_dequantize_batch",
        (),
        {},
        "py_dequantize_batch() missing 3 required positional arguments: "
        "'values', 'scales', and 'offsets'",
    ),
    (
        "py_dequantize_batch",
        (),
        {"scales": []},
        "py_dequantize_batch() missing 2 required positional arguments: 'values' and 'offsets'",
    ),
    (
        "py_compute_reranker_metrics",
        (),
        {},
        "py_compute_reranker_metrics() missing 4 required positional arguments: "
        "'ranked_document_ids', 'diversity_scores', 'relevant_docs', and 'k'",
    ),
    (
        "py_rank_and_diversify_results",
        (1, 2, 3),
        {},
        "py_rank_and_diversify_results() takes 2 positional arguments but 3 were given",
    ),
]


@pytest.mark.parametrize("name, args, kwargs, message", BIND_CASES)
def test_binding_errors(core, name, args, kwargs, message):
    fn = getattr(core, name, None)
    if fn is None:
        pytest.skip(f"{name} is not built")
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_lone_surrogate_keyword_is_unexpected(core):
    with pytest.raises(TypeError, match="got an unexpected keyword argument"):
        core.py_compute_isotropy(**{"\udc80": [[1.0]]})
    assert sys.exc_info() == (None, None, None)


# --- conversion --------------------------------------------------------------


@pytest.mark.parametrize(
    "value, message",
    [
        ("abc", "Can't extract `str` to `Vec`"),
        (["ab"], "Can't extract `str` to `Vec`"),
        (5, "'int' object cannot be converted to 'Sequence'"),
        ([5], "'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, "'dict' object cannot be converted to 'Sequence'"),
        ({(1.0,)}, "'set' object cannot be converted to 'Sequence'"),
        ((r for r in [[1.0]]), "'generator' object cannot be converted to 'Sequence'"),
        ([[1.0, None]], "must be real number, not NoneType"),
        ([[1.0, "x"]], "must be real number, not str"),
    ],
)
def test_conversion_type_errors(core, value, message):
    with pytest.raises(TypeError) as info:
        core.py_compute_isotropy(value)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'embeddings': " + message
    assert info.value.__cause__ is None


def test_sequences_and_numbers_accepted(core):
    class Half:
        def __float__(self):
            return 0.5

    class Idx:
        def __index__(self):
            return 2

    base = core.py_compute_coverage([[0.0, 1.0], [2.0, 0.5], [1.0, 2.0]])
    assert core.py_compute_coverage(((0, True), [2, Half()], range(1, 3))) == base
    assert core.py_compute_coverage([[False, 1], (Idx(), 0.5), [1.0, Idx()]]) == base
    assert core.py_compute_coverage(embeddings=[[0.0, 1.0], [2.0, 0.5], [1.0, 2.0]]) == base


def test_float_narrowing(core):
    # Coverage of [[0], [2x]] is x*x / (x*x + 1); with x a huge value the
    # variance overflows and the NaN rule gives 1.0.
    assert core.py_compute_coverage([[0.0], [1e39]]) == 1.0
    assert math.isnan(core.py_compute_coverage([[0.0], [math.nan]])) is False
    # 0.1 narrows to binary32 before use: isotropy of [[0.1, 0], [0.1, 0.1]]
    # reproduces binary32 arithmetic exactly.
    from support.ref_metrics import isotropy

    assert core.py_compute_isotropy([[0.1, 0.0], [0.1, 0.1]]) == isotropy([[0.1, 0.0], [0.1, 0.1]])


def test_len_that_raises_is_ignored(core):
    class Rows(list):
        def __len__(self):
            raise RuntimeError("no length")

    assert core.py_compute_isotropy(Rows([[1.0, 0.0], [0.0, 1.0]])) == 1.0
    assert sys.exc_info() == (None, None, None)


def test_lying_len_does_not_exhaust_memory(core):
    class Claims(list):
        def __len__(self):
            return sys.maxsize

    assert core.py_compute_coverage(Claims([Claims([0.0]), Claims([2.0])])) == 0.5


def test_type_error_subclass_passes_unprefixed(core):
    class Mine(TypeError):
        pass

    class Bad:
        def __float__(self):
            raise Mine("mine")

    with pytest.raises(Mine) as info:
        core.py_compute_isotropy([[Bad()]])
    assert str(info.value) == "mine"


def test_other_errors_pass_unchanged(core):
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("nope")

    with pytest.raises(ZeroDivisionError, match="^nope$"):
        core.py_compute_coverage([[1.0], [Bad()]])
    with pytest.raises(OverflowError, match="too large"):
        core.py_compute_coverage([[1.0], [10**400]])


def test_prefix_keeps_explicit_cause(core):
    root = KeyError("root")

    class Bad:
        def __float__(self):
            raise TypeError("typed") from root

    with pytest.raises(TypeError) as info:
        core.py_compute_isotropy([[Bad()]])
    assert str(info.value) == "argument 'embeddings': typed"
    assert info.value.__cause__ is root


def test_unprintable_conversion_error(core):
    class Unprintable:
        def __str__(self):
            raise ValueError("cannot print")

    class Bad:
        def __float__(self):
            raise TypeError(Unprintable())

    hook_calls = []
    old = sys.unraisablehook
    sys.unraisablehook = hook_calls.append
    try:
        with pytest.raises(TypeError) as info:
            core.py_compute_isotropy([[Bad()]])
    finally:
        sys.unraisablehook = old
    assert str(info.value) == "argument 'embeddings': <unprintable TypeError object>"
    assert len(hook_calls) == 1 and type(hook_calls[0].exc_value) is ValueError


def test_qualname_of_nested_type(core):
    class Outer:
        class Inner:
            pass

    with pytest.raises(
        TypeError, match=r"'test_qualname_of_nested_type.<locals>.Outer.Inner' object"
    ):
        core.py_compute_isotropy(Outer.Inner())


class Shrinker:
    """A float-like item that removes the last entries of its row."""

    def __init__(self, row, value):
        self.row, self.value = row, value

    def __float__(self):
        del self.row[-2:]
        return self.value


class Grower:
    def __init__(self, row, value):
        self.row, self.value = row, value

    def __float__(self):
        self.row.append(5.0)
        return self.value


@pytest.mark.parametrize("hook", [Shrinker, Grower])
def test_list_mutated_during_conversion(core, hook):
    # The direct path for exact lists must see what list iteration sees.
    class Sub(list):
        pass

    def build(kind):
        rows = []
        for seed in range(2):
            row = kind([1.0, 2.0, 0.0, 3.0, 4.0])
            row[2] = hook(row, 0.5 + seed)
            rows.append(row)
        return rows

    direct = core.py_compute_coverage(build(list))
    generic = core.py_compute_coverage(build(Sub))
    assert direct == generic


# --- faults ------------------------------------------------------------------


def test_panic_exception(core):
    exc = outcomes.panic()
    panic = type(exc)
    assert panic.__module__ == "pyo3_runtime" and panic.__name__ == "PanicException"
    assert panic.__qualname__ == "PanicException"
    assert panic.__bases__ == (BaseException,) and not issubclass(panic, Exception)
    assert panic.__doc__ and "BaseException" in panic.__doc__
    assert exc.args == ("index out of bounds: the len is 1 but the index is 1",)
    # Created once: every fault uses the same type.
    assert type(outcomes.panic()) is panic
    # The interpreter and the module stay usable.
    assert core.py_compute_coverage([[0.0], [2.0]]) == 0.5
    with pytest.raises(BaseException) as info:
        try:
            core.py_compute_coverage([[1.0], [1.0, 2.0]])
        except Exception:  # must not catch it
            pytest.fail("PanicException caught as Exception")
    assert type(info.value) is panic


def test_fault_diagnostic_on_stderr():
    proc = run_python(
        """
        import zovudaveviv._core as core
        try:
            core.py_compute_coverage([[1.0, 2.0], [1.0, 2.0, 3.0]])
        except BaseException as exc:
            print(type(exc).__name__, exc)
        """
    )
    assert (
        proc.stdout.strip() == "PanicException index out of bounds: the len is 2 but the index is 2"
    )
    assert "index out of bounds: the len is 2 but the index is 2" in proc.stderr
    assert re.search(r"internal fault at \w+\.cpp:\d+: ", proc.stderr)


def test_resumed_panic():
    proc = run_python(
        """
        import zovudaveviv._core as core
        try:
            core.py_compute_coverage([[1.0], [1.0, 2.0]])
        except BaseException as exc:
            saved = exc

        class Bad:
            def __float__(self):
                raise saved

        try:
            core.py_compute_isotropy([[1.0], [Bad()]])
        except BaseException as exc:
            print(type(exc) is type(saved), exc is saved, str(exc))
        print(core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]))
        """
    )
    out = proc.stdout.splitlines()
    assert out == ["True False index out of bounds: the len is 1 but the index is 1", "1.0"], (
        proc.stderr
    )
    err = proc.stderr
    assert "PanicException from Python" in err
    assert "Python stack trace below:" in err
    assert "in __float__" in err  # the fetched exception's traceback
    assert err.index("Python stack trace below:") < err.index("in __float__")


@unless_sanitized("the sanitizer reserves address space beyond any useful limit")
def test_memory_exhaustion_raises_memory_error():
    proc = run_python(
        """
        import resource
        import zovudaveviv._core as core
        n = 40_000_000
        rows = [[0.5] * n, [0.25] * n]
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        # Room for three quarters of the converted batch (8n bytes): the call
        # normalises that copy in place, so it needs no more than the copy.
        resource.setrlimit(resource.RLIMIT_AS, (usage + 6 * n, resource.RLIM_INFINITY))
        try:
            core.py_compute_isotropy(rows)
        except MemoryError as exc:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(core.py_compute_isotropy([[1.0, 0.0], [0.0, 1.0]]))
        """
    )
    assert proc.stdout.splitlines() == ["MemoryError", "1.0"], proc.stderr
