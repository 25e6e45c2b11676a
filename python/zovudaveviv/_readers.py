"""The error type every reader of the command-line tool raises.

The embedding readers live in ``_embeddings``; TREC runs and qrels are read
natively, by ``zovudaveviv.evaluation``.  Every problem with a file is raised
as :class:`InputError`, whose message names the file and, where there is one,
the line ("data.csv:3: ...").
"""
from __future__ import annotations

__all__ = ["InputError"]


class InputError(Exception):
    """A file the tool cannot use; the message names the file and line."""
