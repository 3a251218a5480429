// gorlix.joystick: the Joystick type, as far as the other native modules need it.
//
// A Joystick names a joystick device by its index; the C-API table publishes the type (slot 0) and
// a factory that makes one for an index (slot 1). Every instance starts with the device index right
// after the object header. The device's name and GUID, and update(), come straight from SDL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <SDL.h>

#include "capi.h"
#include "names.h"
#include "pyref.h"
#include "sdlcall.h"

namespace {

// ---------------------------------------------------------------------------
// Module state and the object record

// The table this module publishes; it lives as long as the process.
void *joystick_c_api[2];

// Slot 0 of gorlix.base's C-API table, bound once at import (gorlix.base stays loaded).
void **joystick_core_api = nullptr;

using JoystickObject = gorlix::JoystickHead;

extern PyTypeObject JoystickType;

// ---------------------------------------------------------------------------
// Helpers

int joystick_index(PyObject *self)
{
    return gorlix::object_cast<JoystickObject>(self)->device_index;
}

// SDL refused to answer for the device: the core error, as controller and touch raise it, with
// SDL's error text, cleared by the caller before asking, or a text of our own where SDL set none.
PyObject *joystick_raise_sdl(int device_index)
{
    auto *error = static_cast<PyObject *>(joystick_core_api[gorlix::BASE_SLOT_ERROR]);
    const char *text = SDL_GetError();
    if (text == nullptr || text[0] == '\0') {
        PyErr_Format(error, "SDL knows no joystick device %d", device_index);
    }
    else {
        PyErr_SetString(error, text);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Construction and representation

int joystick_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"device_index", nullptr};
    int device_index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:Joystick", const_cast<char **>(kwlist),
                                     &device_index)) {
        return -1;
    }
    gorlix::object_cast<JoystickObject>(self)->device_index = device_index;
    return 0;
}

// Slot 1 of the C-API table: a Joystick made without calling the type.
PyObject *joystick_from_index(int device_index)
{
    JoystickObject *self = PyObject_New(JoystickObject, &JoystickType);
    if (self == nullptr) {
        return nullptr;
    }
    self->device_index = device_index;
    return gorlix::as_object(self);
}

PyObject *joystick_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<Joystick(%d)>", joystick_index(self));
}

// ---------------------------------------------------------------------------
// Methods

PyObject *joystick_get_id(PyObject *self, PyObject *)
{
    return PyLong_FromLong(joystick_index(self));
}

PyObject *joystick_get_name(PyObject *self, PyObject *)
{
    int index = joystick_index(self);
    gorlix::SdlLock lock(joystick_core_api);
    if (!lock) {
        return nullptr;
    }
    SDL_ClearError();
    const char *name = SDL_JoystickNameForIndex(index);
    if (name == nullptr) {
        return joystick_raise_sdl(index);
    }
    // Names come from device firmware: a stray byte must not make the device impossible to list.
    return PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(SDL_strlen(name)), "replace");
}

PyObject *joystick_get_guid(PyObject *self, PyObject *)
{
    int index = joystick_index(self);
    SDL_JoystickGUID guid;
    {
        gorlix::SdlLock lock(joystick_core_api);
        if (!lock) {
            return nullptr;
        }
        SDL_ClearError();
        guid = SDL_JoystickGetDeviceGUID(index);
    }
    // SDL answers an index it does not know with the all-zero GUID.
    bool known = false;
    for (Uint8 byte : guid.data) {
        known = known || byte != 0;
    }
    if (!known) {
        return joystick_raise_sdl(index);
    }
    char text[2 * sizeof guid.data + 1];
    SDL_JoystickGetGUIDString(guid, text, sizeof text);
    return PyUnicode_FromString(text);
}

// ---------------------------------------------------------------------------
// Module functions

// SDL refreshes device state only when asked: without this (or an event pump) an open device keeps
// reporting what it had when opened.
PyObject *joystick_update(PyObject *, PyObject *)
{
    gorlix::SdlLock lock(joystick_core_api);
    if (!lock) {
        return nullptr;
    }
    if (SDL_WasInit(SDL_INIT_JOYSTICK) != 0) {
        // Sends the devices' events, and event watchers run inside.
        gorlix::InsideSdl inside(joystick_core_api);
        SDL_JoystickUpdate();
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef joystick_methods[] = {
    {"get_id", joystick_get_id, METH_NOARGS, "get_id() -> int\nget the device index"},
    {"get_name", joystick_get_name, METH_NOARGS,
     "get_name() -> str\nget the name SDL reports for the device"},
    {"get_guid", joystick_get_guid, METH_NOARGS,
     "get_guid() -> str\nget the device's GUID as 32 hexadecimal digits"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef joystick_module_methods[] = {
    {"update", joystick_update, METH_NOARGS,
     "update() -> None\nrefresh the state of every open joystick from its device"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject JoystickType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "gorlix.joystick.Joystick",
    .tp_basicsize = sizeof(JoystickObject),
    .tp_repr = joystick_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Joystick(device_index) -> Joystick\nA joystick device by index.",
    .tp_methods = joystick_methods,
    .tp_init = joystick_init,
    .tp_new = PyType_GenericNew,
};

PyModuleDef joystick_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "joystick",
    .m_doc = "gorlix joystick devices.",
    .m_size = -1,
    .m_methods = joystick_module_methods,
};

// ---------------------------------------------------------------------------
// Module set-up

// Fills a new module: binds the core table, adds the type and publishes the C-API table. Returns 0,
// or -1 with an exception set.
int joystick_fill(PyObject *module)
{
    if (gorlix::bind_capi(gorlix::BASE_MODULE, gorlix::BASE_CAPSULE, &joystick_core_api) < 0
        || PyModule_AddType(module, &JoystickType) < 0) {
        return -1;
    }
    joystick_c_api[gorlix::JOYSTICK_SLOT_TYPE] = &JoystickType;
    joystick_c_api[gorlix::JOYSTICK_SLOT_FACTORY] = reinterpret_cast<void *>(joystick_from_index);
    return gorlix::publish_capi(module, joystick_c_api, gorlix::JOYSTICK_CAPSULE) < 0
               ? -1
               : gorlix::add_all(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_joystick(void)
{
    gorlix::Ref module(PyModule_Create2(&joystick_module, PYTHON_API_VERSION));
    if (!module || joystick_fill(module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}
