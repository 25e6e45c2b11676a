"""Child interpreters for the tests: Python code, and the command line."""

import os
import signal
import subprocess
import sys
import textwrap
import time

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


def interrupt(code, after):
    """Runs code in a fresh interpreter, sends it SIGINT `after` seconds
    once it has printed "ready"; returns (stdout, stderr, time sent)."""
    # A shell that starts jobs in the background without job control leaves
    # SIGINT ignored, and an interpreter started so never installs its
    # KeyboardInterrupt handler: the child puts it back first.
    prelude = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    child = subprocess.Popen(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(after)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    return out, err, sent
