"""A user program that touches every public name of the package, for
mypy --strict (tests/typing/check.py). It is checked, never run; each
`type: ignore` marks a call the stubs must reject (strict mode reports an
ignore that is no longer needed)."""

import ctypes
from collections.abc import Callable
from typing import assert_type

import gorlix
from gorlix import base, color, controller, joystick, plexaview, testing, touch
from gorlix.plexaview import BufferMixin, Py_buffer


def package() -> None:
    assert_type(gorlix.__version__, str)
    lib = ctypes.CDLL(gorlix.sdl_library())
    lib.SDL_PumpEvents()


class Bytes(BufferMixin):
    """An exporter with an __init__ of its own, handing requests on."""

    def __init__(self, payload: bytes, *, label: str = "") -> None:
        self.payload = payload
        self.label = label

    def _get_buffer(self, view: Py_buffer, flags: int) -> None:
        view.get_buffer(self.payload, flags)

    def _release_buffer(self, view: Py_buffer) -> None:
        assert not view.readonly or view.obj is not None


def buffers() -> None:
    exporter = Bytes(b"abc", label="x")
    # A BufferMixin is a Buffer on every supported version.
    assert_type(bytes(memoryview(exporter)), bytes)
    assert_type(bytearray(exporter), bytearray)
    view = Py_buffer()
    view.get_buffer(exporter, plexaview.PyBUF_FULL_RO)
    fields: tuple[object, ...] = (
        view.obj, view.buf, view.len, view.readonly, view.itemsize, view.format, view.ndim,
        view.shape, view.strides, view.suboffsets, view.internal)
    assert len(fields) == 11 and bool(view)
    view.release_buffer()
    raw = (ctypes.c_char * plexaview.PyBUFFER_SIZEOF)()
    outside = Py_buffer(ctypes.addressof(raw), filled=False, preserve=True)
    outside.buf, outside.len, outside.itemsize, outside.ndim = None, 0, 1, 0
    outside.obj, outside.format, outside.shape, outside.strides = None, None, None, None
    outside.suboffsets, outside.internal, outside.readonly = None, None, True
    flags: list[int] = [
        plexaview.PyBUF_SIMPLE, plexaview.PyBUF_WRITABLE, plexaview.PyBUF_STRIDES,
        plexaview.PyBUF_ND, plexaview.PyBUF_C_CONTIGUOUS, plexaview.PyBUF_F_CONTIGUOUS,
        plexaview.PyBUF_ANY_CONTIGUOUS, plexaview.PyBUF_INDIRECT, plexaview.PyBUF_FORMAT,
        plexaview.PyBUF_STRIDED, plexaview.PyBUF_STRIDED_RO, plexaview.PyBUF_RECORDS,
        plexaview.PyBUF_RECORDS_RO, plexaview.PyBUF_FULL, plexaview.PyBUF_FULL_RO,
        plexaview.PyBUF_CONTIG, plexaview.PyBUF_CONTIG_RO]
    assert len(flags) == 17
    Py_buffer().get_buffer(12)  # type: ignore[arg-type]


def controllers() -> None:
    controller.init()
    assert_type(controller.get_init(), bool)
    for index in range(controller.get_count()):
        if not controller.is_controller(index):
            continue
        pad = controller.Controller(index)
        assert_type(pad.id, int)
        assert_type(pad.name, str | None)
        assert_type(pad.get_axis(0), int)
        assert_type(pad.get_button(0), bool)
        assert_type(pad.attached(), bool)
        mapping: dict[str, str] = pad.get_mapping()
        assert_type(pad.set_mapping(mapping), int)
        assert_type(pad.rumble(0.5, 1.0, 100), bool)
        pad.stop_rumble()
        assert_type(pad.set_led("#ff8000"), bool)
        assert_type(pad.set_led("#ff8000ff"), bool)
        assert_type(pad.set_led((255, 128, 0)), bool)
        assert_type(pad.set_led((255, 128, 0, 255)), bool)
        assert_type(pad.set_led([1, 2, 3]), bool)
        pad.set_led(12)  # type: ignore[arg-type]
        pad.set_led(b"#ff8000")  # type: ignore[arg-type]
        stick: joystick.Joystick = pad.as_joystick()
        same = controller.Controller.from_joystick(stick)
        if not same.get_init():
            same.init()
        same.quit()
    controller.quit()


def sticks() -> None:
    device = joystick.Joystick(0)
    assert_type(device.get_id(), int)
    assert_type(device.get_name(), str)
    assert_type(device.get_guid(), str)
    joystick.update()


def touches() -> None:
    for index in range(touch.get_num_devices()):
        touchid = touch.get_device(index)
        assert_type(touch.get_num_fingers(touchid), int)
        finger = touch.get_finger(touchid, 0)
        if finger is not None:
            x: float = finger["x"]
            y: float = finger["y"]
            pressure: float = finger["pressure"]
            finger_id: int = finger["id"]
            print(finger_id, x, y, pressure)


def core() -> None:
    try:
        controller.Controller(0)
    except base.error as exc:
        message: str = str(exc)
        print(message)
    base.quit()
    assert_type(base.get_quit_count(), int)
    assert_type(color.to_rgba("#102030"), tuple[int, int, int, int])
    assert_type(color.to_rgba((1, 2, 3), min_components=3), tuple[int, int, int, int])
    color.to_rgba(7)  # type: ignore[arg-type]


def virtual_devices() -> None:
    with testing.VirtualController("pad", vendor_id=1, product_id=2, game_controller=True,
                                   rumble=True, led=False) as pad:
        assert_type(pad.device_index, int)
        assert_type(pad.instance_id, int)
        assert_type(pad.attached, bool)
        pad.set_axis(0, -32768)
        pad.set_button(0, True)
        assert_type(pad.rumbles, list[tuple[int, int]])
        assert_type(pad.leds, list[tuple[int, int, int]])
        pad.stop_rumble()
        pad.clear_records()
        print(pad.name, pad.game_controller)
    plain = testing.VirtualController(None, game_controller=False, axes=6, buttons=16,
                                      hats=1).attach()
    plain.set_hat(0, 4)
    plain.detach()


# A test of a user's game, with the package's pytest fixtures.
def test_with_fixtures(virtual_controller: testing.VirtualController,
                       virtual_controllers: Callable[..., testing.VirtualController]) -> None:
    second = virtual_controllers("second pad", rumble=False)
    assert controller.Controller(virtual_controller.device_index).get_axis(0) == 0
    assert second.device_index != virtual_controller.device_index
