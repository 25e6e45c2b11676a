"""A short run of the fuzz harness with a fixed seed; .ci/fuzz runs it long."""

from hypothesis import seed

from support import fuzz


def test_fuzz_fixed_seed(capfd):
    seed(0)(fuzz.fuzz_test(200))()
    capfd.readouterr()
