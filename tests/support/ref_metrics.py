"""Pure-Python binary32 reference of the batch metrics.

Every operation is rounded to binary32 on its own and every sum is taken in
the same order as the native code, so results must match bit for bit.  The
long sums of isotropy, distinctiveness and coverage are Python floats
(binary64) added one binary32 term at a time: over the pairs, one sum per
row i (j ascending) and then the row sums in ascending i, each from +0.0;
the quotient by the exact count is rounded once with f32.  (Python's
built-in sum() is avoided: from 3.12 it compensates float sums.)
"""

import math

from .f32 import add, div, f32, log2f, mul, sqrt, sub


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


def similarities(batch):
    """Signed cosine similarities of all pairs i < j, one list per row i
    (j ascending), or None when the batch has fewer than two rows or an
    empty first row."""
    batch = [[f32(x) for x in row] for row in batch]
    n = len(batch)
    if n < 2 or not batch[0]:
        return None
    unit = [normalize(row) for row in batch]
    return [[dot(unit[i], unit[j]) for j in range(i + 1, n)] for i in range(n - 1)]


def long_sum(terms):
    """Binary64 sum of binary32 terms in order, from +0.0."""
    total = 0.0
    for t in terms:
        total = total + t
    return total


def pair_mean(rows, term):
    """Two-level binary64 sum of term(s) over the rows of similarities,
    divided by the exact pair count and rounded once to binary32."""
    total = long_sum(long_sum(term(s) for s in row) for row in rows)
    return f32(total / sum(len(row) for row in rows))


def isotropy(batch):
    rows = similarities(batch)
    if rows is None:
        return 0.0
    mean = pair_mean(rows, abs)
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
    c = [0.0] * d  # binary64 sums
    for row in batch:
        if len(row) > d:
            raise CoverageFault(f"index out of bounds: the len is {d} but the index is {d}")
        for k, x in enumerate(row):
            c[k] = c[k] + x
    c = [f32(x / n) for x in c]
    v = [0.0] * d  # binary64 sums of binary32 squares
    for row in batch:
        for k, x in enumerate(row):
            t = sub(x, c[k])
            v[k] = v[k] + mul(t, t)
    v = [f32(x / n) for x in v]
    total = -0.0
    for x in v:
        total = add(total, x)
    a = div(total, f32(d))
    return fmin(div(a, add(a, 1.0)), 1.0)


# Distinctiveness, drift, quality score and retrieval metrics.


def distinctiveness(batch):
    rows = similarities(batch)
    if rows is None:
        return 0.0
    mean = pair_mean(rows, lambda s: s)

    def square(s):
        t = sub(s, mean)
        return mul(t, t)

    spread = sqrt(pair_mean(rows, square))
    raw = mul(sub(1.0, abs(mean)), add(spread, 1.0))
    return clamp01(raw)


def clamp01(x):
    """Clamp by plain comparisons, letting NaN through."""
    if x < 0.0:
        return 0.0
    if x > 1.0:
        return 1.0
    return x


def drift(baseline, current):
    if not baseline or not current:
        return 0.0
    b = [isotropy(baseline), coverage(baseline), distinctiveness(baseline)]
    c = [isotropy(current), coverage(current), distinctiveness(current)]
    d = [div(abs(sub(x, y)), add(x, 1.0)) for x, y in zip(b, c)]
    return div(add(add(d[0], d[1]), d[2]), 3.0)


def quality(batch):
    if not batch:
        return 0.0
    i, c, d = isotropy(batch), coverage(batch), distinctiveness(batch)
    score = add(add(mul(i, f32(0.4)), mul(c, f32(0.3))), mul(d, f32(0.3)))
    return clamp01(score)


def _discount(i):
    return fmax(log2f(add(f32(i), 1.0)), 1.0)


def retrieval_metrics(retrieved, relevant, top_k):
    """(precision, recall, f1_score, mrr, ndcg) of integer ids."""
    relevant_set = set(relevant)
    hits = len(set(retrieved) & relevant_set)
    cutoff = min(top_k, len(retrieved))

    precision = 0.0
    if cutoff > 0:
        found = {x for x in retrieved[:cutoff] if x in relevant_set}
        precision = div(f32(len(found)), f32(cutoff))
    recall = div(f32(hits), f32(len(relevant))) if relevant else 0.0
    f1 = 0.0
    if add(precision, recall) > 0.0:
        pr = mul(precision, recall)
        f1 = div(add(pr, pr), add(precision, recall))

    mrr = 0.0
    for i, x in enumerate(retrieved):
        if x in relevant_set:
            mrr = div(1.0, add(f32(i), 1.0))
            break

    dcg = 0.0
    if top_k > 0 and relevant_set:
        for i in range(cutoff):
            if retrieved[i] in relevant_set:
                dcg = add(dcg, div(1.0, _discount(i)))
    idcg = -0.0
    for i in range(min(top_k, len(relevant))):
        idcg = add(idcg, div(1.0, _discount(i)))
    ndcg = div(dcg, idcg) if idcg > 0.0 else 0.0

    def cap(x):
        return 1.0 if x > 1.0 else x

    return (cap(precision), cap(recall), cap(f1), cap(mrr), fmin(fmax(ndcg, 0.0), 1.0))
