"""Dask is optional: importing zovudaveviv never imports it, and without it
only zovudaveviv.dask fails, with a message that says what to install."""

from support.processes import run_python

BLOCKER = """
    import sys

    class HideDask:
        # Makes dask and distributed unimportable, as if not installed.
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in ("dask", "distributed"):
                raise ModuleNotFoundError(f"No module named {name!r}")
            return None

    sys.meta_path.insert(0, HideDask())
"""


def test_package_works_without_dask():
    done = run_python(
        BLOCKER
        + """
    import zovudaveviv as zv
    assert zv.isotropy([[1.0, 0.0], [0.0, 1.0]]) == 1.0
    assert zv.quantize_batch([[0.0, 1.0]])["values"] == [[-128, 127]]
    try:
        import zovudaveviv.dask
    except ImportError as exc:
        print(exc)
    """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == 'zovudaveviv.dask needs Dask (pip install "zovudaveviv[dask]")\n'


def test_importing_the_package_leaves_dask_unloaded():
    done = run_python("""
    import sys
    import zovudaveviv
    import zovudaveviv.api, zovudaveviv.cli
    print(sorted(m for m in sys.modules if m.partition(".")[0] in ("dask", "distributed")))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"
