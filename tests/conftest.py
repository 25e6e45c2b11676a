import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def core():
    from zovudaveviv import _core

    return _core


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def panic_from(core):
    """A PanicException instance produced by a genuine internal fault."""
    try:
        core.py_compute_coverage([[1.0], [1.0, 2.0]])
    except BaseException as exc:  # noqa: BLE001 - PanicException is a BaseException
        return exc
    raise AssertionError("no fault")
