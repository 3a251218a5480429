"""Mutation check: does the suite fail when the code goes wrong the way real bugs do?

Each mutant below is one search-and-replace in one source file, with an id and the real bug it stands for.
The runner snapshots the tree, builds the unmutated modules once, then builds each mutant into its own folder
(only the modules its file goes into: for a header of src/native/common/, every module that includes it; none for
a Python file of the package, taken as it is) and runs the quick suite against it. A mutant is killed when the
suite fails, crashes or times out. It prints one line per mutant, the survivors, and `mutation: K of N killed`.

The quick suite is the plain suite on one interpreter (the venv's, CPython 3.12), stopping at the first failure
(-x). Nothing is left out: the whole of it takes about a minute, and a mutant that is killed stops it early. A mutant of stage "asan" is a fault only a sanitizer sees (a write
into the slack of a heap block): it is built with AddressSanitizer and runs its own test files under it, as
the sanitizer stage of CI does. A mutant of stage "valgrind" is a fault that memcheck sees and a plain run does not,
most of them inside SDL, which no sanitizer of ours instruments (SDL writing to a device freed under it): its own
tests run under memcheck, as tools/valgrind.sh does, and any error kills it. A mutant with an SDL flavour (sdl="compat", say) is a fault only
that SDL shows: the suite runs with that flavour loaded in place of the system's, as CI's flavour legs do. Those
three kinds are tried unmutated first, as their control.

Usage: python tools/mutants.py [--jobs N] [--only ID,...] [--keep] [--list]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "mutate")
FLAVOUR_DIRS = {}  # SDL flavour: its library folder, for the mutants that run with one


@dataclass
class Mutant:
    id: str
    file: str
    search: str
    replace: str
    bug: str
    stage: str = "plain"  # or "asan" or "valgrind"
    tests: tuple = ()  # test files (or single tests) for the asan and valgrind stages
    sdl: str = ""  # an SDL flavour of tools/sdl.sh to run the suite with instead of the system's
    equivalent: str = ""  # why no test can tell it apart; such a mutant is not run or counted
    killer: str = ""  # filled in by the run
    independent: bool = False  # written from the C++ and the README alone, without the tests in view


PV = "src/native/plexaview.cpp"
CT = "src/native/controller.cpp"
TO = "src/native/touch.cpp"
PYREF = "src/native/common/pyref.h"
CAPI = "src/native/common/capi.h"
MAP = "src/native/common/mapping.h"
BASE = "src/native/siblings/base.cpp"
COLOR = "src/native/siblings/color.cpp"
JOY = "src/native/siblings/joystick.cpp"
VIRT = "src/native/virtual.cpp"
SDLCALL = "src/native/common/sdlcall.h"
MAPPER = "src/gorlix/_mapper.py"
CLI = "src/gorlix/_cli.py"

MUTANTS = [
    # -- plexaview: the wrapper, its properties, the bridges
    Mutant("pv-getbuffer-flags-leak", PV, "PyObject *args[] = {nullptr, self, wrapper.get(), flags_obj.get()};",
           "PyObject *args[] = {nullptr, self, wrapper.get(), flags_obj.release()};",
           "the request bridge leaks the flags int on every memoryview()"),
    Mutant("pv-release-no-clear", PV, "    if (result == nullptr) {\n        PyErr_WriteUnraisable(exporter);\n    }\n"
           "    else {\n", "    if (result != nullptr) {\n",
           "the release bridge leaves the method's exception pending, and the stash that follows drops it "
           "unreported"),
    Mutant("pv-release-unraisable-cleared", PV, "        PyErr_WriteUnraisable(exporter);\n    }\n    else {\n",
           "        PyErr_Clear();\n    }\n    else {\n",
           "an exception in _release_buffer (even KeyboardInterrupt) is cleared without a trace"),
    Mutant("pv-letgo-no-free", PV, "        PyMem_Free(view);\n    }\n}\n\nvoid detach_view",
           "    }\n}\n\nvoid detach_view",
           "dropping a wrapper that owns its struct leaks the 80-byte struct"),
    Mutant("pv-letgo-obj-kept", PV, "        Py_CLEAR(view->obj);\n    }\n    if (flags & FLAG_OWNS", "    }\n    if (flags & FLAG_OWNS",
           "letting go of an unfilled view leaks its obj reference"),
    Mutant("pv-detach-late-empty", PV,
           "    self->view = nullptr;\n    self->flags = FLAG_CLEANUP;\n    let_go(view, flags);\n",
           "    let_go(view, flags);\n    self->view = nullptr;\n    self->flags = FLAG_CLEANUP;\n",
           "detach empties the wrapper only after the release, which re-entrant code sees half done"),
    # The fast path of get_buffer's flags is now the shared int_value, which touch and controller use too.
    Mutant("pv-fastpath-overflow", PYREF,
           "if (overflow > 0 || value > INT_MAX) {\n        return IntRange::above;\n    }\n"
           "    if (overflow < 0 || value < INT_MIN) {",
           "if (value > INT_MAX) {\n        return IntRange::above;\n    }\n    if (value < INT_MIN) {",
           "get_buffer's fast path takes an out-of-range flags int as -1"),
    Mutant("pv-getter-message", PV,
           "\"property %400s is undefined for an unallocated view\",\n"
           "                     static_cast<const char *>(closure));",
           "\"property %s is undefined for an unallocated view\",\n"
           "                     static_cast<const char *>(closure));",
           "a getter's unallocated-view message loses its padding"),
    Mutant("pv-setter-filled-writable", PV, "    if (view_filled(wrapper)) {\n", "    if (false) {\n",
           "a filled view's fields can be overwritten under its exporter"),
    Mutant("pv-filled-flag-only", PV, "    return request != nullptr && request->filled;\n", "    return false;\n",
           "a struct filled through another wrapper during the bridge's request is taken as unfilled: its fields "
           "can be overwritten and it can be filled a second time"),
    Mutant("pv-setter-delete", PV, "    if (value == nullptr) {\n        PyErr_Format(PyExc_AttributeError, \"Cannot",
           "    if (false) {\n        PyErr_Format(PyExc_AttributeError, \"Cannot",
           "del on a property dereferences a null value"),
    Mutant("pv-ssize-clamps", PV, "PyLong_AsSsize_t(value)", "PyNumber_AsSsize_t(value, nullptr)",
           "an integer field clamps a huge int instead of raising OverflowError"),
    Mutant("pv-pointer-any-object", PV, "    }\n    else if (value != Py_None) {\n", "    }\n    else if (false) {\n",
           "a pointer field takes any object as NULL"),
    Mutant("pv-set-obj-drop-first", PV,
           "    PyObject *old = view->obj;\n    view->obj = value == Py_None ? nullptr : Py_NewRef(value);\n",
           "    PyObject *old = nullptr;\n    Py_XDECREF(view->obj);\n"
           "    view->obj = value == Py_None ? nullptr : Py_NewRef(value);\n",
           "obj drops the old object before storing the new one: its finalizer sees a dangling field"),
    Mutant("pv-set-obj-none-stored", PV, "value == Py_None ? nullptr : Py_NewRef(value)", "Py_NewRef(value)",
           "obj = None stores a reference to None instead of NULL"),
    Mutant("pv-readonly-no-error", PV, "    if (truth < 0) {\n        return -1;\n    }\n", "",
           "readonly swallows the error of a failing __bool__"),
    Mutant("pv-readonly-no-recheck", PV,
           "    Py_buffer *view = writable_view(self, value, closure);\n    if (view == nullptr) {\n        return -1;\n"
           "    }\n    view->readonly = truth;",
           "    Py_buffer *view = gorlix::object_cast<PyBufferWrapper>(self)->view;\n    view->readonly = truth;",
           "readonly trusts the checks made before the truth test, whose Python code may have filled, re-pointed "
           "or emptied the view"),
    Mutant("pv-getbuffer-refill", PV, "    if (view_filled(self)) {\n        PyErr_SetString",
           "    if (false) {\n        PyErr_SetString",
           "get_buffer fills a filled view again, losing the first export"),
    Mutant("pv-getbuffer-stale-leak", PV, "            Py_XDECREF(before.obj);\n", "",
           "refilling a struct given by address leaks the obj it held"),
    Mutant("pv-getbuffer-failed-no-free", PV,
           "                self->flags = cleanup;\n                PyMem_Free(view);\n",
           "                self->flags = cleanup;\n",
           "a failed request on an unallocated view leaks the struct made for it"),
    Mutant("pv-release-no-free", PV, "            self->view = nullptr;\n            PyMem_Free(view);\n",
           "            self->view = nullptr;\n", "release_buffer leaks the struct the wrapper owns"),
    Mutant("pv-release-no-reset", PV, "            reset_view(view);\n        }\n    }\n    else if",
           "        }\n    }\n    else if",
           "release_buffer leaves a given struct's fields pointing at the released export"),
    Mutant("pv-release-twice", PV,
           "(flags & (FLAG_FILLED | FLAG_CLEANUP)) != (FLAG_FILLED | FLAG_CLEANUP)", "!(flags & FLAG_FILLED)",
           "release_buffer releases a view it was handed without cleanup (a release bridge's)"),
    Mutant("pv-bool-always", PV, "    return gorlix::object_cast<PyBufferWrapper>(self)->view != nullptr;\n",
           "    return 1;\n",
           "an unallocated view is true"),
    Mutant("pv-init-preserve-ignored", PV, "        self->flags &= ~FLAG_CLEANUP;\n", "",
           "preserve=True is ignored: the struct given is released with the wrapper"),
    Mutant("pv-init-filled-null", PV, "    if (address == nullptr) {\n        if (filled) {",
           "    if (address == nullptr) {\n        if (false) {",
           "filled=True is taken for a NULL address"),
    Mutant("pv-init-detach-once", PV, "    for (int rounds = 1; self->view != nullptr; ++rounds) {",
           "    for (int rounds = 1; false; ++rounds) {",
           "__init__ lets go of the old view once: one that its release attached again is overwritten and leaks"),
    Mutant("pv-init-detach-unbounded", PV, "        if (rounds == MAX_DETACH_ROUNDS) {", "        if (false) {",
           "__init__ never gives up on a release that attaches a view every time: it loops for ever"),
    Mutant("pv-init-no-reset", PV, "    }\n    else if (self->view != nullptr) {\n        reset_view(self->view);\n",
           "    }\n    else if (self->view != nullptr) {\n",
           "a struct given by address keeps the garbage it held"),
    Mutant("pv-traverse-no-visit", PV, "        Py_VISIT(wrapper->view->obj);\n", "",
           "the collector cannot see obj: a cycle through a wrapper is never collected"),
    Mutant("pv-traverse-any-obj", PV, "if (wrapper->view != nullptr && (wrapper->flags & FLAG_CLEANUP)) {",
           "if (wrapper->view != nullptr) {",
           "the collector is shown the obj of a preserved struct, or of a consumer's inside the bridge, which the "
           "wrapper does not own: it takes a live exporter for garbage"),
    Mutant("pv-mixin-no-reset", PV,
           "        reset_view(view);\n    }\n    else {\n        bridge->flags = FLAG_CLEANUP;",
           "    }\n    else {\n        bridge->flags = FLAG_CLEANUP;",
           "the request bridge leaves the consumer's uninitialised fields as they were"),
    Mutant("pv-mixin-non-none-result", PV, "if (result && result.get() != Py_None) {", "if (false) {",
           "a _get_buffer that returns a value is taken as success"),
    Mutant("pv-mixin-refused-obj-leak", PV,
           "            }\n            else {\n                Py_CLEAR(view->obj);\n            }\n        }\n"
           "        view->obj = nullptr;",
           "            }\n        }\n        view->obj = nullptr;",
           "a refused request leaks the obj the method stored"),
    Mutant("pv-check-itemsize", PV,
           "        if (view->itemsize < 1) {\n            return \"_get_buffer method left an invalid view: itemsize is "
           "below 1 without shape\";",
           "        if (false) {\n            return \"_get_buffer method left an invalid view: itemsize is "
           "below 1 without shape\";",
           "the request bridge passes a one-dimensional view without shape and with itemsize 0 on to the "
           "consumer, which divides len by it"),
    Mutant("pv-check-null-format", PV, "        if (asks(flags, PyBUF_FORMAT) && view->itemsize < 1) {",
           "        if (false) {",
           "a view of itemsize 0 without a format reaches a consumer that unpacks one byte an item from it"),
    Mutant("pv-check-format-size", PV, "format_item_size(view->format) > view->itemsize", "false",
           "a format of 8-byte items over 1-byte items is granted: memoryview writes past the view"),
    Mutant("pv-format-narrower-refused", PV, "format_item_size(view->format) > view->itemsize",
           "(format_item_size(view->format) != 0 && format_item_size(view->format) != view->itemsize)",
           "a format of items narrower than itemsize is refused: ctypes' unions (B over 8 bytes) cannot be "
           "handed on"),
    Mutant("pv-format-only-for-format", PV, "    else if (format_item_size(view->format) > view->itemsize) {",
           "    else if (asks(flags, PyBUF_FORMAT) && format_item_size(view->format) > view->itemsize) {",
           "a format wider than itemsize is granted to a request without PyBUF_FORMAT: 3.12's __buffer__ "
           "wraps it in a memoryview that writes past the buffer"),
    Mutant("pv-format-prefix-kept", PV, "    if (!native || *format == '@') {\n        ++format;",
           "    if (false) {\n        ++format;",
           "a format with a byte-order prefix is never checked against itemsize"),
    Mutant("pv-format-standard-long", PV, "return native ? static_cast<Py_ssize_t>(sizeof(long)) : 4;",
           "return native ? static_cast<Py_ssize_t>(sizeof(long)) : 8;",
           "\"<l\" takes the platform's long size: an exporter's \"<l\" over 4-byte items is refused"),
    Mutant("pv-shape-rules-always", PV, "        if (!shaped) {\n            return nullptr;\n        }\n", "",
           "the ndim-0 rules hold for every request: numpy's ndim-0 view of a whole buffer is refused to hashlib"),
    Mutant("pv-shape-rules-for-shapes", PV,
           "    if (const char *complaint = shape_complaint(view, asks(flags, PyBUF_ND))) {",
           "    if (const char *complaint = asks(flags, PyBUF_ND) || view->strides != nullptr\n"
           "                                    ? shape_complaint(view, true) : nullptr) {",
           "the shape rules hold only for requests that ask for a shape: 3.12's __buffer__ of a SIMPLE grant "
           "divides len by itemsize 0"),
    Mutant("pv-check-buf-item", PV, "    if (view->len > 0 || view->ndim == 0) {", "    if (view->len > 0) {",
           "a view of ndim 0 with a NULL buf is granted when len is 0: memoryview reads its one item at NULL"),
    Mutant("pv-obj-none-granted", PV,
           "        if (by_hand && view->obj == nullptr) {\n            view->obj = Py_NewRef(self);\n        }\n"
           "        complaint = by_hand && view->obj != self",
           "        complaint = by_hand && view->obj != nullptr && view->obj != self",
           "a view whose obj was left None is granted: nothing keeps the exporter alive and no release reaches it"),
    Mutant("pv-obj-any-granted", PV, "        complaint = by_hand && view->obj != self\n",
           "        complaint = false && view->obj != self\n",
           "a view filled by hand with another exporter as obj is granted: that exporter's release runs for a "
           "grant it never made"),
    Mutant("pv-refused-not-given-back", PV, "                release_to(self, granting_type.get(), given, view);\n", "",
           "a refused view filled by hand is never given back to _release_buffer: a counting exporter stays "
           "counted"),
    Mutant("pv-given-back-delegated", PV, "        if (returned && by_hand) {\n", "        if (returned) {\n",
           "a refused view filled from another exporter also goes to this exporter's _release_buffer, which "
           "never granted it"),
    Mutant("pv-given-back-raised", PV, "        if (returned && by_hand) {\n", "        if (by_hand) {\n",
           "a _get_buffer that raised is answered by a _release_buffer"),
    Mutant("pv-grant-obj-is-exporter", PV,
           "            made->exporter = view->obj;\n            made->type = granting_type.release();\n"
           "            view->obj = grant.release();\n", "",
           "a view filled by hand keeps the exporter as obj: after a __class__ swap to a bytearray subclass the "
           "release runs bytearray's, for an export it never made"),
    Mutant("pv-grant-release-by-new-class", PV, "    release_to(exporter, grant->type, wrapper, view);\n",
           "    release_through(exporter, wrapper, view);\n",
           "after the exporter's class changes to one that is no BufferMixin, the release looks up "
           "_release_buffer on the new class and never reaches the granting one"),
    Mutant("pv-grant-type-after-request", PV, "            made->type = granting_type.release();\n",
           "            made->type = Py_NewRef(Py_TYPE(self));\n",
           "the class a grant's release falls back to is taken after _get_buffer, which may have changed it"),
    Mutant("pv-spare-handed-twice", PV, "    spare_wrapper = nullptr;\n    PyObject_GC_Track(wrapper);\n",
           "    PyObject_GC_Track(wrapper);\n",
           "the kept wrapper stays kept when handed out: a nested or second thread's request takes it too"),
    Mutant("pv-spare-still-held", PV, "spare_wrapper == nullptr && Py_REFCNT(wrapper) == 1 && ",
           "spare_wrapper == nullptr && ",
           "a wrapper that _get_buffer kept becomes the spare, and the next request hands it out again"),
    Mutant("pv-flags-kept-borrowed", PV, "    return Py_NewRef(flag_objects[flags]);", "    return flag_objects[flags];",
           "the kept flags int is handed out without a reference of its own: the request's drop frees it"),
    Mutant("pv-check-writable", PV, "    if ((flags & PyBUF_WRITABLE) && view->readonly) {", "    if (false) {",
           "the request bridge hands a read-only export to a consumer that asked to write"),
    Mutant("pv-constant", PV, "{\"PyBUF_FULL_RO\", PyBUF_FULL_RO}", "{\"PyBUF_FULL_RO\", PyBUF_FULL}",
           "a published flag has the wrong value"),

    # -- controller: lifecycle, object, input and output, mappings
    Mutant("ct-mapping-no-sdl-free", CT, "    SDL_free(mapping);\n    return complete ? dict.release() : nullptr;\n",
           "    return complete ? dict.release() : nullptr;\n",
           "get_mapping leaks SDL's mapping string on every call"),
    Mutant("ct-mapping-nomem-sdl-leak", CT, "        SDL_free(mapping);\n        return nullptr;", "        return nullptr;",
           "get_mapping leaks SDL's string when its dict cannot be made"),
    # The value is held by a Ref now: handing it on to PyDict_SetItem, which takes no reference, leaks it.
    Mutant("ct-mapping-value-leak", CT, "PyDict_SetItem(dict.get(), name.get(), value.get()) == 0",
           "PyDict_SetItem(dict.get(), name.get(), value.release()) == 0", "get_mapping leaks every value string"),
    Mutant("ct-axis-bound", CT, "kwlist, SDL_CONTROLLER_AXIS_MAX,", "kwlist, SDL_CONTROLLER_AXIS_MAX + 1,",
           "an axis one past the last is passed to SDL"),
    Mutant("ct-button-bound", CT, "kwlist, SDL_CONTROLLER_BUTTON_MAX + 1,", "kwlist, SDL_CONTROLLER_BUTTON_MAX,",
           "SDL_CONTROLLER_BUTTON_MAX is refused"),
    Mutant("ct-strength-nan", CT, "double y = x < 1.0 ? x : 1.0;", "double y = x > 1.0 ? 1.0 : x;",
           "NaN intensity gives no rumble instead of full strength"),
    Mutant("ct-rumble-refusal-true", CT, "PyBool_FromLong(result == 0)", "PyBool_FromLong(result <= 0)",
           "SDL's refusal of a rumble is reported as success"),
    Mutant("ct-led-success-false", CT, "PyBool_FromLong(result >= 0)", "PyBool_FromLong(result > 0)",
           "a colour SDL took is reported as refused"),
    Mutant("ct-new-double-open", CT,
           "            controller_close_handle(handle, instance, joystick);\n            return Py_NewRef(",
           "            return Py_NewRef(",
           "a second Controller(i) for an open device counts one more open that nothing closes"),
    Mutant("ct-dealloc-no-unlink", CT, "                state.list_head = self->next;\n", "",
           "a freed Controller stays at the head of the open-controller list"),
    Mutant("ct-dealloc-name-leak", CT, "    PyMem_Free(self->name);\n    self->name = nullptr;\n",
           "    self->name = nullptr;\n", "every Controller leaks its name copy"),
    Mutant("ct-reopen-name-leak", CT, "    PyMem_Free(old_name);\n", "", "init() leaks the old name copy"),
    Mutant("ct-quit-keeps-subsystem", CT, "        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);\n    }\n}\n",
           "    }\n}\n", "quit() closes the devices but leaves the subsystem running"),
    # The closes of quit() and of the quit callback now share controller_close(); a handle kept there is
    # caught by the liveness check once SDL has freed it, so the bug left is the one it cannot catch.
    Mutant("ct-close-all-keeps-handle", CT, "    self->handle = nullptr;\n    self->joystick = nullptr;\n    if (handle",
           "    if (handle",
           "a closed object keeps the handle it gave back: while another open holds the device it still reads "
           "as open, and a second close gives back an open that is not its own"),
    Mutant("ct-init-no-events", CT, "    SDL_GameControllerEventState(SDL_ENABLE);\n", "",
           "init() leaves controller events off"),
    Mutant("ct-check-order", CT, "return controller_check_subsystem() && controller_check_open(self);",
           "return controller_check_open(self) && controller_check_subsystem();",
           "a closed object with the subsystem stopped reports the wrong state error"),
    Mutant("ct-set-mapping-value-type", CT, "if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {",
           "if (!PyUnicode_Check(key)) {", "set_mapping takes a non-str value to the UTF-8 conversion"),
    Mutant("ct-set-mapping-second-walk-at-end", CT, "    pos = 0;\n    while (PyDict_Next(mapping, &pos, &key, &value)) {\n        Py_ssize_t key_size;\n        Py_ssize_t value_size;\n        // Both",
           "    while (PyDict_Next(mapping, &pos, &key, &value)) {\n        Py_ssize_t key_size;\n        Py_ssize_t value_size;\n        // Both",
           "set_mapping's writing walk goes on from where the checking walk ended and writes no binding"),
    Mutant("ct-set-mapping-items-leak", CT, "SDL_GameControllerAddMapping(text.get())",
           "SDL_GameControllerAddMapping(text.release())", "set_mapping leaks its mapping text on every call"),
    Mutant("ct-set-mapping-no-room-for-nul", CT, "items_length + closing + 1)", "items_length + closing)",
           "set_mapping's text block has no room for its NUL, written one byte past the end",
           stage="asan", tests=("tests/test_controller.py",)),
    Mutant("ct-as-joystick-check", CT,
           "    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {\n        return controller_raise(", "    if (false) {\n"
           "        return controller_raise(",
           "as_joystick runs with the joystick subsystem stopped"),
    Mutant("ct-new-index-check", CT, "device_index >= SDL_NumJoysticks() || ", "",
           "Controller(i) past the last device reaches SDL",
           equivalent="SDL_IsGameController, asked next, looks the index up itself and answers false past the "
                      "last device (measured on SDL 2.26): the same \"Invalid index\" follows"),
    Mutant("ct-generation-ignored", CT, "return generation == state.generation && SDL_JoystickFromInstanceID",
           "return SDL_JoystickFromInstanceID",
           "a handle opened before a stop of the subsystem is taken as live when SDL hands its id out again",
           equivalent="on classic SDL 2, the system's on which the check runs, an id is never handed out again: "
                      "a stale handle fails the id or the handle comparison, unless malloc gives the next open "
                      "the freed address, which no test can bring about; sdl2-compat numbers ids afresh"),
    Mutant("ct-lookup-handle-ignored", CT,
           "SDL_JoystickFromInstanceID(instance) == joystick\n           && SDL_GameControllerFromInstanceID(instance) == handle;",
           "SDL_JoystickFromInstanceID(instance) == joystick;",
           "a handle SDL freed unseen (the subsystem stopped and started again from outside) is taken as live "
           "while another open keeps its joystick"),
    Mutant("ct-close-not-deferred", CT,
           "    if (!controller_inside_sdl()) {\n        gorlix::InsideSdl inside(state.core_api);",
           "    if (true) {\n        gorlix::InsideSdl inside(state.core_api);",
           "a close asked for from a device callback frees the device while SDL is still using it",
           stage="valgrind", tests=("tests/test_sdl_reentry.py",)),
    Mutant("ct-pending-close-unchecked", CT,
           "            if (controller_sdl_knows(close.handle, close.instance, close.joystick,\n"
           "                                     close.generation)) {",
           "            if (true) {",
           "a deferred close is made even when SDL has freed the handle meanwhile (a stop inside the callback)",
           stage="valgrind",
           tests=("tests/test_sdl_reentry.py::test_a_waiting_close_of_a_handle_sdl_freed_meanwhile_is_dropped",)),
    Mutant("ct-set-mapping-nul", CT, "if (std::strlen(utf8) != static_cast<std::size_t>(*size)) {",
           "if (false) {", "set_mapping passes a str with an embedded NUL to SDL, which stores the text cut short"),
    Mutant("ct-set-mapping-comma", CT, "if (std::memchr(utf8, ',', static_cast<std::size_t>(*size)) != nullptr) {",
           "if (false) {", "set_mapping pastes a ',' into SDL's mapping text, which reads it as more bindings"),
    Mutant("ct-set-mapping-key-colon", CT, "    if (key.find(':') != std::string_view::npos) {",
           "    if (false) {", "set_mapping writes a key holding ':', which SDL splits there (a -> x:b0)"),
    Mutant("ct-set-mapping-hint-suffix", CT,
           "            && (key.ends_with(field) || value.find(marker) != std::string_view::npos)) {",
           "            && value.find(marker) != std::string_view::npos) {",
           "set_mapping writes a key ending in 'hint' ({\"xhint\": \"X\"}), whose 'hint:' SDL reads as the "
           "condition, dropping the mapping while answering 0"),
    Mutant("ct-set-mapping-hint-value", CT,
           "            && (key.ends_with(field) || value.find(marker) != std::string_view::npos)) {",
           "            && key.ends_with(field)) {",
           "set_mapping writes a value holding 'hint:' or 'crc:', which SDL reads as the condition or the "
           "name's CRC"),
    Mutant("ct-set-mapping-crc", CT, "{{\"hint\", \"hint:\"}, {\"crc\", \"crc:\"}};",
           "{{\"hint\", \"hint:\"}, {\"hint\", \"hint:\"}};",
           "set_mapping writes 'crc:' inside another field, where SDL cuts the text or changes the GUID"),
    Mutant("ct-set-mapping-own-field", CT, "        if (key != field\n", "        if (true\n",
           "set_mapping refuses the hint and crc fields themselves, which SDL's own database has"),
    Mutant("ct-mapping-name-hint", CT,
           "    if (std::strchr(name, ',') != nullptr || std::strstr(name, \"hint:\") != nullptr) {",
           "    if (std::strchr(name, ',') != nullptr) {",
           "set_mapping writes a device name holding 'hint:', which SDL reads as the mapping's condition"),
    Mutant("ct-mapping-name-comma", CT,
           "    if (std::strchr(name, ',') != nullptr || std::strstr(name, \"hint:\") != nullptr) {",
           "    if (std::strstr(name, \"hint:\") != nullptr) {",
           "set_mapping writes a device name holding ',', which ends SDL's name field early"),
    Mutant("virt-stop-rumble-stale", VIRT,
           "    if (virtual_joystick_live(self)) {\n        gorlix::InsideSdl inside(virtual_core_api);\n"
           "        SDL_JoystickRumble(self->joystick, 0, 0, 0);",
           "    if (self->joystick != nullptr) {\n        gorlix::InsideSdl inside(virtual_core_api);\n"
           "        SDL_JoystickRumble(self->joystick, 0, 0, 0);",
           "the kit's stop_rumble passes SDL a joystick that SDL freed when its subsystem was stopped "
           "from outside", stage="valgrind", tests=("tests/test_testing.py",)),
    Mutant("virt-stop-rumble-noop", VIRT, "        SDL_JoystickRumble(self->joystick, 0, 0, 0);\n", "",
           "the kit's stop_rumble leaves the motors running, and the fixtures' teardown with them"),
    Mutant("ct-dealloc-unplugged", CT,
           "        if (handle != nullptr) {\n            controller_close_handle(handle, self->instance, self->joystick);",
           "        if (handle != nullptr && SDL_GameControllerGetAttached(handle)) {\n"
           "            controller_close_handle(handle, self->instance, self->joystick);",
           "dropping the object of an unplugged device leaves SDL's records of it allocated"),
    Mutant("map-leading-colons", MAP, "while (key < end && *key == ':') {", "while (false) {",
           "a mapping field with leading colons gets an empty key"),

    # -- touch
    # touch_store and get_finger hold their objects in Refs: a release where a loan was meant leaks them.
    Mutant("to-store-leak", TO,
           "value && PyDict_SetItem(dict, key, value.get()) == 0;",
           "value && PyDict_SetItem(dict, key, value.release()) == 0;",
           "get_finger leaks its three floats and the id"),
    Mutant("to-finger-error-dict-leak", TO, "        return nullptr;\n    }\n    return dict.release();",
           "        (void)dict.release();\n        return nullptr;\n    }\n    return dict.release();",
           "get_finger's error path leaks the dict"),
    Mutant("to-finger-read-late", TO,
           "    const SDL_Finger finger = *sdl_finger;\n    gorlix::Ref dict(PyDict_New());\n",
           "    gorlix::Ref dict(PyDict_New());\n    const SDL_Finger finger = *sdl_finger;\n",
           "get_finger reads SDL's finger after the dict's allocation, whose collection may have run a "
           "__del__ that stopped video and so freed the finger",
           equivalent="only CPython 3.11 collects inside an allocation; on 3.12, where the check runs, the "
                      "collection waits for the next bytecode, after the call. The 3.11 legs kill it "
                      "(test_touch.py::test_finger_copied_before_a_collection_stops_video)"),
    Mutant("to-device-overflow-text", TO, "\"signed integer is greater than maximum\"",
           "\"signed integer is too large\"", "get_device's OverflowError text is not the interpreter's"),
    # get_device's range check is the shared int_value now (plexaview, controller and color use it too).
    Mutant("to-device-wraps", PYREF, "if (overflow > 0 || value > INT_MAX) {", "if (overflow > 0) {",
           "get_device wraps a wide index onto a real device"),
    Mutant("to-fingers-zero", TO, "    if (count == 0) {\n", "    if (count < 0) {\n",
           "get_num_fingers reports an unknown device as 0 fingers"),
    Mutant("to-fingers-minus-one", TO, "if (touchid == -1 && PyErr_Occurred()) {", "if (touchid == -1) {",
           "the mouse's touch id -1 is taken for a conversion error"),
    Mutant("to-device-no-count", TO, "    SDL_GetNumTouchDevices();\n    SDL_TouchID", "    SDL_TouchID",
           "get_device asks for a device before SDL has made its device list",
           equivalent="classic SDL 2, the system's on which the check runs, keeps its touch list itself and "
                      "answers the index from it without the count; only sdl2-compat needs the count first"),
    Mutant("to-device-zero", TO, "    if (touchid == 0) {\n", "    if (touchid < -1) {\n",
           "a failed device lookup returns id 0"),

    # -- the binding both modules share
    Mutant("bind-null-table", CAPI,
           "    if (pointer == nullptr) {\n        return -1;\n    }\n    *table = static_cast<void **>(pointer);\n",
           "    *table = static_cast<void **>(pointer);\n    if (pointer == nullptr) {\n        return -1;\n    }\n",
           "a failed second import nulls a table a live module uses"),
    # The module and the capsule are held by Refs now: one reference more than the holder drops leaks.
    Mutant("bind-module-ref", CAPI, "    Ref mod(PyImport_ImportModule(module));\n",
           "    Ref mod(Py_XNewRef(PyImport_ImportModule(module)));\n",
           "every import keeps a reference to the sibling module"),
    Mutant("bind-capsule-ref", CAPI, "    Ref capsule(PyObject_GetAttrString(mod.get(), \"_GORLIX_C_API\"));\n",
           "    Ref capsule(Py_XNewRef(PyObject_GetAttrString(mod.get(), \"_GORLIX_C_API\")));\n",
           "every import keeps a reference to the capsule"),
    Mutant("bind-not-capsule", CAPI, "    if (!PyCapsule_CheckExact(capsule.get())) {", "    if (false) {",
           "a non-capsule attribute gives the capsule API's error, not an ImportError"),

    # -- the sibling modules and the virtual-device kit
    Mutant("base-grow-check", BASE, "if (quit_count == quit_capacity) {", "if (quit_count > quit_capacity) {",
           "the callback array is written one slot past its end before it grows",
           stage="asan", tests=("tests/test_binding.py",)),
    Mutant("base-duplicate-kept", BASE, "        if (quit_callbacks[i] == fn) {\n            return;",
           "        if (false) {\n            return;",
           "a module initialised twice registers its quit callback twice, and quit() runs it twice"),
    Mutant("base-count-kept", BASE, "    quit_count = 0;\n", "",
           "a new initialisation keeps the callbacks of the last one, whose modules are gone"),
    Mutant("base-run-order", BASE, "for (Py_ssize_t i = quit_count; i-- > 0;) {",
           "for (Py_ssize_t i = 0; i < quit_count; i++) {", "quit callbacks run oldest first"),
    Mutant("color-short-hex", COLOR, "(len == 7 && min_components <= 3)", "len == 7",
           "a colour without alpha passes where alpha is required"),
    Mutant("virt-rumble-record", VIRT, "        self->rumble_count++;\n", "",
           "the virtual pad forgets the rumbles it received"),
    Mutant("virt-hats-dropped", VIRT, "    desc.nhats = static_cast<Uint16>(self->nhats);\n", "",
           "a plain joystick asked for with hats comes without them"),
    Mutant("virt-hat-count-unchecked", VIRT, '|| !virtual_input_count("hats", nhats, 0, 255)', "",
           "a negative hat count reaches SDL as 65535 hats"),

    # -- calls inside SDL: the shared record, the lock order, the kit's deferral
    Mutant("base-deferred-with-exception", BASE, "        gorlix::ErrorStash stash;\n", "",
           "the closes waiting for a failed call run Python callbacks with its exception set"),
    Mutant("base-deferred-at-any-depth", BASE, "    if (base_sdl_calls.depth == 1) {", "    if (true) {",
           "the waiting closes run at the end of an inner call, while SDL's outer call still walks its devices",
           stage="valgrind", tests=("tests/test_sdl_reentry.py",)),
    Mutant("sdl-lock-under-gil", BASE,
           "        PyThreadState *thread = PyEval_SaveThread();\n        pthread_mutex_lock(&base_sdl_wait_mutex);",
           "        PyThreadState *thread = PyEval_SaveThread();\n        PyEval_RestoreThread(thread);\n"
           "        pthread_mutex_lock(&base_sdl_wait_mutex);",
           "the lock is waited for with the interpreter lock held: a deadlock with a callback in another thread"),
    Mutant("sdl-lock-not-recursive", SDLCALL,
           "        if (calls_->owner.load(std::memory_order_relaxed) == self) {",
           "        if (false) {",
           "a call from Python code that SDL runs inside one of ours waits for the lock its own thread holds"),
    Mutant("sdl-lock-freed-for-anyone", SDLCALL,
           "        if (calls_->waiters.load(std::memory_order_seq_cst) != 0) {\n            calls_->hand_on();\n"
           "            return;\n        }\n", "",
           "a thread calling in a loop takes the lock back each time before a waiter has the interpreter lock: "
           "the waiter never gets it"),
    Mutant("sdl-lock-waited-for-at-finalization", BASE, "        if (base_finalizing()) {", "        if (false) {",
           "a Controller freed during finalization waits for ever for the lock a daemon thread CPython stopped holds"),
    Mutant("sdl-lock-unbounded-at-exit", BASE, "    if (base_exiting) {", "    if (false) {",
           "the quit callbacks at exit wait for ever for a daemon thread stuck in Python code inside SDL"),
    Mutant("ct-mapping-not-inside", CT,
           "        gorlix::InsideSdl inside(state.core_api);\n        result = SDL_GameControllerAddMapping(text.get());",
           "        result = SDL_GameControllerAddMapping(text.get());",
           "an event watcher of the remapping closes a controller while SDL walks its controllers",
           stage="valgrind", tests=("tests/test_sdl_reentry.py",)),
    Mutant("joy-update-not-inside", JOY, "        gorlix::InsideSdl inside(joystick_core_api);\n", "",
           "an event watcher inside update() closes a controller whose axis SDL is still writing",
           stage="valgrind", tests=("tests/test_sdl_reentry.py",)),
    Mutant("virt-release-not-deferred", VIRT, "    if (gorlix::sdl_calls(virtual_core_api)->depth > 0) {",
           "    if (false) {",
           "a kit detach from inside an SDL call unplugs the joystick SDL is walking"),
    Mutant("virt-link-owner-kept", VIRT, "    self->link->owner = nullptr;\n", "",
           "a callback SDL runs after the kit let go of the device writes into the freed object",
           stage="valgrind", tests=("tests/test_testing.py",)),
    Mutant("virt-live-device-first", VIRT,
           "    if (self->joystick == nullptr || !virtual_same_epoch(self->epoch)) {\n        return false;\n    }\n"
           "    return self->joystick != nullptr && SDL_WasInit(SDL_INIT_JOYSTICK) != 0\n",
           "    return self->joystick != nullptr && SDL_WasInit(SDL_INIT_JOYSTICK) != 0\n"
           "           && virtual_same_epoch(self->epoch)\n",
           "the hint's callbacks detach the device in the middle of the check, which then calls it attached"),
    Mutant("virt-hint-on-classic", VIRT, "    return !virtual_ids_restart || epoch == now;", "    return epoch == now;",
           "another SDL user's hint reset makes the kit lose track of a device still plugged in"),

    # -- behaviours an independent mutation run found unchecked
    Mutant("pv-format-standard-long-as-native", PV,
           "return native ? static_cast<Py_ssize_t>(sizeof(long)) : 4;",
           "return static_cast<Py_ssize_t>(sizeof(long));",
           "\"<l\" is taken for the platform's 8-byte long: a little-endian standard long of 4 bytes is refused "
           "to a PyBUF_FORMAT request"),
    Mutant("pv-format-several-codes-refused", PV,
           "    if (format[0] == '\\0' || format[1] != '\\0') {\n        return 0;",
           "    if (format[0] == '\\0') {\n        return 0;\n    }\n    if (format[1] != '\\0') {\n"
           "        return PY_SSIZE_T_MAX;",
           "a format of several codes is taken for items wider than any: \"ii\" over 8-byte items is refused"),
    Mutant("pv-suboffsets-without-strides", PV,
           "    if (view->suboffsets != nullptr && view->strides == nullptr) {\n"
           "        return \"_get_buffer method left an invalid view: suboffsets is set without strides\";",
           "    if (false) {\n"
           "        return \"_get_buffer method left an invalid view: suboffsets is set without strides\";",
           "a view with shape and suboffsets but no strides is granted: a consumer indexes by strides it lacks"),
    Mutant("ct-dealloc-unlinks-the-rest", CT, "                prev->next = self->next;\n",
           "                prev->next = nullptr;\n",
           "dropping a Controller unlinks every one made after it: Controller(i) makes a second object for a "
           "device already held, and quit() never closes the first"),
    Mutant("ct-set-mapping-drops-the-name", CT,
           "const char *name = controller_mapping_name(self->name);", "const char *name = \"\";",
           "set_mapping writes the mapping without the device's name: SDL then names the device \"\""),
    Mutant("ct-mapping-stop-at-once", CT,
           "        gorlix::InsideSdl inside(state.core_api);\n        result = SDL_GameControllerAddMapping(text.get());",
           "        result = SDL_GameControllerAddMapping(text.get());",
           "a quit asked for by a watcher of set_mapping's remap event stops the subsystem inside SDL's call"),
    Mutant("ct-rumble-not-inside", CT,
           "        gorlix::InsideSdl inside(state.core_api);\n        result = SDL_GameControllerRumble(",
           "        result = SDL_GameControllerRumble(",
           "a quit asked for by a device's rumble callback closes the device inside SDL's rumble call"),
    Mutant("ct-close-all-not-inside", CT,
           "    gorlix::InsideSdl inside(state.core_api);\n"
           "    for (ControllerObject *obj = state.list_head; obj != nullptr; obj = obj->next) {\n"
           "        controller_close(obj);",
           "    for (ControllerObject *obj = state.list_head; obj != nullptr; obj = obj->next) {\n"
           "        controller_close(obj);",
           "quit() closes each device at once: a close whose callback drops the object being closed leaves the "
           "walk on a freed object",
           stage="valgrind",
           tests=("tests/test_sdl_reentry.py::test_quit_walks_on_past_an_object_its_close_dropped",)),
    Mutant("ct-set-led-stored-handle", CT,
           "result = SDL_GameControllerSetLED(controller_live_handle(self), rgba[0]",
           "result = SDL_GameControllerSetLED(self->handle, rgba[0]",
           "set_led passes on a handle SDL freed (a stop and start from outside) without asking whether it lives",
           stage="valgrind",
           tests=("tests/test_controller.py::test_handle_freed_by_a_stop_and_start_nobody_saw",)),
    Mutant("base-grow-by-bytes", BASE, "PyMem_RawRealloc(quit_callbacks, capacity * sizeof(gorlix::QuitFn))",
           "PyMem_RawRealloc(quit_callbacks, capacity)",
           "the quit callbacks' array grows to as many bytes as it wanted slots: the ninth is written past it",
           stage="valgrind",
           tests=("tests/test_binding.py::test_callbacks_registered_past_the_first_room_all_run",)),
    Mutant("virt-detach-keeps-recording", VIRT,
           "    self->link->owner = nullptr;\n    self->link = nullptr;\n"
           "    if (gorlix::sdl_calls(virtual_core_api)->depth > 0) {\n"
           "        // SDL walks its joysticks in there. With no room to wait, the device stays plugged in until\n"
           "        // the subsystem stops.\n        virtual_try_defer(device);\n        return;\n    }\n"
           "    gorlix::InsideSdl inside(virtual_core_api);\n",
           "    VirtualLink *link = self->link;\n    self->link = nullptr;\n"
           "    if (gorlix::sdl_calls(virtual_core_api)->depth > 0) {\n"
           "        virtual_try_defer(device);\n        return;\n    }\n    link->owner = nullptr;\n"
           "    gorlix::InsideSdl inside(virtual_core_api);\n",
           "a detach that waits for the end of an SDL call leaves the device's callbacks recording into the "
           "object meanwhile"),
    Mutant("virt-attach-inside-attach", VIRT,
           "    if (self->attaching || virtual_joystick_live(self)) {\n"
           "        PyErr_SetString(PyExc_RuntimeError, \"virtual device is already attached\");",
           "    if (virtual_joystick_live(self)) {\n"
           "        PyErr_SetString(PyExc_RuntimeError, \"virtual device is already attached\");",
           "an attach asked for by an event watcher inside attach() plugs in a second device, never unplugged"),
    Mutant("virt-zero-axes-default", VIRT, "    if (self->naxes >= 0) {", "    if (self->naxes > 0) {",
           "axes=0 gives the kind's default axes"),
    Mutant("virt-zero-buttons-default", VIRT, "    if (self->nbuttons >= 0) {", "    if (self->nbuttons > 0) {",
           "buttons=0 gives the kind's default buttons"),
    Mutant("map-high-trigger-halved", MAPPER, "    if rest >= AXIS_MAX - NOISE:\n        return f\"a{number}~\"\n", "",
           "a trigger resting at +32767 and pulled down is bound as half an axis (-aN), not the whole axis inverted"),
    Mutant("map-settle-ignores-buttons", MAPPER,
           "            if any(buttons) or any(hats):\n                return None\n            self._window = now\n"
           "            self._spread = [(value, value) for value in axes]\n            return None\n"
           "        if any(buttons) or any(hats) or len(axes) != len(self._spread):",
           "            self._window = now\n"
           "            self._spread = [(value, value) for value in axes]\n            return None\n"
           "        if len(axes) != len(self._spread):",
           "the joystick settles with a button held: the button rests pressed, and pressing it again is never seen"),
    Mutant("map-noise-as-amplitude", MAPPER, "if high - low > NOISE}", "if high - low > 2 * NOISE}",
           "an axis is restless only past twice the noise: one wandering 5,000 either way is listened to"),
    Mutant("map-hold-ignores-direction", MAPPER,
           "key = item[:2] + ((1 if item[3] > item[2] else -1,) if item[0] == \"a\" else (item[3],))",
           "key = item[:2]",
           "an axis flipping sides keeps its hold time: one never held on either side is bound"),
    Mutant("map-refusal-keeps-listening", MAPPER,
           "        binding = self._binding(item, kind)\n        self._listen_anew()\n        taken = uses(binding)\n"
           "        for other, bound in self.bindings.items():\n            if other != name and uses(bound) & taken:\n"
           "                self.message = f\"{binding} is already bound to {other}\"\n                return None\n",
           "        binding = self._binding(item, kind)\n        taken = uses(binding)\n"
           "        for other, bound in self.bindings.items():\n            if other != name and uses(bound) & taken:\n"
           "                self.message = f\"{binding} is already bound to {other}\"\n                return None\n"
           "        self._listen_anew()\n",
           "after a refused input the session listens on without waiting for rest: the next input is taken at once"),
    Mutant("cli-applied-any", CLI, "return all(mapping.get(key) == value for key, value in bindings.items())",
           "return any(mapping.get(key) == value for key, value in bindings.items())",
           "a line the device follows in part (bindings that were its own already) is reported applied"),
    Mutant("cli-map-picks-a-controller", CLI,
           "    for candidate in range(session.count()):\n        if not session.controller.is_controller(candidate):\n"
           "            return candidate\n    return session.pick_device(None)",
           "    return session.pick_device(None)",
           "map without --index picks the first game controller, not the joystick SDL does not know"),
]

# Mutants written from the C++ and the README alone, by hands that had read neither the tests nor the table
# above: the same hands writing tests and mutants miss the same things. The file holds data only.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mutants_independent import INDEPENDENT  # noqa: E402

MUTANTS += [Mutant(**fields, independent=True) for fields in INDEPENDENT]

# The CMake target each module source is built into.
MODULES = {PV: "plexaview", CT: "controller", TO: "touch", BASE: "base", COLOR: "color", JOY: "joystick",
           VIRT: "_virtual"}


def includes(src, path, seen=None):
    """The headers of src/native/common/ that the file path of the tree src includes, directly or through another."""
    seen = set() if seen is None else seen
    with open(os.path.join(src, path)) as f:
        names = re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M)
    for name in names:
        header = "src/native/common/" + os.path.basename(name)
        if header not in seen and os.path.exists(os.path.join(src, header)):
            seen.add(header)
            includes(src, header, seen)
    return seen


def targets(src, path):
    """The targets a mutant of path must rebuild: its module, or every module that includes the header;
    none for a Python file of the package, which the mutant's package takes from its tree as it is."""
    if path in MODULES:
        return [MODULES[path]]
    if path.startswith("src/gorlix/") and path.endswith(".py"):
        return []
    found = [t for source, t in MODULES.items() if path in includes(src, source)]
    if not found:
        raise ValueError(f"{path} goes into no module")
    return found

SAN = "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"


def snapshot(dest):
    """The tree as it is now (tracked and new files, not ignored ones), so that edits during a run do not
    reach the mutants."""
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, capture_output=True,
                           text=True)
    if files.returncode != 0:  # not a git checkout: take everything but builds and venvs
        shutil.copytree(ROOT, dest, ignore=shutil.ignore_patterns("build", ".venv", ".git", "__pycache__"))
        return
    for name in files.stdout.splitlines():
        src = os.path.join(ROOT, name)
        if os.path.isfile(src):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, name))


def stale(mutants, src):
    problems = []
    for m in mutants:
        try:
            with open(os.path.join(src, m.file)) as f:
                n = f.read().count(m.search)
        except OSError:
            n = 0
        if n != 1:
            problems.append(f"stale mutant {m.id}: pattern found {n} times in {m.file}")
        elif not m.file.endswith(".cpp"):
            try:
                targets(src, m.file)
            except ValueError as e:
                problems.append(f"mutant {m.id}: {e}")
    return problems


def run(cmd, log, **kw):
    with open(log, "a") as f:
        f.write("$ " + " ".join(cmd) + "\n")
        f.flush()
        return subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, **kw)


def build(python, src, folder, targets, log, flags=None):
    """Configures and builds the targets (all if None) of the tree src in folder; returns the built modules."""
    bindir = os.path.dirname(python)
    env = dict(os.environ)
    if flags:
        env.update(CFLAGS=flags, CXXFLAGS=flags, LDFLAGS="-fsanitize=address,undefined")
    cmake = os.path.join(bindir, "cmake")
    configure = [cmake, "-S", src, "-B", folder, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={bindir}/ninja",
                 "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={python}"]
    if run(configure, log, env=env).returncode != 0:
        return None
    cmd = [cmake, "--build", folder, "-j", "2"] + (["--target", *targets] if targets else [])
    if run(cmd, log, env=env).returncode != 0:
        return None
    return [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".so")]


def assemble(src, site, modules, base_site=None):
    """A gorlix package in site: the Python files of src, the base build's modules, then these modules."""
    pkg = os.path.join(site, "gorlix")
    shutil.rmtree(site, ignore_errors=True)
    shutil.copytree(os.path.join(src, "src", "gorlix"), pkg)
    if base_site:
        for n in os.listdir(os.path.join(base_site, "gorlix")):
            if n.endswith(".so"):
                shutil.copy2(os.path.join(base_site, "gorlix", n), pkg)
    for path in modules:
        shutil.copy2(path, pkg)


def flavour_dir(flavour, python):
    """The library folder of an SDL flavour, made by tools/sdl.sh (with the venv's CMake) if need be."""
    env = dict(os.environ, PATH=os.path.dirname(python) + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run(["bash", os.path.join(ROOT, "tools", "sdl.sh"), flavour], capture_output=True,
                          text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"SDL flavour {flavour} could not be made:\n{done.stderr}")
    return done.stdout.strip()


def flavour_name(flavour):
    """What the suite's session start is told to expect: the classic flavour carries its version."""
    if flavour != "classic":
        return flavour
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        pin = re.search(r'^sdl = \["pysdl2-dll==([0-9.]+)"\]$', f.read(), re.M)
    return f"classic-{pin.group(1)}"


def suite(python, src, site, log, timeout, tests=(), asan_logs=None, memcheck=False, sdl=""):
    """Runs the quick suite from the tree src against the package in site; True if it passed."""
    env = dict(os.environ, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
    if sdl:
        lib = FLAVOUR_DIRS[sdl]
        env.update(LD_LIBRARY_PATH=lib + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else ""),
                   GORLIX_SDL_FLAVOUR=flavour_name(sdl), GORLIX_SDL_DIR=lib)
    prefix = []
    if memcheck:
        env.update(PYTHONMALLOC="malloc")
        prefix = ["valgrind", "--error-exitcode=99", f"--suppressions={src}/tools/valgrind.supp",
                  "--log-file=" + os.path.join(os.path.dirname(log), "memcheck.log")]
    env.pop("GORLIX_SANITIZED", None)
    if asan_logs:
        cxx = os.environ.get("CXX", "g++")
        libs = [subprocess.run([cxx, f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libubsan.so")]
        env.update(GORLIX_SANITIZED="1", PYTHONMALLOC="malloc", LD_PRELOAD=" ".join(libs),
                   ASAN_OPTIONS=f"detect_leaks=0:log_path={asan_logs}/asan",
                   UBSAN_OPTIONS=f"halt_on_error=1:log_path={asan_logs}/ubsan")
    cmd = [*prefix, python, "-P", "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
           *(["-p", "no:hypothesispytest"] if memcheck else []), *(tests or ["tests"])]
    try:
        done = run(cmd, log, cwd=src, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        with open(log, "a") as f:
            f.write(f"timed out after {timeout} s\n")
        return False
    if asan_logs and os.listdir(asan_logs):
        return False
    return done.returncode == 0


def try_mutant(m, python, src, base_site, timeout, control=False):
    """Returns (mutant, verdict, seconds): killed, survived or unbuildable. A sanitizer mutant is tried
    unmutated first (its control): a failure there would kill it for nothing."""
    started = time.monotonic()
    if (m.stage != "plain" or m.sdl) and not control:
        _, verdict, _ = try_mutant(m, python, src, base_site, timeout, control=True)
        if verdict != "survived":
            return m, "control failed", time.monotonic() - started
        shutil.rmtree(os.path.join(OUT, m.id + "-control"), ignore_errors=True)
    folder = os.path.join(OUT, m.id + ("-control" if control else ""))
    shutil.rmtree(folder, ignore_errors=True)
    tree = os.path.join(folder, "src")
    shutil.copytree(src, tree)
    path = os.path.join(tree, m.file)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text if control else text.replace(m.search, m.replace, 1))
    log = os.path.join(folder, "log")
    asan = m.stage == "asan"
    rebuilt = targets(src, m.file)
    modules = build(python, tree, os.path.join(folder, "build"), rebuilt, log, SAN if asan else None) \
        if rebuilt else []
    if modules is None:
        return m, "unbuildable", time.monotonic() - started
    site = os.path.join(folder, "site")
    assemble(tree, site, modules, base_site)
    asan_logs = None
    if asan:
        asan_logs = os.path.join(folder, "sanitizer-logs")
        os.makedirs(asan_logs)
    passed = suite(python, tree, site, log, timeout, m.tests, asan_logs, memcheck=m.stage == "valgrind",
                   sdl=m.sdl)
    if not passed:
        m.killer = killer(log, asan_logs)
    return m, "survived" if passed else "killed", time.monotonic() - started


def killer(log, asan_logs):
    """What killed a mutant, from its log: the first failing test, a sanitizer report, a timeout or a crash."""
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    for line in lines:
        if line.startswith(("FAILED ", "ERROR ")):
            return line.split(" - ")[0]
    if asan_logs and os.listdir(asan_logs):
        return "sanitizer report"
    if lines and lines[-1].startswith("timed out"):
        return lines[-1]
    memcheck = os.path.join(os.path.dirname(log), "memcheck.log")
    if os.path.exists(memcheck):
        with open(memcheck, errors="replace") as f:
            if "ERROR SUMMARY: 0 errors" not in f.read():
                return "valgrind report"
    return "the suite crashed"


def main():
    global OUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter with cmake, ninja and pytest")
    parser.add_argument("--jobs", type=int, default=4, help="mutants tried at once (default 4)")
    parser.add_argument("--only", help="comma-separated mutant ids")
    parser.add_argument("--timeout", type=int,
                        help="seconds per suite run (default: four times the unmutated run, at least 120)")
    parser.add_argument("--keep", action="store_true", help="keep the mutants' folders")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--stale", action="store_true",
                        help="check that each mutant's search matches its file exactly once, and stop")
    parser.add_argument("--out", default=OUT, help="folder for the builds (default build/mutate)")
    args = parser.parse_args()
    OUT = os.path.abspath(args.out)

    mutants = MUTANTS
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - {m.id for m in MUTANTS}
        if unknown:
            sys.exit(f"unknown mutant ids: {', '.join(sorted(unknown))}")
        mutants = [m for m in MUTANTS if m.id in wanted]
    if args.list:
        for m in mutants:
            print(f"{m.id:30} {m.file:28} {m.bug}" + (" [equivalent]" if m.equivalent else ""))
        return 0
    if args.stale:
        problems = stale(mutants, ROOT)
        print("\n".join(problems) if problems else f"mutation table: {len(mutants)} mutants, each search found once")
        return 2 if problems else 0

    ids = [m.id for m in MUTANTS]
    dupes = {i for i in ids if ids.count(i) > 1}
    if dupes:
        sys.exit(f"duplicate mutant ids: {', '.join(sorted(dupes))}")
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    src = os.path.join(OUT, "src")
    snapshot(src)
    problems = stale(mutants, src)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 2
    for m in mutants:
        if m.sdl and m.sdl not in FLAVOUR_DIRS and not m.equivalent:
            FLAVOUR_DIRS[m.sdl] = flavour_dir(m.sdl, args.python)

    started = time.monotonic()
    print("building and testing the unmutated tree", flush=True)
    base_log = os.path.join(OUT, "base.log")
    modules = build(args.python, src, os.path.join(OUT, "base"), None, base_log)
    if modules is None:
        sys.exit(f"the unmutated tree does not build: see {base_log}")
    base_site = os.path.join(OUT, "base-site")
    assemble(src, base_site, modules)
    suite_started = time.monotonic()
    if not suite(args.python, src, base_site, base_log, args.timeout or 1800):
        sys.exit(f"the quick suite fails on the unmutated tree: see {base_log}")
    # A mutant that hangs the suite (a loop through a freed list, say) is killed by the timeout.
    timeout = args.timeout or max(120, int(4 * (time.monotonic() - suite_started)))
    base_seconds = time.monotonic() - started
    print(f"unmutated: built and passed in {base_seconds:.0f} s", flush=True)

    live = [m for m in mutants if not m.equivalent]
    verdicts = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(try_mutant, m, args.python, src, base_site, timeout) for m in live]
        for future in concurrent.futures.as_completed(futures):
            m, verdict, seconds = future.result()
            verdicts[m.id] = verdict
            print(f"{verdict:11} {m.id:30} {seconds:5.0f} s  {m.bug}", flush=True)
            if verdict == "killed":
                print(f"{'':11} {'':30}          by {m.killer}", flush=True)
            if verdict == "killed" and not args.keep:
                shutil.rmtree(os.path.join(OUT, m.id), ignore_errors=True)

    survivors = [m for m in live if verdicts[m.id] == "survived"]
    broken = [m for m in live if verdicts[m.id] not in ("killed", "survived")]
    killed = sum(v == "killed" for v in verdicts.values())
    for m in mutants:
        if m.equivalent:
            print(f"equivalent  {m.id}: {m.equivalent}")
    for m in survivors:
        print(f"SURVIVOR    {m.id} ({m.file}): {m.bug}")
    for m in broken:
        print(f"{verdicts[m.id].upper()} {m.id}: see the logs under {os.path.join(OUT, m.id)}*")
    total = time.monotonic() - started
    print(f"{len(live)} mutants, {args.jobs} at a time: {total:.0f} s (unmutated build and suite {base_seconds:.0f} s)")
    independent = sum(m.independent for m in live)
    print(f"mutation: {killed} of {len(live)} killed ({independent} written independently)")
    return 0 if not survivors and not broken else 1


if __name__ == "__main__":
    sys.exit(main())
