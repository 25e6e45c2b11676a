"""Pure-Python binary32 reference of the batch metrics.

Every operation is rounded to binary32 on its own and every sum is taken in
the same order as the native code, so results must match bit for bit.
"""
import math

from f32 import add, div, f32, mul, sqrt, sub


def normalize(row):
    s = -0.0
    for x in row:
        s = add(s, mul(x, x))
    if s > 0.0:
        norm = sqrt(s)
        return [div(x, norm) for x in row]
    return list(row)


def dot(a, b):
    acc = -0.0
    for x, y in zip(a, b):
        acc = add(acc, mul(x, y))
    return acc


def fmin(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a < b else b


def fmax(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a > b else b


def isotropy(batch):
    batch = [[f32(x) for x in row] for row in batch]
    n = len(batch)
    if n < 2 or not batch[0]:
        return 0.0
    unit = [normalize(row) for row in batch]
    total = 0.0
    for i in range(n - 1):
        for j in range(i + 1, n):
            total = add(total, abs(dot(unit[i], unit[j])))
    mean = div(total, f32(n * (n - 1) // 2))
    return fmax(sub(1.0, fmin(mean, 1.0)), 0.0)


class CoverageFault(Exception):
    pass


def coverage(batch):
    batch = [[f32(x) for x in row] for row in batch]
    n = len(batch)
    if n < 2:
        return 0.0
    d = len(batch[0])
    if d == 0:
        return 0.0
    c = [0.0] * d
    for row in batch:
        if len(row) > d:
            raise CoverageFault(f"index out of bounds: the len is {d} but the index is {d}")
        for k, x in enumerate(row):
            c[k] = add(c[k], x)
    c = [div(x, f32(n)) for x in c]
    v = [0.0] * d
    for row in batch:
        for k, x in enumerate(row):
            t = sub(x, c[k])
            v[k] = add(v[k], mul(t, t))
    v = [div(x, f32(n)) for x in v]
    total = -0.0
    for x in v:
        total = add(total, x)
    a = div(total, f32(d))
    return fmin(div(a, add(a, 1.0)), 1.0)
