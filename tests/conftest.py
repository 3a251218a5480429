import os
import sys

import pytest


def pytest_report_header(config):
    sanitized = " (sanitizers)" if os.environ.get("GORLIX_SANITIZED") else ""
    return f"interpreter: {sys.executable}{sanitized}"


@pytest.fixture
def sanitized():
    """True when the modules run under AddressSanitizer/UBSan."""
    return bool(os.environ.get("GORLIX_SANITIZED"))
