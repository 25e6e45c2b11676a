"""Float64 numpy computation of the batch metric definitions.

Not bit-exact (that is ref_metrics.py): the same formulas in float64, as a
user would check them, for holding the native results against at batch
sizes the pure-Python reference cannot reach.  Used by the tests and by
benchmarks/run.py.
"""


def float64_metrics(np, x, chunk=1000):
    """Isotropy, distinctiveness and coverage of the rows of x (equal
    lengths, no zero rows) in float64; the pairs are taken a block of rows
    at a time, so no n x n matrix is held."""
    x = np.asarray(x, np.float64)
    n = len(x)
    unit = x / np.sqrt(np.einsum("ij,ij->i", x, x))[:, None]
    pairs = n * (n - 1) // 2

    def upper_blocks():
        for start in range(0, n - 1, chunk):
            rows = np.arange(start, min(n, start + chunk))
            yield (unit[rows] @ unit.T)[np.arange(n)[None, :] > rows[:, None]]

    absolute = signed = 0.0
    for s in upper_blocks():
        absolute += float(np.abs(s).sum())
        signed += float(s.sum())
    mean = signed / pairs
    variance = sum(float(((s - mean) ** 2).sum()) for s in upper_blocks()) / pairs
    isotropy = max(0.0, 1.0 - min(1.0, absolute / pairs))
    distinctiveness = min(1.0, max(0.0, (1.0 - abs(mean)) * (variance**0.5 + 1.0)))
    a = float(x.var(axis=0).mean())
    return isotropy, distinctiveness, a / (a + 1.0)
