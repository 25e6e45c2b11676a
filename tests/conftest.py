"""Fixtures shared by the test files; their helpers live in support/."""

import os
import sys

import pytest

# Makes `support` importable whatever the import mode and the rootdir.
sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def core():
    from zovudaveviv import _core

    return _core


# ---------------------------------------------------------------------------
# Kernel targets: every compiled instruction-set path in this one process


def _simd_targets():
    """The ZOVUDAVEVIV_SIMD levels giving each distinct set of kernel
    choices this machine runs, narrowest first ("off" always)."""
    from zovudaveviv import _engine

    targets = {}
    previous = _engine._set_simd_for_tests("off")
    try:
        for level in ("off", "avx2", "avx512"):
            _engine._set_simd_for_tests(level)
            targets.setdefault(tuple(sorted(_engine.kernel_paths().items())), level)
    finally:
        _engine._set_simd_for_tests(previous)
    return list(targets.values())


SIMD_TARGETS = _simd_targets()


@pytest.fixture(params=SIMD_TARGETS)
def simd(request):
    """Runs the test once per kernel target (every family of both native
    modules switched together), then sets back the level before it."""
    from zovudaveviv import _engine

    previous = _engine._set_simd_for_tests(request.param)
    yield request.param
    _engine._set_simd_for_tests(previous)


@pytest.fixture(scope="session")
def scalar_kernels():
    """run(function, *args): function(*args) with every kernel family on its
    portable loop, the reference the vector targets are compared with."""
    from zovudaveviv import _engine

    def run(function, *args):
        previous = _engine._set_simd_for_tests("off")
        try:
            return function(*args)
        finally:
            _engine._set_simd_for_tests(previous)

    return run
