"""Binary32 arithmetic for the pure-Python references used by the tests.

Python floats are binary64.  For +, -, *, / and sqrt of two binary32
operands, computing the exact binary64 result and rounding it once to
binary32 gives the correctly rounded binary32 result (binary64 carries more
than 2 * 24 + 2 bits), so ``f32(a * b)`` is binary32 multiplication.
"""

import ctypes
import ctypes.util
import math
import numbers
import struct

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.log2f.restype = ctypes.c_float
_libm.log2f.argtypes = [ctypes.c_float]


def f32(x):
    """Round a Python float to the nearest binary32 value (ties to even)."""
    return ctypes.c_float(x).value


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return f32(a / b)


def sqrt(a):
    if math.isnan(a) or a < 0.0:
        return math.nan
    return f32(math.sqrt(a))


def log2f(x):
    """The C library's binary32 base-2 logarithm, as the module uses it."""
    return _libm.log2f(x)


def bits(x):
    """The binary32 bit pattern of a value that is already binary32, as an
    int; of a sequence or array of values, as a numpy uint32 array."""
    if isinstance(x, numbers.Real):
        return struct.unpack("<I", struct.pack("<f", x))[0]
    import numpy as np

    return np.asarray(x, np.float32).view(np.uint32)


def same(a, b):
    """Bit equality of two binary32 values (NaNs of any payload match)."""
    if math.isnan(a) and math.isnan(b):
        return True
    return bits(a) == bits(b)
