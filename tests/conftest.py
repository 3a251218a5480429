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
    group.addoption("--shard", metavar="I/K",
                    help="run only every K-th test, starting from the I-th (0-based), so that K processes "
                         "share the suite")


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


def _require_the_built_package():
    """The suite tests the installed package: without one, one line says what to run."""
    try:
        import gorlix.plexaview  # noqa: F401  (a built module, and one that needs no SDL)
    except ImportError as exc:
        raise pytest.UsageError(
            f"gorlix is not installed with its built modules for {sys.executable} ({exc}): install it there "
            f"first (`{sys.executable} -m pip install .` in the checkout), or run every test with "
            "`bash tools/test.sh`, which makes its own venvs") from None


def pytest_configure(config):
    _require_the_built_package()
    config.addinivalue_line("markers", "measures_growth: the test measures its own allocation growth over "
                                       "thousands of calls; the reference-leak hunt runs it once")
    config.addinivalue_line("markers", "in_child_processes: the test's work runs in processes it starts (a "
                                       "terminal session, an embedded interpreter, a user's suite); the "
                                       "reference-leak hunt runs it once, as no leak of theirs can show in its own")
    config.gorlix_tally = Tally(config.getoption("long"))
    counts = config.getoption("refleaks")
    if counts:
        import refleaks
        config.pluginmanager.register(refleaks.RefLeaks(config, counts), "gorlix-refleaks")


# Fixtures whose tests work through child processes (see the in_child_processes marker).
CHILD_PROCESS_FIXTURES = {"pane"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if CHILD_PROCESS_FIXTURES.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.in_child_processes)
    shard = config.getoption("shard")
    if not shard:
        return
    try:
        i, k = (int(n) for n in shard.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard wants I/K, not {shard!r}") from None
    if not 0 <= i < k:
        raise pytest.UsageError(f"--shard wants 0 <= I < K, not {shard!r}")
    # Every K-th test rather than whole files: the slow files are spread over the shards.
    kept = [item for n, item in enumerate(items) if n % k == i]
    dropped = [item for n, item in enumerate(items) if n % k != i]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = kept


def pytest_sessionstart(session):
    """With GORLIX_SDL_FLAVOUR set (tools/test.sh's legs), proves that the SDL
    loaded is that flavour: "classic" or "compat", optionally with "-X.Y.Z",
    and, with GORLIX_SDL_DIR, that libSDL2 comes from that folder."""
    import flavours
    wanted = os.environ.get("GORLIX_SDL_FLAVOUR")
    if not wanted:
        return
    flavour, _, version = wanted.partition("-")
    problems = []
    if flavour != flavours.FLAVOUR:
        problems.append(f"flavour {flavours.FLAVOUR}, not {flavour}")
    loaded = ".".join(map(str, flavours.VERSION))
    if version and version != loaded:
        problems.append(f"version {loaded}, not {version}")
    folder = os.environ.get("GORLIX_SDL_DIR")
    if folder:
        sdl2 = [p for p in flavours.mapped_libraries() if "/libSDL2-2.0.so" in p]
        if not sdl2 or any(os.path.dirname(os.path.realpath(p)) != os.path.realpath(folder) for p in sdl2):
            problems.append(f"libSDL2 mapped from {sdl2}, not from {folder}")
    if problems:
        raise pytest.UsageError(f"GORLIX_SDL_FLAVOUR={wanted}, but this process runs "
                                f"{flavours.DESCRIPTION}: " + "; ".join(problems))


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
    import flavours
    return [f"interpreter: {sys.executable}{sanitized}", flavours.DESCRIPTION]


@pytest.fixture
def sanitized():
    """True when the modules run under AddressSanitizer/UBSan."""
    return bool(os.environ.get("GORLIX_SANITIZED"))


@pytest.fixture(scope="session")
def tally(request):
    """Counts of what a reliability check tried (see Tally); `tally.long` asks for the long form."""
    return request.config.gorlix_tally
