"""Every console example of the README runs as written, from the root of a
fresh clone (a copy of examples/), and prints what the README shows."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"


def console_examples():
    """(command, expected output) pairs, in README order."""
    text = README.read_text(encoding="utf-8")
    examples = []
    for block in re.findall(r"```console\n(.*?)```", text, flags=re.S):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = chunk.partition("\n")
            examples.append((command, output))
    return examples


EXAMPLES = console_examples()


def test_the_readme_has_console_examples():
    assert len(EXAMPLES) >= 10
    assert all(command.startswith(("zovudaveviv ", "gzip ")) for command, _ in EXAMPLES)


def test_console_examples_reproduce(tmp_path):
    pytest.importorskip("numpy")  # quantize and the .npz examples
    scripts = Path(sys.executable).parent
    if not (scripts / "zovudaveviv").exists():
        pytest.skip("the zovudaveviv command is not installed next to this interpreter")
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    env = dict(os.environ, PATH=f"{scripts}{os.pathsep}{os.environ.get('PATH', '')}",
               PYTHONUNBUFFERED="1")
    for command, expected in EXAMPLES:  # in order: later examples use earlier outputs
        done = subprocess.run(["bash", "-c", command + " 2>&1"], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=300)
        assert done.stdout == expected, f"$ {command}"
