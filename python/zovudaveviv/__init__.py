"""Embedding-based retrieval toolkit with bit-exact binary32 numerics.

The numeric work is done by the native extension ``zovudaveviv._core``.
"""
from . import _core

__version__ = "0.1.0"

__all__ = ["_core", "__version__"]
