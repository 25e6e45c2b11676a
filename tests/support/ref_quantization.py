"""Pure-Python binary32 reference of the int8 quantizer.

Each step is rounded to binary32 on its own, so results must match the
native code bit for bit, on its vectorised path and on its scalar path.
"""

import math

from .f32 import add, div, f32, mul, sub


def round_half_away(t):
    """Round to an integral value, ties away from zero (2.5 -> 3, -0.5 -> -1)."""
    if math.isnan(t) or math.isinf(t):
        return t
    r = float(math.trunc(t))
    if abs(t - r) >= 0.5:
        r += math.copysign(1.0, t)
    return r


def quantize(values):
    """(quantized list, (scale, offset, min, max)) of a vector."""
    xs = [f32(v) for v in values]
    if not xs:
        return [], (0.0, 0.0, 0.0, 0.0)
    lo = hi = xs[0]
    for x in xs:
        if x < lo:
            lo = x
        if x > hi:
            hi = x
    if lo == hi:
        return [0] * len(xs), (0.0, lo, lo, hi)
    scale = div(sub(hi, lo), 255.0)
    offset = add(lo, mul(scale, 128.0))
    out = []
    for x in xs:
        u = add(round_half_away(div(sub(x, lo), scale)), -128.0)
        if u < -128.0:
            u = -128.0
        if u > 127.0:
            u = 127.0
        out.append(0 if math.isnan(u) else int(u))
    return out, (scale, offset, lo, hi)


def dequantize(values, scale, offset):
    scale, offset = f32(scale), f32(offset)
    return [add(offset, mul(scale, float(q))) for q in values]
