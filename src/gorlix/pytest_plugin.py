"""pytest fixtures for testing game input without hardware.

Installed with gorlix, this plugin gives every test suite two fixtures:

``virtual_controller``
    A ``gorlix.testing.VirtualController`` plugged in for the test, with SDL's
    game-controller subsystem running::

        from gorlix import controller

        def test_jump(virtual_controller):
            pad = controller.Controller(virtual_controller.device_index)
            virtual_controller.set_button(0, True)
            assert pad.get_button(0)

``virtual_controllers``
    A factory for several: ``virtual_controllers(name, **options)`` plugs in
    one more device (the options of ``VirtualController``) and returns it.

After the test, whatever it did, a rumble still running on the devices is
stopped, every ``Controller`` object is closed, the subsystem the fixture
started is stopped and the devices are unplugged. A subsystem that was already running before
the test is left running, and so are the ``Controller`` objects on it.
"""

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

import pytest

# pytest loads the plugin in every session: the modules load only when a
# test asks for a fixture.
if TYPE_CHECKING:
    from gorlix.testing import VirtualController

__all__ = ["virtual_controller", "virtual_controllers"]


@pytest.fixture
def virtual_controllers() -> Iterator[Callable[..., "VirtualController"]]:
    """A factory: ``virtual_controllers(name, **options)`` plugs in one more
    virtual controller for the test and returns it; all are unplugged after."""
    from gorlix import controller
    from gorlix.testing import VirtualController

    started = not controller.get_init()
    controller.init()
    plugged: list[VirtualController] = []

    def plug(name: str | None = "gorlix virtual controller", **options: Any) -> VirtualController:
        device = VirtualController(name, **options)
        device.attach()
        plugged.append(device)
        return device

    try:
        yield plug
    finally:
        try:
            _stop_rumbles(plugged)
            if started:
                controller.quit()
        finally:
            _unplug(plugged)


def _stop_rumbles(devices: "list[VirtualController]") -> None:
    # Closing a Controller leaves the motors running: the kit's own open of the
    # device keeps SDL's joystick, and its rumble, alive until the unplug. The
    # kit checks and stops in one step, which no other thread's unplug can split.
    for device in devices:
        device.stop_rumble()


def _unplug(devices: "list[VirtualController]") -> None:
    # Every device is unplugged even if one of them fails; the first error is raised.
    error: BaseException | None = None
    for device in reversed(devices):
        try:
            device.detach()
        except BaseException as exc:  # noqa: BLE001 - reported once all are unplugged
            error = error or exc
    if error is not None:
        raise error


@pytest.fixture
def virtual_controller(
        virtual_controllers: Callable[..., "VirtualController"]) -> "VirtualController":
    """One virtual game controller plugged in for the test (6 axes, 21 buttons,
    rumble and LED), with SDL's game-controller subsystem running."""
    return virtual_controllers()
