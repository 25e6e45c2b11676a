"""Whether the suite runs against the AddressSanitizer build (.ci/sanitize
sets ZOVUDAVEVIV_SANITIZED), and the mark of tests that cannot run there."""

import os

import pytest

SANITIZED = bool(os.environ.get("ZOVUDAVEVIV_SANITIZED"))


def unless_sanitized(reason):
    """Skips the test in the sanitizer build, for the reason given."""
    return pytest.mark.skipif(SANITIZED, reason=reason)
