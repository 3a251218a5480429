import json
import os
import sys

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("gorlix", "reliability checks")
    group.addoption("--long", action="store_true",
                    help="the long forms of the sweeps, property tests and churn (default: the quick forms)")
    group.addoption("--refleaks", metavar="WARMUPS:RUNS",
                    help="run every test WARMUPS times, then RUNS times more, and fail on any test whose "
                         "reference or memory-block count grows on each of those runs (debug interpreter)")
    group.addoption("--figures", metavar="FILE",
                    help="write what the reliability checks tried (counts, JSON) to FILE")


class Tally:
    """What the reliability checks tried, by name: allocation-failure paths, examples, cycles.

    Counts are kept only while `counting` is on: the reference-leak runs repeat each test and must not multiply them.
    """

    def __init__(self, long):
        self.long = long
        self.counting = True
        self.counts = {}

    def add(self, name, n=1):
        if self.counting:
            self.counts[name] = self.counts.get(name, 0) + n


def pytest_configure(config):
    config.addinivalue_line("markers", "measures_growth: the test measures its own allocation growth over "
                                       "thousands of calls; the reference-leak hunt runs it once")
    config.gorlix_tally = Tally(config.getoption("long"))
    counts = config.getoption("refleaks")
    if counts:
        import refleaks
        config.pluginmanager.register(refleaks.RefLeaks(config, counts), "gorlix-refleaks")


def pytest_sessionfinish(session):
    path = session.config.getoption("figures")
    if path:
        data = {"counts": session.config.gorlix_tally.counts}
        hunter = session.config.pluginmanager.get_plugin("gorlix-refleaks")
        if hunter is not None:
            data["refleaks"] = hunter.summary()
        with open(path, "w") as f:
            json.dump(data, f, indent=1)


def pytest_report_header(config):
    sanitized = " (sanitizers)" if os.environ.get("GORLIX_SANITIZED") else ""
    return f"interpreter: {sys.executable}{sanitized}"


@pytest.fixture
def sanitized():
    """True when the modules run under AddressSanitizer/UBSan."""
    return bool(os.environ.get("GORLIX_SANITIZED"))


@pytest.fixture(scope="session")
def tally(request):
    """Counts of what a reliability check tried (see Tally); `tally.long` asks for the long form."""
    return request.config.gorlix_tally
