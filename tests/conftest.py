"""Fixtures shared by the test files; their helpers live in support/."""
import os
import sys

import pytest

# Makes `support` importable whatever the import mode and the rootdir.
sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def core():
    from zovudaveviv import _core

    return _core
