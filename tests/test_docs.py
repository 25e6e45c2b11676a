"""The README and docs/: every example runs as written and shows what the page shows, and
every link between the pages leads to a page and heading that exist.

A ```console block is a series of `$ command` lines, each followed by its output; a ```pycon
block is an interpreter session (`>>>` prompts), checked with doctest.  Each page runs in a
directory of its own holding a copy of examples/, as from the root of a fresh clone, its
examples in page order (later ones may use files or names made by earlier ones).  Python is
shown only as pycon, so no example can go unchecked."""

import doctest
import io
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", flags=re.S | re.M)


def blocks(page, language):
    """The bodies of the page's fenced blocks in `language`, each with the line it starts on."""
    text = page.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, found.start()) + 2, found.group(2))
        for found in FENCE.finditer(text)
        if found.group(1) == language
    ]


def console_examples(page):
    """(command, expected output) pairs, in page order."""
    examples = []
    for _, block in blocks(page, "console"):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = chunk.partition("\n")
            examples.append((command, output))
    return examples


def needed_modules(page):
    """Top-level modules the page's sessions import (other than this package)."""
    names = set()
    for _, block in blocks(page, "pycon"):
        names.update(re.findall(r"^>>> (?:import|from) (\w+)", block, flags=re.M))
    return sorted(names - {"zovudaveviv"})


def label(page):
    return page.relative_to(ROOT).as_posix()


CONSOLE_PAGES = [page for page in PAGES if console_examples(page)]
PYCON_PAGES = [page for page in PAGES if blocks(page, "pycon")]


def test_every_python_example_is_a_checked_session():
    for page in PAGES:
        assert not blocks(page, "python"), f"{label(page)}: show Python as a ```pycon session"
        for line, block in blocks(page, "pycon"):
            assert block.startswith(">>> "), f"{label(page)}:{line}: a session starts with >>>"
        for command, _ in console_examples(page):
            assert command.startswith(("zovudaveviv ", "gzip ")), f"{label(page)}: $ {command}"
    assert console_examples(README) and blocks(README, "pycon")


def anchor(heading):
    """The fragment a Markdown renderer gives a heading (GitHub's rule)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_between_pages_lead_somewhere():
    headings = {
        page: {
            anchor(h)
            for h in re.findall(
                r"^#+ (.*)$", FENCE.sub("", page.read_text(encoding="utf-8")), flags=re.M
            )
        }
        for page in PAGES
    }
    for page in PAGES:
        for target in re.findall(
            r"\]\(([^)\s]+)\)", FENCE.sub("", page.read_text(encoding="utf-8"))
        ):
            if re.match(r"\w+:", target):
                continue  # a web address
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            assert linked.exists(), f"{label(page)}: {target}"
            if fragment:
                assert fragment in headings.get(linked, set()), f"{label(page)}: {target}"


def copy_of_examples(tmp_path):
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    return tmp_path


@pytest.mark.parametrize("page", CONSOLE_PAGES, ids=label)
def test_console_examples_reproduce(page, tmp_path):
    pytest.importorskip("numpy")  # quantize and the .npz examples
    scripts = Path(sys.executable).parent
    if not (scripts / "zovudaveviv").exists():
        pytest.skip("the zovudaveviv command is not installed next to this interpreter")
    cwd = copy_of_examples(tmp_path)
    env = dict(
        os.environ, PATH=f"{scripts}{os.pathsep}{os.environ.get('PATH', '')}", PYTHONUNBUFFERED="1"
    )
    for command, expected in console_examples(page):
        done = subprocess.run(
            ["bash", "-c", command + " 2>&1"],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.stdout == expected, f"{label(page)}: $ {command}"


@pytest.mark.parametrize("page", PYCON_PAGES, ids=label)
def test_python_examples_reproduce(page, tmp_path, monkeypatch):
    for module in needed_modules(page):
        pytest.importorskip(module)
    monkeypatch.chdir(copy_of_examples(tmp_path))
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = io.StringIO()
    names = {"__name__": "__main__"}  # one namespace per page, as one session
    for line, block in blocks(page, "pycon"):
        test = parser.get_doctest(block, names, f"{label(page)}:{line}", str(page), line - 1)
        runner.run(test, out=report.write, clear_globs=False)
        names = test.globs  # a DocTest works on a copy of the names it is given
    assert runner.failures == 0, report.getvalue()
