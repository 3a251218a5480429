"""The sibling modules (gorlix.base, gorlix.color, gorlix.joystick) and the
C-API binding that gorlix.touch and gorlix.controller make while imported."""

import ctypes
import json
import subprocess
import sys
import textwrap

import pytest

import gorlix.base
import gorlix.color
import gorlix.joystick

ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p


def capi_table(module, length):
    """The module's C-API table, seen through its capsule."""
    name = f"{module.__name__}._GORLIX_C_API".encode()
    address = ctypes.pythonapi.PyCapsule_GetPointer(module._GORLIX_C_API, name)
    return (ctypes.c_void_p * length).from_address(address)


def run_python(script):
    """Runs the script in a fresh interpreter (same environment, so the same
    sanitizers)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=120)


def run_json(script):
    """Runs the script, which prints one JSON value as its last line; returns it."""
    proc = run_python(script)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


# --------------------------------------------------------------------------
# gorlix.base


def test_core_table_holds_the_error_type():
    table = capi_table(gorlix.base, 2)
    assert table[0] == id(gorlix.base.error)
    assert issubclass(gorlix.base.error, RuntimeError)
    assert (gorlix.base.error.__module__, gorlix.base.error.__name__) == ("gorlix.base", "error")


# The start of a script that registers quit callbacks from C through the core
# table, the way controller does.
REGISTER_FROM_C = """
        import ctypes
        import gorlix.base as base
        api = ctypes.pythonapi
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        table = (ctypes.c_void_p * 2).from_address(
            api.PyCapsule_GetPointer(base._GORLIX_C_API, b"gorlix.base._GORLIX_C_API"))
        QUIT = ctypes.CFUNCTYPE(None)
        register = ctypes.CFUNCTYPE(None, QUIT)(table[1])
"""


def test_quit_runs_callbacks_most_recent_first():
    # Registered from C through the table, the way controller does it; ten of
    # them, so the callback array has to grow. They stay registered, so they
    # run once more when the interpreter exits.
    proc = run_python(REGISTER_FROM_C + """
        callbacks = [QUIT(lambda name=name: print(name, end="", flush=True))
                     for name in "abcdefghij"]
        print(base.get_quit_count(), end=" ")
        for callback in callbacks:
            register(callback)
        print(base.get_quit_count(), end=" ")
        base.quit()
        print(end=" ")
        base.quit()
        print(end=" exit:", flush=True)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "0 10 jihgfedcba jihgfedcba exit:jihgfedcba"


# Registered in this process, once: the core module keeps them for the process's life and runs them at
# every quit() and at exit. Each notes its turn in a list of fixed size, so that other tests' quits
# allocate nothing that stays.
_IN_PROCESS = []
_TURNS = [None] * 17
_NEXT = [0]


def _note(n):
    _TURNS[_NEXT[0] % 17] = n
    _NEXT[0] += 1


def test_callbacks_registered_past_the_first_room_all_run():
    # In the test process itself, so that a memory checker watching it sees the array grow twice.
    if not _IN_PROCESS:
        table = capi_table(gorlix.base, 3)
        QUIT = ctypes.CFUNCTYPE(None)
        register = ctypes.CFUNCTYPE(None, QUIT)(table[1])
        before = gorlix.base.get_quit_count()
        _IN_PROCESS.extend(QUIT(lambda n=n: _note(n)) for n in range(17))
        for callback in _IN_PROCESS:
            register(callback)
        assert gorlix.base.get_quit_count() == before + 17
    _NEXT[0] = 0
    gorlix.base.quit()
    assert _NEXT[0] == 17 and _TURNS == list(range(16, -1, -1))  # each once, most recent first


def test_a_callback_registered_twice_runs_once():
    # A module whose import failed after its init ran registers again on the next import.
    proc = run_python(REGISTER_FROM_C + """
        a, b = QUIT(lambda: print("a", end="")), QUIT(lambda: print("b", end=""))
        for callback in (a, b, a, a, b):
            register(callback)
        print(base.get_quit_count(), end=" ")
        base.quit()
        import os, sys
        sys.stdout.flush()
        os._exit(0)  # not once more at exit
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "2 ba"


# --------------------------------------------------------------------------
# gorlix.color


@pytest.mark.parametrize(
    "color, min_components, rgba",
    [
        ((1, 2, 3), 3, (1, 2, 3, 255)),
        ([0, 128, 255, 7], 3, (0, 128, 255, 7)),
        ((True, False, 255, 0), 4, (1, 0, 255, 0)),
        ("#ff8000", 3, (255, 128, 0, 255)),
        ("#Ff800040", 4, (255, 128, 0, 64)),
    ],
)
def test_to_rgba_accepts(color, min_components, rgba):
    assert gorlix.color.to_rgba(color, min_components) == rgba


@pytest.mark.parametrize(
    "color, min_components, exc",
    [
        (0xFF8000, 3, TypeError),
        (b"#ff8000", 3, TypeError),
        (iter((1, 2, 3)), 3, TypeError),
        ((1, 2, 3.0), 3, TypeError),
        ((1, 2, "3"), 3, TypeError),
        ((1, 2), 3, ValueError),
        ((1, 2, 3, 4, 5), 3, ValueError),
        ((1, 2, 3), 4, ValueError),
        ((256, 0, 0), 3, ValueError),
        ((0, -1, 0), 3, ValueError),
        ((0, 0, 2**70), 3, ValueError),
        ("#ff8000", 4, ValueError),
        ("ff8000", 3, ValueError),
        ("#ff80g0", 3, ValueError),
        ("#ff800", 3, ValueError),
        ("", 3, ValueError),
    ],
)
def test_to_rgba_refuses(color, min_components, exc):
    with pytest.raises(exc):
        gorlix.color.to_rgba(color, min_components)


# --------------------------------------------------------------------------
# gorlix.joystick


class SubJoystick(gorlix.joystick.Joystick):
    pass


@pytest.mark.parametrize("cls", [gorlix.joystick.Joystick, SubJoystick])
@pytest.mark.parametrize("index", [0, 3, -(2**31), 2**31 - 1])
def test_joystick_keeps_its_index_after_the_header(cls, index):
    joystick = cls(index)
    assert joystick.get_id() == index
    # Controller reads the index straight from the struct, subclasses included.
    head = ctypes.c_int32.from_address(id(joystick) + object.__basicsize__)
    assert head.value == index


def test_joystick_construction():
    Joystick = gorlix.joystick.Joystick
    assert repr(Joystick(device_index=5)) == "<Joystick(5)>"
    for bad, exc in [("0", TypeError), (0.0, TypeError), (2**31, OverflowError)]:
        with pytest.raises(exc):
            Joystick(bad)


def test_joystick_table():
    table = capi_table(gorlix.joystick, 2)
    assert table[0] == id(gorlix.joystick.Joystick)
    factory = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_int32)(table[1])
    joystick = factory(-7)
    assert type(joystick) is gorlix.joystick.Joystick
    assert joystick.get_id() == -7


# --------------------------------------------------------------------------
# The binding, in fresh interpreters


NAMELESS_CAPSULE = """
    api = ctypes.pythonapi
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    api.PyCapsule_New.restype = ctypes.py_object
    target = ctypes.c_int(0)
    fake._GORLIX_C_API = api.PyCapsule_New(ctypes.addressof(target), None, None)
"""


@pytest.mark.parametrize(
    "plant, exc, message",
    [
        pytest.param("sys.modules['gorlix.base'] = None", "ModuleNotFoundError",
                     "import of gorlix.base halted; None in sys.modules", id="unimportable"),
        pytest.param("", "AttributeError", "_GORLIX_C_API", id="no-attribute"),
        pytest.param("fake._GORLIX_C_API = 42", "ImportError",
                     "gorlix.base._GORLIX_C_API is not a C-API capsule", id="not-a-capsule"),
        pytest.param("import gorlix.color; fake._GORLIX_C_API = gorlix.color._GORLIX_C_API",
                     "ValueError", "PyCapsule_GetPointer called with incorrect name",
                     id="other-table"),
        pytest.param(NAMELESS_CAPSULE, "ValueError",
                     "PyCapsule_GetPointer called with incorrect name", id="nameless-capsule"),
    ],
)
def test_touch_import_fails_with_the_binding_error(plant, exc, message):
    result = run_json(f"""
        import ctypes, json, sys, types
        fake = types.ModuleType("gorlix.base")
        sys.modules["gorlix.base"] = fake
        {textwrap.indent(textwrap.dedent(plant), " " * 8).strip()}
        try:
            import gorlix.touch
        except Exception as exc:
            failure = [type(exc).__name__, str(exc)]
        else:
            failure = None
        loaded = "gorlix.touch" in sys.modules
        # With the real gorlix.base back, a new import binds its table.
        del sys.modules["gorlix.base"]
        import gorlix.touch, gorlix.base
        raised = None
        try:
            gorlix.touch.get_num_fingers(0)
        except Exception as exc:
            raised = [type(exc) is gorlix.base.error, str(exc)]
        print(json.dumps([failure, loaded, raised]))
    """)
    failure, loaded, raised = result
    assert failure is not None and failure[0] == exc
    assert message in failure[1]
    assert not loaded
    assert raised == [True, "video system not initialized"]


def test_touch_needs_only_gorlix_base():
    result = run_json("""
        import json, sys
        sys.modules["gorlix.color"] = None
        sys.modules["gorlix.joystick"] = None
        import gorlix.touch, gorlix.base
        message = None
        try:
            gorlix.touch.get_finger(0, 0)
        except gorlix.base.error as exc:
            message = str(exc)
        print(json.dumps([message, gorlix.base.get_quit_count()]))
    """)
    # touch registers no quit callback: it never starts a subsystem.
    assert result == ["video system not initialized", 0]


def controller_state():
    """'missing' (not built), 'placeholder' (no Controller yet) or 'ready'."""
    proc = run_python("""
        try:
            import gorlix.controller as controller
        except ModuleNotFoundError as exc:
            if exc.name != "gorlix.controller":
                raise
            print("missing")
        else:
            print("ready" if hasattr(controller, "Controller") else "placeholder")
    """)
    return proc.stdout.strip() or "broken"


@pytest.mark.skipif(controller_state() in ("missing", "placeholder"),
                    reason="gorlix.controller has no Controller yet")
@pytest.mark.parametrize(
    "blocked, imported",
    [
        ("gorlix.base", {"gorlix.color": False, "gorlix.joystick": False}),
        ("gorlix.color", {"gorlix.base": True, "gorlix.joystick": False}),
        ("gorlix.joystick", {"gorlix.base": True, "gorlix.color": True}),
    ],
)
def test_controller_binds_in_order_and_stops_at_the_first_failure(blocked, imported):
    result = run_json(f"""
        import json, sys
        sys.modules[{blocked!r}] = None
        try:
            import gorlix.controller
        except ImportError as exc:
            failure = type(exc).__name__
        else:
            failure = None
        imported = {{name: sys.modules.get(name) is not None for name in {list(imported)!r}}}
        loaded = "gorlix.controller" in sys.modules
        del sys.modules[{blocked!r}]
        import gorlix.base
        print(json.dumps([failure, imported, loaded, gorlix.base.get_quit_count()]))
    """)
    # No module, and so no quit callback handed to the core module.
    assert result == ["ModuleNotFoundError", imported, False, 0]


# The init function run again on a live module: INIT_AGAIN loads the built module a second time under
# another name, which runs its init function again.
INIT_AGAIN = textwrap.dedent("""
    import importlib.util, json, sys, types
    import gorlix.base, gorlix.color, gorlix.joystick
    def init_again(live, tag):
        name = f"again{tag}." + live.__name__.rpartition(".")[2]
        spec = importlib.util.spec_from_file_location(name, live.__file__)
        return importlib.util.module_from_spec(spec)
""")


@pytest.mark.parametrize(
    "module, faked, call, message",
    [
        ("touch", "gorlix.base", "live.get_num_fingers(0)", "video system not initialized"),
        ("controller", "gorlix.base", "live.get_count()", "Controller system not initialized"),
        ("controller", "gorlix.joystick",
         "live.Controller.from_joystick(gorlix.joystick.Joystick(0))", "Controller system not initialized"),
    ],
)
def test_failed_init_keeps_the_tables_of_the_live_module(module, faked, call, message):
    # The second init fails at the faked sibling (a capsule of another name); the module imported first
    # still raises through the tables it bound.
    result = run_json(INIT_AGAIN + textwrap.dedent(f"""
        import gorlix.{module} as live
        real = sys.modules[{faked!r}]
        fake = types.ModuleType({faked!r})
        other = gorlix.color if {faked!r} == "gorlix.base" else gorlix.base
        fake._GORLIX_C_API = other._GORLIX_C_API
        sys.modules[{faked!r}] = fake
        try:
            init_again(live, 1)
        except ValueError:
            failed = True
        else:
            failed = False
        sys.modules[{faked!r}] = real
        try:
            {call}
        except gorlix.base.error as exc:
            raised = str(exc)
        print(json.dumps([failed, raised]))
    """))
    assert result == [True, message]


@pytest.mark.parametrize("module", ["touch", "controller"])
def test_init_keeps_no_reference_to_the_siblings(module):
    # Each init imports its siblings and takes their capsules: both references are given back.
    deltas = run_json(INIT_AGAIN + textwrap.dedent(f"""
        import gorlix.{module} as live
        siblings = [gorlix.base, gorlix.color, gorlix.joystick]
        def counts():
            return [n for m in siblings for n in (sys.getrefcount(m), sys.getrefcount(m._GORLIX_C_API))]
        before = counts()
        for tag in range(20):
            init_again(live, tag)
        print(json.dumps([a - b for a, b in zip(counts(), before)]))
    """))
    assert deltas == [0] * 6
