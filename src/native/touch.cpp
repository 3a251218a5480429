// gorlix.touch: questions about SDL's touch devices and the fingers on them.
//
// Each function makes one SDL touch call and turns the answer into Python objects. The module never
// starts or stops an SDL subsystem: the finger queries require the video subsystem that someone
// else has started.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <SDL.h>

#include "capi.h"
#include "names.h"
#include "pyref.h"
#include "sdlcall.h"

namespace {

// ---------------------------------------------------------------------------
// Module state

// Slot 0 of gorlix.base's C-API table, bound once at import; gorlix.base owns the table and stays
// loaded, so the pointer is never released.
void **touch_core_api = nullptr;

// The finger dict's keys, interned at each initialisation and never released (see pyref.h). Made
// for every call, they would cost more than the rest of the call.
PyObject *touch_key_id = nullptr;
PyObject *touch_key_x = nullptr;
PyObject *touch_key_y = nullptr;
PyObject *touch_key_pressure = nullptr;

static_assert(sizeof(SDL_TouchID) == sizeof(long long), "touch ids travel as long long");
static_assert(sizeof(SDL_FingerID) == sizeof(long long), "finger ids travel as long long");

// ---------------------------------------------------------------------------
// Helpers

PyObject *touch_raise(const char *message)
{
    return gorlix::raise_core_error(touch_core_api, message);
}

// Stores a new value in a finger dict and drops it. Returns false with an exception set, for a
// value that could not be made or a failed store; the caller stops there, so nothing runs while
// that exception is set.
bool touch_store(PyObject *dict, PyObject *key, PyObject *new_value)
{
    gorlix::Ref value(new_value);
    return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// SDL keeps its video flag after SDL_VideoQuit() with no video device left, and its finger queries
// then crash: a current driver is what tells.
bool touch_video_running(void)
{
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_GetCurrentVideoDriver() != nullptr;
}

// ---------------------------------------------------------------------------
// Module functions

PyObject *touch_get_num_devices(PyObject *, PyObject *)
{
    gorlix::SdlLock lock(touch_core_api);
    if (!lock) {
        return nullptr;
    }
    return PyLong_FromLong(SDL_GetNumTouchDevices());
}

PyObject *touch_get_device(PyObject *, PyObject *arg)
{
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError,
                        "index must be an integer specifying a device to get the ID for");
        return nullptr;
    }
    // SDL takes an int: a wider index must not wrap onto a real device.
    int index;
    switch (gorlix::int_value(arg, &index)) {
    case gorlix::IntRange::above:
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return nullptr;
    case gorlix::IntRange::below:
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return nullptr;
    case gorlix::IntRange::inside:
        break;
    }
    gorlix::SdlLock lock(touch_core_api);
    if (!lock) {
        return nullptr;
    }
    // sdl2-compat answers an index from the device list it last made for SDL_GetNumTouchDevices
    // (none before the first call); classic SDL 2 keeps its list itself, and the count is harmless
    // there.
    SDL_GetNumTouchDevices();
    SDL_TouchID touchid = SDL_GetTouchDevice(index);
    if (touchid == 0) {
        return touch_raise(SDL_GetError());
    }
    return PyLong_FromLongLong(touchid);
}

PyObject *touch_get_num_fingers(PyObject *, PyObject *arg)
{
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "device_id must be an integer specifying a touch device");
        return nullptr;
    }
    gorlix::SdlLock lock(touch_core_api);
    if (!lock) {
        return nullptr;
    }
    // Not only a courtesy: SDL resets its touch list through the video device on an unknown id, and
    // crashes when there is none.
    if (!touch_video_running()) {
        return touch_raise("video system not initialized");
    }
    // -1 is a real id (SDL's mouse-emulated touch), so only the error tells.
    long long touchid = PyLong_AsLongLong(arg);
    if (touchid == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    int count = SDL_GetNumTouchFingers(touchid);
    if (count == 0) {
        return touch_raise(SDL_GetError());
    }
    return PyLong_FromLong(count);
}

PyObject *touch_get_finger(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"touchid", "index", nullptr};
    long long touchid;
    int index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Li", const_cast<char **>(kwlist), &touchid,
                                     &index)) {
        return nullptr;
    }
    gorlix::SdlLock lock(touch_core_api);
    if (!lock) {
        return nullptr;
    }
    if (!touch_video_running()) {
        return touch_raise("video system not initialized");
    }
    const SDL_Finger *sdl_finger = SDL_GetTouchFinger(touchid, index);
    if (sdl_finger == nullptr) {
        Py_RETURN_NONE;
    }
    // Copied before anything allocates: a collection in there can run a __del__ that stops video
    // (or asks SDL about fingers again), and SDL then frees the finger.
    const SDL_Finger finger = *sdl_finger;
    gorlix::Ref dict(PyDict_New());
    if (!dict || !touch_store(dict.get(), touch_key_id, PyLong_FromLongLong(finger.id))
        || !touch_store(dict.get(), touch_key_x, PyFloat_FromDouble(finger.x))
        || !touch_store(dict.get(), touch_key_y, PyFloat_FromDouble(finger.y))
        || !touch_store(dict.get(), touch_key_pressure, PyFloat_FromDouble(finger.pressure))) {
        return nullptr;
    }
    return dict.release();
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef touch_methods[] = {
    {"get_num_devices", touch_get_num_devices, METH_NOARGS,
     "get_num_devices() -> int\nget the number of touch devices"},
    {"get_device", touch_get_device, METH_O,
     "get_device(index) -> touchid\nget the a touch device id for a given index"},
    {"get_num_fingers", touch_get_num_fingers, METH_O,
     "get_num_fingers(touchid) -> int\nthe number of active fingers for a given touch device"},
    {"get_finger", gorlix::keywords_method(touch_get_finger), METH_VARARGS | METH_KEYWORDS,
     "get_finger(touchid, index) -> dict | None\nget information about an active finger"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef touch_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "touch",
    .m_doc = "gorlix module to work with touch input",
    .m_size = -1,
    .m_methods = touch_methods,
};

// ---------------------------------------------------------------------------
// Module set-up

// Makes one of the finger dict's keys afresh, interned as PyDict_SetItemString would make it.
// Returns false with an exception set.
bool touch_make_key(gorlix::Ref &key, const char *text)
{
    key.reset(PyUnicode_InternFromString(text));
    return static_cast<bool>(key);
}

// Fills a new module: binds the core table. Returns 0, or -1 with an exception set.
int touch_fill(PyObject *module)
{
    return gorlix::bind_capi(gorlix::BASE_MODULE, gorlix::BASE_CAPSULE, &touch_core_api) < 0
               ? -1
               : gorlix::add_all(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_touch(void)
{
    gorlix::Ref key_id, key_x, key_y, key_pressure;
    if (!touch_make_key(key_id, "id") || !touch_make_key(key_x, "x") || !touch_make_key(key_y, "y")
        || !touch_make_key(key_pressure, "pressure")) {
        return nullptr;
    }
    gorlix::Ref module(PyModule_Create2(&touch_module, PYTHON_API_VERSION));
    if (!module || touch_fill(module.get()) < 0) {
        return nullptr;
    }
    touch_key_id = key_id.release();
    touch_key_x = key_x.release();
    touch_key_y = key_y.release();
    touch_key_pressure = key_pressure.release();
    return module.release();
}
