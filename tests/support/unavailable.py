"""What a test does when something it needs from the machine is missing.

Locally a missing browser, display or tool skips the test with the reason;
under CI, whose set-up installs all of them, the same absence is a failure,
so that a broken set-up cannot pass as a run of skipped tests.
"""

from __future__ import annotations

import os

import pytest


def unavailable(reason: str):
    """Skip with `reason`, or fail with it under CI."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)
