"""Child interpreters for the tests: Python code, and the command line."""

import os
import subprocess
import sys
import textwrap

# The directory holding the `support` package, for child code that imports it.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def run_cli(*args, cwd, stdin=None, timeout=300):
    """Runs `python -m zovudaveviv` with the arguments in `cwd`."""
    return subprocess.run(
        [sys.executable, "-m", "zovudaveviv", *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=timeout,
        input=stdin,
    )
