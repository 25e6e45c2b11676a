"""Multi-core, array-output and evaluation engine of zovudaveviv"""

__all__: list[str]

def kernel_path() -> str: ...
