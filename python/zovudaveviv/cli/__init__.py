"""The ``zovudaveviv`` command-line tool, one module per command.

Commands: ``demo``, ``quality``, ``drift``, ``quantize``, ``dequantize``,
``rank`` and ``evaluate``.  Each prints a human-readable report, or JSON
with ``--json``.  Unusable input ends the command with one short line on
standard error naming the file (and line), and exit status 2; warnings
about input whose numbers mean little go to standard error as well.  Long
work shows a progress bar when standard error is a terminal.

The modules: ``main`` (the parser and the error funnel), ``options`` (the
parser class, argument types and shared option groups), ``render``
(tables, JSON, warnings, progress), and the commands: ``quality``
(quality and drift, with ``pictures``; the warnings about batches are
``zovudaveviv._checks``), ``int8`` (quantize
and dequantize), ``rank``, ``evaluate`` and ``demo``.  A command module
has a ``register(commands, shared)`` that adds its parsers, each with the
function that runs it.
"""

from __future__ import annotations

from .main import build_parser, main

__all__ = ["build_parser", "main"]
