"""The include rule of src/: every include points down.

The computations (src/compute) include only each other and the standard
library, never the interpreter's headers; the boundary (src/bindings)
includes its own headers and the computations' as "compute/...".  The build
already keeps src/bindings off the computations' include path; this catches
what a path relative to the file ("../bindings/x.h") would still reach, and
names the line.  Exits 1 listing every break of the rule.
"""

import re
import sys
from pathlib import Path
from typing import Iterator, List, Optional

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
COMPUTE = SRC / "compute"
BINDINGS = SRC / "bindings"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Headers of the interpreter: only the boundary may see them.
PYTHON_HEADER = re.compile(r"^(Python|structmember|frameobject|pythread|py\w*)\.h$|^cpython/")


def resolve(source: Path, name: str, search: List[Path]) -> Optional[Path]:
    """Where a quoted include lands: beside the file first, then the path."""
    for directory in [source.parent, *search]:
        candidate = (directory / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def inside(path: Path, directory: Path) -> bool:
    return path == directory or directory in path.parents


def problems() -> Iterator[str]:
    layers = [(COMPUTE, [COMPUTE], (COMPUTE,)), (BINDINGS, [SRC], (COMPUTE, BINDINGS))]
    for layer, search, allowed in layers:
        label = layer.relative_to(ROOT)
        for source in sorted(layer.rglob("*")):
            if source.suffix not in (".h", ".cpp", ".inc"):
                continue
            lines = source.read_text(encoding="utf-8").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if match is None:
                    continue
                where = f"{source.relative_to(ROOT)}:{number}"
                bracket, name = match.groups()
                if bracket == "<":
                    if layer == COMPUTE and PYTHON_HEADER.search(name):
                        yield f"{where}: the computations never include <{name}>"
                    continue
                target = resolve(source, name, search)
                if target is None:
                    yield f'{where}: no header "{name}" on the include path of {label}'
                elif not any(inside(target, directory) for directory in allowed):
                    yield f'{where}: "{name}" reaches {target.relative_to(ROOT)}'


def main() -> int:
    found = list(problems())
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
