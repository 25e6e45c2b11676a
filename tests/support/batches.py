"""Seeded random batches for the binary32 references: sizes that cross the
vector widths, zero rows, ragged rows (a later row longer than the first is
a coverage fault) and, when asked, special values."""

import math

SPECIAL = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e20, -3e19, 1e-42]


def random_value(rng, specials=False):
    roll = rng.random()
    if specials and roll < 0.02:
        return rng.choice(SPECIAL)
    if roll < 0.1:
        return rng.choice([0.0, 1.0, -1.0])
    return rng.uniform(-3.0, 3.0) * 10.0 ** rng.randint(-3, 3)


def random_batch(rng, specials=False):
    """A batch drawn from `rng` (a random.Random)."""
    n = rng.choice([0, 1, 2, 3, 4, 7, 9, 12])
    d = rng.choice([0, 1, 2, 3, 7, 8, 9, 11, 16, 17])
    batch = []
    for _ in range(n):
        kind = rng.random()
        if kind < 0.12:
            row = [0.0] * d  # a zero row is not normalised
        else:
            width = d if kind < 0.7 else rng.randrange(0, d + (2 if rng.random() < 0.2 else 1))
            row = [random_value(rng, specials) for _ in range(width)]
        if specials and row and rng.random() < 0.15:
            row[rng.randrange(len(row))] = rng.choice(SPECIAL)
        batch.append(row)
    return batch
