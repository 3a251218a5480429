"""python -m gorlix: a short report of what is installed and whether it works."""

import importlib
import sys

MODULES = ("base", "color", "joystick", "plexaview", "controller", "touch")


def _load(name):
    try:
        return importlib.import_module(f"gorlix.{name}"), None
    except Exception as exc:  # report, don't stop: the other modules may work
        return None, f"{type(exc).__name__}: {exc}"


def main() -> int:
    import gorlix

    print(f"gorlix {gorlix.__version__} on Python {sys.version.split()[0]}")
    loaded = {}
    for name in MODULES:
        module, error = _load(name)
        loaded[name] = module
        print(f"  gorlix.{name:<11} {'ok' if module else 'FAILED  ' + error}")
    failed = [name for name, module in loaded.items() if module is None]

    controller = loaded["controller"]
    if controller is not None and hasattr(controller, "init"):
        try:
            controller.init()
            count = controller.get_count()
            print(f"joysticks: {count}")
            for index in range(count):
                if controller.is_controller(index):
                    pad = controller.Controller(index)
                    print(f"  {index}: game controller {pad.name!r}")
                else:
                    print(f"  {index}: joystick (not a game controller)")
            controller.quit()
        except Exception as exc:
            print(f"controller: {type(exc).__name__}: {exc}")

    touch = loaded["touch"]
    if touch is not None and hasattr(touch, "get_num_devices"):
        print(f"touch devices: {touch.get_num_devices()}")

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
