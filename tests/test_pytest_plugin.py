"""gorlix's pytest plugin (the virtual_controller fixtures), as a user's suite
meets it: installed through its entry point, run by a real pytest in a
subprocess, with test bodies that leave SDL in every state they can."""

import json

import pytest

# The work happens in processes these tests start: the leak hunt runs them once.
pytestmark = pytest.mark.in_child_processes

pytest_plugins = ["pytester"]

# After each test's teardown, what is left of SDL and of the devices the test
# kept in KEPT: the fixtures must have undone it all, whatever the body did.
CONFTEST = '''
import ctypes, json, os
import pytest
import gorlix

SDL = ctypes.CDLL(gorlix.sdl_library())
SDL.SDL_WasInit.argtypes = [ctypes.c_uint32]
KEPT = []

@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield
    state = {"gamecontroller": bool(SDL.SDL_WasInit(0x2000)),
             "joystick": bool(SDL.SDL_WasInit(0x200)),
             "attached": [pad.attached for pad in KEPT],
             "last_rumbles": [pad.rumbles[-1:] for pad in KEPT]}
    KEPT.clear()
    with open(os.environ["STATE_FILE"], "a") as f:
        f.write(json.dumps([item.name, state]) + "\\n")
'''

TESTS = '''
import pytest
from gorlix import base, controller
from conftest import KEPT

def test_reads_an_axis(virtual_controller):
    KEPT.append(virtual_controller)
    pad = controller.Controller(virtual_controller.device_index)
    virtual_controller.set_axis(0, -32768)
    assert pad.get_axis(0) == -32768 and controller.get_init()

def test_fails_with_a_rumble_running(virtual_controller):
    KEPT.append(virtual_controller)
    pad = controller.Controller(virtual_controller.device_index)
    assert pad.rumble(1.0, 1.0, 60000)
    assert False, "on purpose"

def test_stops_the_subsystem_itself(virtual_controller):
    KEPT.append(virtual_controller)
    controller.Controller(virtual_controller.device_index)
    controller.quit()

def test_core_quit(virtual_controller):
    KEPT.append(virtual_controller)
    controller.Controller(virtual_controller.device_index).rumble(0.5, 0.5, 60000)
    base.quit()

def test_unplugs_itself(virtual_controller):
    KEPT.append(virtual_controller)
    pad = controller.Controller(virtual_controller.device_index)
    virtual_controller.detach()
    assert not pad.attached()

def test_several(virtual_controllers):
    pads = [virtual_controllers("one"), virtual_controllers("two", rumble=False),
            virtual_controllers(None, game_controller=False)]
    KEPT.extend(pads)
    assert len({pad.device_index for pad in pads}) == 3
    assert [controller.is_controller(pad.device_index) for pad in pads] == [True, True, False]
    pads[1].detach()
    assert controller.Controller(pads[0].device_index).name == "one"

@pytest.fixture
def running_before():
    controller.init()
    yield
    controller.quit()

def test_leaves_a_running_subsystem_running(running_before, virtual_controller):
    KEPT.append(virtual_controller)
    assert controller.Controller(virtual_controller.device_index).attached()
'''

CLEAN = {"gamecontroller": False, "joystick": False}


@pytest.fixture
def outcome(pytester, tmp_path, monkeypatch):
    """Runs the user's suite once; (pytest's outcomes, state after each test)."""
    state_file = tmp_path / "state.jsonl"
    monkeypatch.setenv("STATE_FILE", str(state_file))
    pytester.makeconftest(CONFTEST)
    pytester.makepyfile(test_user=TESTS)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    states = dict(json.loads(line) for line in state_file.read_text().splitlines())
    return result, states


def test_a_users_suite_with_the_fixtures(outcome):
    result, states = outcome
    result.assert_outcomes(passed=6, failed=1)
    assert "on purpose" in result.stdout.str()
    clean = {**CLEAN, "attached": [False], "last_rumbles": [[]]}
    assert states["test_reads_an_axis"] == clean
    assert states["test_unplugs_itself"] == clean
    assert states["test_stops_the_subsystem_itself"] == clean
    # A rumble the body left running is stopped on the device before it is unplugged.
    for name in ("test_fails_with_a_rumble_running", "test_core_quit"):
        assert states[name] == {**clean, "last_rumbles": [[[0, 0]]]}, name
    assert states["test_several"] == {**CLEAN, "attached": [False] * 3,
                                      "last_rumbles": [[], [], []]}
    # Not the fixture's to stop: the test's own fixture stops it after.
    assert states["test_leaves_a_running_subsystem_running"] == clean
