// metrics computations.
