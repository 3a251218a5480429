import json
import os
import shlex
import shutil
import subprocess
import sys
import uuid

import pytest

# The pane and SDL helpers hold checks that were the test modules' own: their failures show values too.
pytest.register_assert_rewrite("sdl", "terminal")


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


# ---------------------------------------------------------------------------
# SDL, controllers and the kit's virtual devices (imported in the fixtures: the suite must first find
# the built package, see _require_the_built_package)


@pytest.fixture
def sdl_stopped():
    """SDL's joystick and game-controller subsystems stopped before and after."""
    import sdl

    sdl.stop_everything()
    yield
    sdl.stop_everything()


@pytest.fixture
def running(sdl_stopped):
    """The game-controller subsystem started by the module; SDL fully stopped afterwards."""
    from gorlix import controller

    controller.init()
    yield


@pytest.fixture
def pad(running):
    from gorlix.testing import VirtualController

    # Named "": its GUID carries CRC 0, so SDL applies new mappings to it at once.
    with VirtualController("") as device:
        yield device


@pytest.fixture
def clean_sdl():
    """SDL fully stopped before and after; the inspector must stop what it started.
    Indices in these tests count on no joystick hardware being plugged in."""
    import sdl
    from gorlix import controller

    everything = sdl.BOTH | sdl.INIT_VIDEO
    sdl.quit_fully(everything)
    controller.init()
    hardware = controller.get_count()
    controller.quit()
    if hardware:
        pytest.skip(f"{hardware} joystick(s) plugged in")
    yield
    try:
        assert not sdl.was_init(sdl.INIT_GAMECONTROLLER)
    finally:
        sdl.quit_fully(everything)


# ---------------------------------------------------------------------------
# Xvfb and tmux


@pytest.fixture(scope="module")
def xserver(tmp_path_factory):
    from xserver import running_xvfb

    with running_xvfb(tmp_path_factory.mktemp("xvfb")) as display:
        yield display


@pytest.fixture
def screen(xserver, monkeypatch):
    from xserver import TouchScreen, start_mouse_touch_video, stop_mouse_touch_video

    monkeypatch.setenv("DISPLAY", xserver)
    monkeypatch.setenv("SDL_VIDEODRIVER", "x11")
    screen = TouchScreen(xserver)
    old_hint = start_mouse_touch_video()
    try:
        screen.open()
        yield screen
    finally:
        # A fresh video subsystem per test: asking SDL about an unknown touch id
        # makes it drop every touch device, the mouse's included.
        screen.close()
        stop_mouse_touch_video(old_hint)


@pytest.fixture
def pane(request, tmp_path, clean_sdl):
    """A 100x32 pane, or of the (columns, rows) given by indirect parametrization."""
    from terminal import PROMPT, Pane
    from xserver import plain_env

    columns, rows = getattr(request, "param", (100, 32))
    if shutil.which("tmux") is None or shutil.which("bash") is None:
        pytest.skip("tmux and bash are needed for the live view")
    # The inspector runs under the same interpreter and sanitizer settings as the tests.
    keep = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC",
            "GORLIX_SANITIZED")
    env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in keep if k in os.environ)
    python = shlex.quote(sys.executable)
    # exec: the shell's job is the inspector itself, as when typed in by hand.
    (tmp_path / "gorlix.sh").write_text(f'exec env {env} {python} -P -m gorlix "$@"\n')
    (tmp_path / "python.sh").write_text(f'exec env {env} {python} -P "$@"\n')
    socket = f"gorlix-insp-{os.getpid()}-{uuid.uuid4().hex[:12]}"
    pane = Pane(socket, tmp_path)
    shell = f"env PS1='{PROMPT} ' HISTFILE= bash --norc --noprofile -i"
    path = None
    pane.tmux("-f", "/dev/null", "new-session", "-d", "-s", "insp", "-x", str(columns), "-y", str(rows),
              "-c", str(tmp_path), shell)
    try:
        path = pane.tmux("display-message", "-p", "#{socket_path}").strip()
        pane.wait_for_prompt()
        yield pane
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], env=plain_env(),
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        # The server leaves its socket file behind.
        if path and os.path.basename(path) == socket and os.path.exists(path):
            os.unlink(path)
