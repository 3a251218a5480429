// gorlix.joystick: the Joystick type, as far as the other native modules need it.
//
// A Joystick names a joystick device by its index; the C-API table publishes
// the type (slot 0) and a factory that makes one for an index (slot 1). Every
// instance starts with the device index right after the object header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "capi.h"

namespace {

using JoystickObject = gorlix::JoystickHead;

// Static because the capsule stores just this address: modules that bind the table keep the
// pointer, so the array must last as long as the process.
void *joystick_c_api[2];

// Stores any value that fits a C int, with no check that such a device exists, so -1 is accepted.
// If parsing fails, the index already held stays; a second __init__ call replaces it.
int joystick_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"device_index", nullptr};
    int device_index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i:Joystick", const_cast<char **>(kwlist),
                                     &device_index)) {
        return -1;
    }
    reinterpret_cast<JoystickObject *>(self)->device_index = device_index;
    return 0;
}

PyObject *joystick_get_id(PyObject *self, PyObject *)
{
    return PyLong_FromLong(reinterpret_cast<JoystickObject *>(self)->device_index);
}

PyObject *joystick_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<Joystick(%d)>",
                                reinterpret_cast<JoystickObject *>(self)->device_index);
}

PyMethodDef joystick_methods[] = {
    {"get_id", joystick_get_id, METH_NOARGS, "get_id() -> int\nget the device index"},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_GenericNew zeroes the instance, so a subclass that skips __init__ reads index 0. The
// struct owns no references, so the inherited deallocation is enough.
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

PyObject *joystick_from_index(int device_index)
{
    // PyObject_New runs neither tp_new nor tp_init and leaves device_index uninitialised, so it
    // must be set before the object is returned.
    JoystickObject *self = PyObject_New(JoystickObject, &JoystickType);
    if (self == nullptr) {
        return nullptr;
    }
    self->device_index = device_index;
    return reinterpret_cast<PyObject *>(self);
}

PyModuleDef joystick_module = {
    PyModuleDef_HEAD_INIT, "joystick", "gorlix joystick devices.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_joystick(void)
{
    PyObject *module = PyModule_Create(&joystick_module);
    if (module == nullptr) {
        return nullptr;
    }
    // This also readies JoystickType, which must happen before the factory can allocate instances
    // of it.
    if (PyModule_AddType(module, &JoystickType) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    joystick_c_api[gorlix::JOYSTICK_SLOT_TYPE] = &JoystickType;
    joystick_c_api[gorlix::JOYSTICK_SLOT_FACTORY] = reinterpret_cast<void *>(joystick_from_index);
    PyObject *capsule = PyCapsule_New(joystick_c_api, gorlix::JOYSTICK_CAPSULE, nullptr);
    // PyModule_AddObjectRef takes its own reference, so ours is dropped on success and failure
    // alike; Py_XDECREF covers a capsule that was never made.
    if (capsule == nullptr || PyModule_AddObjectRef(module, "_GORLIX_C_API", capsule) < 0) {
        Py_XDECREF(capsule);
        Py_DECREF(module);
        return nullptr;
    }
    Py_DECREF(capsule);
    return module;
}
