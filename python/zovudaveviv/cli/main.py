"""The top of the command-line tool: the parser of every command, and the
one error funnel that turns whatever a command raises into one short line
on standard error and an exit status."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import warnings
from typing import Callable, Iterator, Optional, Sequence, TextIO, Type, Union

from .. import DataWarning, PanicException, __version__
from .._output import WRITE_FAILURES
from ..readers import InputError, quote, shown
from . import compare, demo, evaluate, int8, quality, rank, search, trec_eval
from .options import EXIT_INPUT, Parser, para, shared_options
from .render import PROG, warn

__all__ = ["build_parser", "main"]

EXIT_INTERRUPTED = 130

# Each module registers its commands, in the order the help lists them.
COMMANDS = (demo, quality, int8, search, rank, evaluate, compare, trec_eval)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description=para(
            "Embedding quality, drift, int8 quantization, ranking and "
            "ranking evaluation, with bit-exact binary32 results."
        ),
        epilog="Run '%(prog)s COMMAND --help' for the options of a command. "
        "Exit status: 0 on success, 2 on unusable input or arguments.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    shared = shared_options()
    for module in COMMANDS:
        module.register(commands, shared)
    return parser


_MESSAGE_LIMIT = 400


def _error(message: str) -> int:
    # One short line whatever the message holds: the readers quote what they
    # show, and this keeps any other message to one line as well.
    line = " ".join(message.split("\n"))
    if len(line) > _MESSAGE_LIMIT:
        line = line[:_MESSAGE_LIMIT] + "..."
    print(f"{PROG}: error: {line}", file=sys.stderr)
    return EXIT_INPUT


def _show_warning(
    message: Union[Warning, str],
    category: Type[Warning],
    filename: str,
    lineno: int,
    file: Optional[TextIO] = None,
    line: Optional[str] = None,
) -> None:
    """The package's notes on its input as the tool's warning lines; any
    other warning as Python shows it."""
    if issubclass(category, DataWarning):
        warn(str(message))
    else:
        _python_showwarning(message, category, filename, lineno, file, line)


_python_showwarning = warnings.showwarning


class _Terminated(BaseException):
    """A termination signal, raised where the command is so that every
    cleanup on the way out runs (scratch files removed) as for Ctrl-C."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _terminated(number: int, frame: object) -> None:
    raise _Terminated(number)


# Ended like Ctrl-C, but with the signal's own status.  A signal ignored
# when the tool starts (SIGHUP under nohup) stays ignored.
_TERMINATIONS = tuple(
    getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name)
)


@contextlib.contextmanager
def _termination_handled() -> Iterator[None]:
    previous = {}
    try:
        for number in _TERMINATIONS:
            if signal.getsignal(number) == signal.SIG_DFL:
                previous[number] = signal.signal(number, _terminated)
    except ValueError:
        pass  # not the main thread: signals stay as they are
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _end_by(number: int) -> int:
    """Die of signal ``number`` (its default action), as the shell expects
    of a command it ended; the status it would give if that fails."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        sys.stdout.flush()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
    return 128 + number


def _quiet_stdout() -> None:
    # What is left in the buffer would fail again when Python exits.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line given by ``argv`` (default: ``sys.argv[1:]``)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["trec-eval"]:
        # trec_eval's own command line, read as trec_eval reads it.
        return trec_eval.trec_eval(argv[1:])
    args = build_parser().parse_args(argv)
    handler: Callable[[argparse.Namespace], int] = args.handler
    with warnings.catch_warnings():
        warnings.simplefilter("always", DataWarning)
        warnings.showwarning = _show_warning
        with _termination_handled():
            try:
                status = _run(handler, args)
            except _Terminated as exc:
                return _end_by(exc.number)
    try:
        # Output to a full disk fails here, when the buffer is written.
        if sys.stdout is not None:
            sys.stdout.flush()
    except BrokenPipeError:
        _quiet_stdout()
        return 1
    except OSError as exc:
        if exc.errno not in WRITE_FAILURES:
            raise
        _quiet_stdout()
        return _error(f"standard output: cannot write: {exc.strerror or exc}")
    return status


def _run(handler: Callable[[argparse.Namespace], int], args: argparse.Namespace) -> int:
    try:
        return handler(args)
    except InputError as exc:
        return _error(str(exc))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except MemoryError:
        # Only the commands that have --sample are told of it.
        hint = " (try --sample N for an estimate)" if hasattr(args, "sample") else ""
        return _error(f"not enough memory for this job{hint}")
    except BrokenPipeError:
        # The reader went away (as with '| head'); stop quietly.
        _quiet_stdout()
        return 1
    except UnicodeEncodeError as exc:
        text = exc.object[exc.start : exc.end] if isinstance(exc.object, str) else ""
        return _error(
            f"cannot write {quote(text, 20)}: not a character {exc.encoding} can encode "
            "(an unpaired surrogate?)"
        )
    except OSError as exc:
        if exc.filename is None:
            if exc.errno in WRITE_FAILURES:
                # Standard output, the one file written without a name.
                _quiet_stdout()
                return _error(f"standard output: cannot write: {exc.strerror or exc}")
            raise
        return _error(f"{shown(str(exc.filename))}: {exc.strerror or exc}")
    except PanicException as exc:
        return _error(f"the computation failed: {exc}")
