"""The second native module, zovudaveviv._engine: its surface, its
initialisation (the same rules as _core's; re-import is tested with _core's
in test_core_module.py), the kernels it reports and the test hook that switches
them, and what the two shared objects export."""

import glob
import os
import shutil
import subprocess

import pytest

import zovudaveviv
from support.calls import ENGINE_PARAMETERS
from support.processes import run_python
from zovudaveviv import _engine


def test_module_surface():
    assert _engine.__doc__ == "Multi-core, array-output and evaluation engine of zovudaveviv"
    assert _engine.__name__ == "zovudaveviv._engine"
    assert "kernel_path" in _engine.__all__
    # The one private function, a hook for tests, is no part of __all__.
    own = {k for k in vars(_engine) if not k.startswith("__")}
    assert own == set(_engine.__all__) | {"PanicException", "_set_simd_for_tests"}
    assert issubclass(_engine.PanicException, BaseException)
    assert not issubclass(_engine.PanicException, Exception)


def test_the_fault_type_is_the_packages_and_both_modules_raise_it():
    assert zovudaveviv.PanicException is _engine.PanicException
    assert "PanicException" in zovudaveviv.__all__
    with pytest.raises(zovudaveviv.PanicException):
        zovudaveviv._core.py_compute_coverage([[1.0], [1.0, 2.0]])
    for name in _engine.__all__:
        fn = getattr(_engine, name)
        assert fn.__module__ == "zovudaveviv._engine" and fn.__self__ is _engine
    assert _engine.kernel_path.__text_signature__ == "()"


def test_every_entry_point_is_in_the_call_table():
    # The leak, thread and fuzz loops reach a function through its row; the
    # test-only hooks (a leading underscore) are not called by them.
    public = [name for name in _engine.__all__ if not name.startswith("_")]
    assert [name for name in ENGINE_PARAMETERS if name in public] == public
    for name in public:
        names = [
            p.split("=")[0]
            for p in getattr(_engine, name).__text_signature__.strip("()").split(", ")
            if p
        ]
        assert names == list(ENGINE_PARAMETERS[name]), name


def test_entry_points_run_in_the_shared_binder():
    with pytest.raises(TypeError) as positional:
        _engine.kernel_path(1)
    assert str(positional.value) == "kernel_path() takes 0 positional arguments but 1 were given"
    with pytest.raises(TypeError) as keyword:
        _engine.kernel_path(n=1)
    assert str(keyword.value) == "kernel_path() got an unexpected keyword argument 'n'"


def test_subinterpreter_import_fails():
    # The package itself imports _core first, which refuses on its own; the
    # engine's shared object is loaded directly to reach the engine's check.
    proc = run_python(
        """
        import _testcapi
        import zovudaveviv._engine as engine
        inner = (
            "import importlib.util\\n"
            "spec = importlib.util.spec_from_file_location('zovudaveviv._engine', %r)\\n"
            "try:\\n    importlib.util.module_from_spec(spec)\\n"
            "except ImportError as exc:\\n    print('ImportError:', exc)\\n"
            "else:\\n    print('imported')\\n"
        ) % engine.__file__
        _testcapi.run_in_subinterp(inner)
        _testcapi.run_in_subinterp(inner)
        print(engine.kernel_path() in ("avx512", "avx2", "scalar"))
        """
    )
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stderr
    for line in lines[:2]:
        assert line == (
            "ImportError: zovudaveviv._engine does not yet support subinterpreters: "
            "it can only be imported in the interpreter that imported it first"
        )
    assert lines[2] == "True"


def kernel_paths(setting):
    env = dict(os.environ)
    env.pop("ZOVUDAVEVIV_SIMD", None)
    if setting is not None:
        env["ZOVUDAVEVIV_SIMD"] = setting
    proc = run_python(
        "from zovudaveviv import _engine; print(_engine.kernel_path(), "
        "sorted(_engine.kernel_paths().items()))",
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    path, paths = proc.stdout.split(" ", 1)
    paths = dict(eval(paths))
    assert paths["pairs"] == path and set(paths) == {
        "pairs",
        "columns",
        "quantization",
        "integer_dots",
    }
    return paths


def narrowed(paths, cap):
    # The integer dots have no AVX2 kernel: below AVX-512 they run the
    # portable loop.
    order = ["scalar", "avx2", "avx512"]
    narrow = {
        family: order[min(order.index(path), order.index(cap))] for family, path in paths.items()
    }
    if narrow["integer_dots"] == "avx2":
        narrow["integer_dots"] = "scalar"
    return narrow


def test_kernel_paths_follow_the_environment():
    # Unset (or an unknown value, or "avx512"): the widest kernel of each
    # family the machine runs; "avx2" caps every family there; "off" (or
    # "scalar") forces the scalar loops; the case does not matter.
    best = kernel_paths(None)
    assert set(best.values()) <= {"avx512", "avx2", "scalar"}
    assert best["columns"] != "avx512"
    for setting in ("avx512", "AVX512", "", "fast"):
        assert kernel_paths(setting) == best, setting
    for setting in ("avx2", "AVX2"):
        assert kernel_paths(setting) == narrowed(best, "avx2"), setting
    for setting in ("off", "OFF", "scalar", "Scalar"):
        assert kernel_paths(setting) == narrowed(best, "scalar"), setting


def test_the_test_hook_sets_every_family_and_gives_back_the_level():
    before = _engine.kernel_paths()
    previous = _engine._set_simd_for_tests("off")
    try:
        assert previous in ("off", "avx2", "avx512")
        assert set(_engine.kernel_paths().values()) == {"scalar"}
        assert _engine._set_simd_for_tests("avx2") == "off"
        assert _engine.kernel_paths() == narrowed(before, "avx2")
        with pytest.raises(ValueError, match="^level must be 'off', 'avx2' or 'avx512'$"):
            _engine._set_simd_for_tests("fast")
        with pytest.raises(TypeError):
            _engine._set_simd_for_tests(2)
    finally:
        _engine._set_simd_for_tests(previous)
    assert _engine.kernel_paths() == before


@pytest.mark.parametrize("module", ["_core", "_engine"])
def test_only_the_init_function_is_exported(module):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    package = os.path.dirname(zovudaveviv.__file__)
    (shared_object,) = glob.glob(os.path.join(package, module + ".*so"))
    listing = subprocess.run(
        [nm, "-D", "--defined-only", shared_object], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_" + module]
