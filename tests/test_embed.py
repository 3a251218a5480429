"""The modules in a program that embeds CPython, finalises it and starts it again.

The shared libraries stay loaded across the rounds while every object of the first interpreter is gone:
whatever a module kept from its first import must be made afresh by the second.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

# The work happens in processes these tests start: the leak hunt runs them once.
pytestmark = pytest.mark.in_child_processes

SOURCE = pathlib.Path(__file__).parent / "embed" / "embed.c"

# Every module imported and used in each round; the quit registration must be there once per round.
SCRIPT = r"""
import sys
import gorlix.base as base
import gorlix.controller as controller
import gorlix.plexaview as plexaview
import gorlix.touch as touch
from gorlix.testing import VirtualController

assert base.get_quit_count() == 1, base.get_quit_count()
assert issubclass(base.error, RuntimeError) and base.error.__module__ == "gorlix.base"

for call, message in ((controller.get_count, "Controller system not initialized"),
                      (lambda: touch.get_finger(-1, 0), "video system not initialized")):
    try:
        call()
    except base.error as exc:
        assert str(exc) == message, exc
    else:
        raise AssertionError("no error")

controller.init()
with VirtualController("") as pad:
    c = controller.Controller(pad.device_index)
    mapping = c.get_mapping()
    assert (mapping["a"], mapping["leftx"], mapping["platform"]) == ("b0", "a0", "Linux"), mapping
    # Keys are this interpreter's interned names, not ones an earlier interpreter left behind.
    assert all(sys.intern(key) is key for key in mapping), "stale keys"
    assert c.set_mapping(mapping) >= 0
    base.quit()  # the quit callback registered in this interpreter
    assert not controller.get_init()
    controller.init()
    assert not c.get_init()
    del c
controller.quit()


class Bytes(plexaview.BufferMixin):
    def __init__(self, data):
        self.data = data

    def _get_buffer(self, view, flags):
        view.get_buffer(self.data, flags)

    def _release_buffer(self, view):
        pass


assert bytes(memoryview(Bytes(b"round %d" % ROUND))) == b"round %d" % ROUND
print("round", ROUND, "ok", flush=True)
"""


def _config():
    """python3.X-config of the running interpreter (a debug one has its own), or None."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    bindir = pathlib.Path(sysconfig.get_config_var("BINDIR") or "")
    names = [f"python{version}-config"]
    if hasattr(sys, "gettotalrefcount"):
        names = [f"python{version}-dbg-config", f"python{version}d-config"]
    for name in names:
        if (bindir / name).exists():
            return str(bindir / name)
    return None


@pytest.fixture(scope="module")
def embed(tmp_path_factory):
    config = _config()
    if config is None or shutil.which("cc") is None:
        pytest.skip("no python-config or C compiler for this interpreter")
    # The tools run without the sanitizer runtime a sanitized test run preloads: their own leaks are not ours.
    tools_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], capture_output=True,
                           text=True, check=True, env=tools_env).stdout.split()
    program = tmp_path_factory.mktemp("embed") / "embed"
    subprocess.run(["cc", "-o", str(program), str(SOURCE), *flags], check=True, capture_output=True,
                   env=tools_env)
    return program


def _run(embed, rounds, script):
    # The embedded interpreter starts from the base installation: the venv's site folder is added as
    # a site folder, so that its .pth files run too (an editable install is found through one).
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    env.pop("PYTHONSTARTUP", None)
    prelude = f"import site\nsite.addsitedir({sysconfig.get_paths()['purelib']!r})\n"
    return subprocess.run([str(embed), str(rounds), prelude + script], capture_output=True, text=True,
                          env=env, timeout=120)


def _run_rounds(embed, rounds, script):
    done = _run(embed, rounds, script)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def test_two_interpreters_one_after_the_other(embed):
    done = _run(embed, 2, SCRIPT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split("\n")[:2] == ["round 0 ok", "round 1 ok"]


def test_a_new_interpreter_starts_with_no_quit_callbacks(embed):
    # Only the first round imports the controller: its callback, registered there, is not the second
    # round's to run (the module's objects and state went with the first interpreter).
    script = ("import gorlix.base as base\n"
              "if ROUND == 0:\n"
              "    import gorlix.controller\n"
              "print(ROUND, base.get_quit_count(), flush=True)\n")
    assert _run_rounds(embed, 2, script) == ["0 1", "1 0"]
