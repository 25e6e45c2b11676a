"""The optional dependencies: one place that imports numpy, pyarrow,
matplotlib or Dask, or says which extra of the package installs it.

The core of the package needs none of them; each feature that does asks
here when it starts, so the message naming the extra is written once.
"""

from __future__ import annotations

import importlib
from typing import Any, Callable, Dict, Optional, Tuple

__all__ = ["need"]

# Top-level module -> (the name a message gives it, the extra that installs it).
_EXTRAS: Dict[str, Tuple[str, str]] = {
    "numpy": ("numpy", "numpy"),
    "pyarrow": ("pyarrow", "parquet"),
    "matplotlib": ("matplotlib", "plot"),
    "dask": ("Dask", "dask"),
    "pandas": ("pandas", "pandas"),
    "distributed": ("Dask", "dask"),
}


def need(
    module: str,
    what: str,
    error: Callable[[str], BaseException] = ImportError,
    extra: Optional[str] = None,
) -> Any:
    """The module ``module`` imported; when it cannot be, ``error`` raised
    with '<what> needs <module> (pip install "zovudaveviv[<extra>]")'.
    ``extra`` names the extra of the whole feature when it installs more
    than this module, so that one message names everything it needs."""
    try:
        return importlib.import_module(module)
    except ImportError:
        label, own = _EXTRAS[module.split(".")[0]]
        raise error(f'{what} needs {label} (pip install "zovudaveviv[{extra or own}]")') from None
