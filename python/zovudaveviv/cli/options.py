"""The pieces every command's parser is built from: the parser class that
reports a bad command line in one line, the argument types, and the
option groups shared by several commands (``--json``, reading embeddings,
large batches and pictures)."""

from __future__ import annotations

import argparse
import os
import textwrap
from typing import NamedTuple, NoReturn, Tuple

from .. import _engine
from .._output import check_writable
from ..readers import EMBEDDING_SUFFIXES, FORMATS, InputError, ReadOptions, shown

__all__ = [
    "EXIT_INPUT",
    "Parser",
    "para",
    "FORMATS_EPILOG",
    "integer",
    "non_negative",
    "positive",
    "threads",
    "SharedOptions",
    "shared_options",
    "read_options",
    "check_output",
]

EXIT_INPUT = 2

FORMATS_EPILOG = (
    "embedding files, chosen by suffix (a trailing .gz is decompressed), or by --format:\n"
    + "".join(
        textwrap.fill(
            f"{name:<13} " + description,
            78,
            initial_indent="  ",
            subsequent_indent=" " * 16,
            break_on_hyphens=False,
        )
        + "\n"
        for name, description in FORMATS.items()
    )
    + textwrap.fill("suffixes: " + ", ".join(EMBEDDING_SUFFIXES), 78, subsequent_indent="  ")
    + """
'-' reads standard input (give --format).  All rows must have the same
number of values, and every value must be finite in binary32; blank lines
and '#' lines of text files are skipped.
"""
)


class Parser(argparse.ArgumentParser):
    """Reports a bad command line as one line, like every other error, and
    points to the help instead of printing the whole usage."""

    def error(self, message: str) -> NoReturn:
        text = " ".join(f"{self.prog}: error: {message}".split())
        if len(text) > 300:
            text = text[:297] + "..."
        self.exit(EXIT_INPUT, f"{text} (see '{self.prog} --help')\n")


def para(text: str) -> str:
    """One paragraph wrapped for help output (the help keeps layout as given)."""
    return textwrap.fill(" ".join(text.split()), 78)


def integer(text: str, low: int, high: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must be {low}..{high}, got {value}")
    return value


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def positive(text: str) -> int:
    value = non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be 1 or more, got 0")
    return value


def threads(text: str) -> int:
    """A thread count, checked by the native rule every ``threads=`` meets."""
    value = integer(text, -(2**63), 2**64 - 1)
    try:
        _engine.thread_count(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return value


def output_options() -> Parser:
    output = Parser(add_help=False)
    output.add_argument("--json", action="store_true", help="print JSON instead of tables")
    return output


def reading_options() -> Parser:
    reading = Parser(add_help=False)
    group = reading.add_argument_group("reading embeddings")
    group.add_argument(
        "--format",
        choices=list(FORMATS),
        metavar="NAME",
        help="format of the input instead of its suffix (needed for '-'): " + ", ".join(FORMATS),
    )
    group.add_argument("--key", metavar="NAME", help="the array of a .npz file")
    group.add_argument(
        "--column", metavar="NAME", help="the vector column of a parquet or arrow file"
    )
    group.add_argument(
        "--columns",
        metavar="A,B,...",
        type=_names,
        help="the numeric columns of a parquet or arrow file that hold one dimension "
        "each (default, when no column holds lists: every numeric column)",
    )
    group.add_argument(
        "--header",
        action="store_true",
        help="the first line of a csv/tsv/txt file names the columns",
    )
    group.add_argument(
        "--id-column",
        metavar="COLUMN",
        help="a column of row ids (a 1-based number, or a name with --header) in "
        "csv/tsv/txt, parquet or arrow files",
    )
    group.add_argument(
        "--no-index-check",
        dest="index_check",
        action="store_false",
        help="keep a first csv/tsv/txt column that looks like an index (unnamed, "
        "or 0, 1, ..., n-1) as a dimension instead of refusing the file",
    )
    group.add_argument(
        "--strict-utf8",
        action="store_true",
        help="refuse text that is not UTF-8 instead of replacing its bytes with "
        "U+FFFD (and warning)",
    )
    return reading


def batch_options() -> Parser:
    batches = Parser(add_help=False)
    group = batches.add_argument_group("large batches and pictures")
    group.add_argument(
        "--sample",
        type=positive,
        metavar="N",
        help="estimate from N rows drawn at random (labelled an estimate)",
    )
    group.add_argument(
        "--seed",
        type=int,
        default=0,
        help="seed of --sample, of the pairs sampled for pictures, and of drift's "
        "split halves and --test permutations (default 0)",
    )
    group.add_argument(
        "--threads",
        type=threads,
        metavar="N",
        help="threads for the batch metrics where the package runs them in parallel "
        "(-1: every core)",
    )
    group.add_argument(
        "--histogram",
        action="store_true",
        help="also show a text histogram of the pair cosine similarities",
    )
    group.add_argument(
        "--plot",
        metavar="FILE.png",
        help="draw pair similarities, the per-dimension variance profile and the "
        "metrics into a PNG (needs matplotlib)",
    )
    return batches


def _names(text: str) -> Tuple[str, ...]:
    names = tuple(name.strip() for name in text.split(","))
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected column names separated by commas, got {text!r}")
    return names


def read_options(args: argparse.Namespace) -> ReadOptions:
    return ReadOptions(
        format=args.format,
        key=args.key,
        column=args.column,
        header=args.header,
        id_column=args.id_column,
        columns=args.columns,
        index_check=args.index_check,
        strict_utf8=args.strict_utf8,
    )


class SharedOptions(NamedTuple):
    """The option groups a command's parser takes as parents."""

    output: Parser  # --json
    reading: Parser  # how to read embedding files
    batches: Parser  # --sample, --seed, --threads, --histogram, --plot


def shared_options() -> SharedOptions:
    return SharedOptions(output_options(), reading_options(), batch_options())


def check_output(path: str) -> None:
    """Refuse an output path that cannot be written, before any work."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise InputError(f"{shown(path)}: cannot write: no such directory")
    if os.path.isdir(path):
        raise InputError(f"{shown(path)}: cannot write: is a directory")
    check_writable(path)
