"""Virtual game controllers: test game input without hardware.

``VirtualController`` plugs an SDL virtual device into the process's SDL, the
one ``gorlix.controller`` drives, so code under test sees an ordinary device::

    from gorlix import controller
    from gorlix.testing import VirtualController

    controller.init()
    with VirtualController("Test Pad") as pad:
        c = controller.Controller(pad.device_index)
        pad.set_axis(0, -32768)
        assert c.get_axis(0) == -32768
        c.rumble(1.0, 0.5, 0)
        assert pad.rumbles[-1] == (65535, 32767)
        c.quit()
    controller.quit()

API
---
``VirtualController(name="gorlix virtual controller", *, vendor_id=0,
product_id=0, game_controller=True, rumble=True, led=True, axes=None,
buttons=None, hats=0)``
    Describes a device; nothing is plugged in until ``attach()`` or ``with``.
    ``name`` is the device name SDL reports (``None``: SDL's default name). A
    game controller has 6 axes and 21 buttons (SDL's game-controller axes and
    buttons, in SDL's order) and SDL builds a mapping for it. With
    ``game_controller=False`` the device is a plain joystick with 2 axes and
    2 buttons that SDL does not treat as a game controller. ``axes`` and
    ``buttons`` (0..255) give other counts (a plain joystick with 6 axes and
    16 buttons, to stand for a pad SDL does not know), and ``hats`` (0..255)
    adds hats, which neither kind has otherwise. ``rumble=False`` or
    ``led=False`` make the device refuse those requests, as hardware without
    motors or a light does. ``vendor_id`` and ``product_id`` (0..65535) go
    into the device's GUID.

``attach()`` -> self
    Plugs the device in. Starts SDL's joystick subsystem if needed and holds a
    reference on it while attached, so ``gorlix.controller.quit()`` does not
    pull the device away. ``with VirtualController(...) as pad`` attaches on
    entry and detaches on exit.

``detach()``
    Unplugs the device (a hotplug removal: ``Controller.attached()`` turns
    False) and releases everything the kit holds: its own open of the device
    and its subsystem reference. Safe to call again; ``attach()`` plugs the
    device in anew, as a new SDL instance.

``device_index``
    The device's current SDL joystick index, to pass to ``Controller(...)``,
    ``is_controller(...)`` or ``Joystick(...)``. Indices shift as devices come
    and go, so it is looked up on every read. RuntimeError when the device is
    not plugged in.

``instance_id``
    SDL's joystick instance id for this attachment, -1 while detached.

``attached``
    True while the device is plugged in.

``set_axis(axis, value)``, ``set_button(button, pressed)``, ``set_hat(hat, value)``
    Set an input of the device (axis value -32768..32767, hat value SDL's
    ``SDL_HAT_*`` bits: up 1, right 2, down 4, left 8) and update SDL's
    joystick state, so reads made next see the value. RuntimeError for an
    input the device does not have, or while detached.

``rumbles``, ``leds``
    Lists of ``(low, high)`` motor strengths and ``(red, green, blue)`` colours,
    oldest first, exactly as SDL handed them to the device (the most recent
    1024 of each are kept). SDL itself skips a rumble request repeating the
    current pair, and an LED colour repeating the last one within a short
    interval: such requests succeed without reaching the device or the lists.
    SDL also resends a running rumble now and then, and stops it (``(0, 0)``)
    when its duration has run out at a later update. ``clear_records()``
    empties both lists.

``stop_rumble()``
    Stops a rumble running on the device through SDL, as a game's stop would
    (``(0, 0)`` in ``rumbles`` when one was running); nothing to do while
    detached. A ``Controller`` closed meanwhile leaves the motors running: the
    kit's own open of the device keeps SDL's rumble alive until the unplug.

The device reports success to SDL as the SDL in use expects, so ``rumble()``
and ``set_led()`` on it return True on classic SDL 2 and on sdl2-compat (SDL
2's API over SDL 3) alike. sdl2-compat is recognised when the process has
libSDL3 loaded and SDL reports 2.32.50 or later (sdl2-compat's numbering);
the version is read on ``attach()``.

Leave the ``with`` block (or call ``detach()``) before stopping SDL's joystick
subsystem from outside, and close the ``Controller`` objects on the device
before that: SDL frees the joysticks of a stopped subsystem underneath them.

A ``detach()`` (or the last reference dropped) from code that SDL runs inside
a call (an event watcher inside ``set_axis``, say) forgets the device at once
and unplugs it when the outermost call is back. The kit sets an SDL hint of its
own, ``GORLIX_TESTING_VIRTUAL_EPOCH``: on sdl2-compat, which numbers instance
ids from 0 again after ``SDL_Quit()``, the hint gone is how the kit tells that
SDL was shut down, so clearing it (``SDL_ResetHints()``) makes the kit take its
devices there for unplugged; classic SDL 2 does not need it.

With pytest, the fixtures ``virtual_controller`` and ``virtual_controllers``
(a factory), which the package's plugin provides, do all of this for a test:
see ``gorlix.pytest_plugin``.
"""

from types import TracebackType

from gorlix import _virtual

__all__ = ["VirtualController"]


class VirtualController:
    """An SDL virtual game controller (or plain joystick) for tests; see the module docstring."""

    def __init__(self, name: str | None = "gorlix virtual controller", *, vendor_id: int = 0,
                 product_id: int = 0, game_controller: bool = True, rumble: bool = True,
                 led: bool = True, axes: int | None = None, buttons: int | None = None,
                 hats: int = 0) -> None:
        self._device = _virtual.VirtualDevice(
            name, vendor_id=vendor_id, product_id=product_id,
            game_controller=game_controller, rumble=rumble, led=led,
            axes=-1 if axes is None else axes, buttons=-1 if buttons is None else buttons,
            hats=hats)
        self.name = name
        self.game_controller = game_controller

    def attach(self) -> "VirtualController":
        """Plug the device in and return self.

        Starts SDL's joystick subsystem if needed and holds a reference on it
        while attached. Each attach is a new SDL instance of the device."""
        self._device.attach()
        return self

    def detach(self) -> None:
        """Unplug the device, as a hotplug removal, and release the kit's own open
        of it and its subsystem reference. Safe to call again."""
        self._device.detach()

    def __enter__(self) -> "VirtualController":
        """Attach; the ``with`` block's exit detaches."""
        return self.attach()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        """Detach, whether the block raised or not (its exception goes on)."""
        self.detach()

    @property
    def device_index(self) -> int:
        """The device's current SDL joystick index, for ``Controller(...)`` and
        ``is_controller(...)``: looked up on every read, since indices shift as
        devices come and go. RuntimeError while detached."""
        index = self._device.device_index
        if index < 0:
            raise RuntimeError("virtual controller is not attached")
        return index

    @property
    def instance_id(self) -> int:
        """SDL's joystick instance id for this attachment; -1 while detached."""
        return self._device.instance_id

    @property
    def attached(self) -> bool:
        """True while the device is plugged in."""
        return self._device.attached

    def set_axis(self, axis: int, value: int) -> None:
        """Set an axis (-32768..32767) and update SDL's joystick state, so the next
        read sees it. RuntimeError for an axis the device lacks, or detached."""
        self._device.set_axis(axis, value)

    def set_button(self, button: int, pressed: bool) -> None:
        """Press or release a button and update SDL's joystick state.
        RuntimeError for a button the device lacks, or while detached."""
        self._device.set_button(button, pressed)

    def set_hat(self, hat: int, value: int) -> None:
        """Set a hat to a position (SDL_HAT_* bits: up 1, right 2, down 4, left 8)
        and update SDL's joystick state. RuntimeError for a hat the device lacks,
        or while detached."""
        self._device.set_hat(hat, value)

    @property
    def rumbles(self) -> list[tuple[int, int]]:
        """The ``(low, high)`` motor strengths SDL handed the device, oldest first
        (the last 1024). A repeat of the current pair never reaches the device;
        ``(0, 0)`` is a stop."""
        return self._device.rumbles

    @property
    def leds(self) -> list[tuple[int, int, int]]:
        """The ``(red, green, blue)`` colours SDL handed the device, oldest first
        (the last 1024). SDL skips a colour repeating the last one within a short
        interval."""
        return self._device.leds

    def stop_rumble(self) -> None:
        """Stop a rumble running on the device, as SDL's request of strength 0
        for 0 ms (recorded as ``(0, 0)`` when one was running). Nothing to do
        while detached."""
        self._device.stop_rumble()

    def clear_records(self) -> None:
        """Empty ``rumbles`` and ``leds``."""
        self._device.clear_records()

    def __repr__(self) -> str:
        state = f"index {self._device.device_index}" if self.attached else "detached"
        return f"<VirtualController {self.name!r} {state}>"
