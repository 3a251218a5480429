// gorlix.color: the colour conversion the other native modules need.
//
// Slot 2 of the C-API table turns a Python colour into four RGBA bytes: a tuple or list of ints in
// 0..255, or a "#rrggbb" / "#rrggbbaa" string. Its int argument is the least number of components a
// sequence must give: 3 makes alpha optional (255 when absent), 4 requires it. Slots 0 and 1 are
// unused.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "capi.h"
#include "names.h"
#include "pyref.h"

namespace {

// ---------------------------------------------------------------------------
// Module state and helpers

// The table this module publishes; it lives as long as the process.
void *color_c_api[3];

// Gives 0..15 for an ASCII hex digit of either case and -1 for every other character, so 'b' gives
// 98 - 97 + 10 = 11. It sets no exception; the caller turns -1 into one.
int color_hex_digit(Py_UCS4 ch)
{
    if (ch >= '0' && ch <= '9') {
        return static_cast<int>(ch - '0');
    }
    if (ch >= 'a' && ch <= 'f') {
        return static_cast<int>(ch - 'a' + 10);
    }
    if (ch >= 'A' && ch <= 'F') {
        return static_cast<int>(ch - 'A' + 10);
    }
    return -1;
}

// Returns 1 with all four bytes written, or 0 with an exception set and rgba untouched, because
// the digits are gathered in a local array first.
int color_from_string(PyObject *obj, std::uint8_t *rgba, int min_components)
{
    // The length counts code points, not bytes, so it matches the indices PyUnicode_ReadChar
    // takes.
    Py_ssize_t len = PyUnicode_GetLength(obj);
    if (len < 0) {
        return 0;
    }
    // The length is tested first: an empty string has no character 0 to read. Seven characters
    // carry no alpha, so they pass only when min_components is at most 3.
    bool shape_ok =
        (len == 9 || (len == 7 && min_components <= 3)) && PyUnicode_ReadChar(obj, 0) == '#';
    std::uint8_t out[4] = {0, 0, 0, 255};
    // Both accepted lengths are odd, so i + 1 stays inside the string. i runs over 1, 3, 5 and,
    // with alpha, 7, which map to out[0] to out[3].
    for (Py_ssize_t i = 1; shape_ok && i < len; i += 2) {
        int hi = color_hex_digit(PyUnicode_ReadChar(obj, i));
        int lo = color_hex_digit(PyUnicode_ReadChar(obj, i + 1));
        if (hi < 0 || lo < 0) {
            shape_ok = false;
            break;
        }
        // In "#ff8000", i = 3 reads 8 and 0, so out[1] becomes 8 * 16 + 0 = 128.
        out[(i - 1) / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!shape_ok) {
        PyErr_Format(PyExc_ValueError, "invalid color string %R", obj);
        return 0;
    }
    for (int i = 0; i < 4; i++) {
        rgba[i] = out[i];
    }
    return 1;
}

// obj must be a tuple or list, as the PySequence_Fast macros do not check it. As with strings,
// rgba is written only on success.
int color_from_sequence(PyObject *obj, std::uint8_t *rgba, int min_components)
{
    Py_ssize_t len = PySequence_Fast_GET_SIZE(obj);
    // The fixed bounds hold whatever min_components is: to_rgba passes on its caller's int
    // unchecked, and more than four items would overrun out.
    if (len < min_components || len < 3 || len > 4) {
        if (min_components >= 4) {
            PyErr_Format(PyExc_ValueError, "color must have 4 components, not %zd", len);
        }
        else {
            PyErr_Format(PyExc_ValueError, "color must have 3 or 4 components, not %zd", len);
        }
        return 0;
    }
    std::uint8_t out[4] = {0, 0, 0, 255};
    for (Py_ssize_t i = 0; i < len; i++) {
        // A borrowed reference, so there is nothing to release on the error returns.
        PyObject *item = PySequence_Fast_GET_ITEM(obj, i);
        // bool is a subclass of int, so True passes as 1, while a float is refused even when it is
        // whole.
        if (!PyLong_Check(item)) {
            PyErr_Format(PyExc_TypeError, "color components must be int, not '%.200s'",
                         Py_TYPE(item)->tp_name);
            return 0;
        }
        int value;
        // value is looked at only after int_value reports it inside the range of int; ints too big
        // for that end in the same ValueError as -1 or 256.
        if (gorlix::int_value(item, &value) != gorlix::IntRange::inside || value < 0
            || value > 255) {
            PyErr_SetString(PyExc_ValueError, "color components must be in 0..255");
            return 0;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    for (int i = 0; i < 4; i++) {
        rgba[i] = out[i];
    }
    return 1;
}

// Accepts subclasses of str, tuple and list too, but no other sequence or iterable. Returns 1, or
// 0 with an exception set.
int color_rgba_from_obj(PyObject *obj, std::uint8_t *rgba, int min_components)
{
    if (PyUnicode_Check(obj)) {
        return color_from_string(obj, rgba, min_components);
    }
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
        return color_from_sequence(obj, rgba, min_components);
    }
    PyErr_Format(PyExc_TypeError, "invalid color argument of type '%.200s'", Py_TYPE(obj)->tp_name);
    return 0;
}

// ---------------------------------------------------------------------------
// Module functions

PyObject *color_to_rgba(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"color", "min_components", nullptr};
    PyObject *obj;
    int min_components = 3;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i:to_rgba", const_cast<char **>(kwlist), &obj,
                                     &min_components)) {
        return nullptr;
    }
    std::uint8_t rgba[4] = {0, 0, 0, 0};
    if (!color_rgba_from_obj(obj, rgba, min_components)) {
        return nullptr;
    }
    // The bytes are promoted to int when passed as variadic arguments, which is what the "i"
    // format reads.
    return Py_BuildValue("(iiii)", rgba[0], rgba[1], rgba[2], rgba[3]);
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef color_methods[] = {
    {"to_rgba", gorlix::keywords_method(color_to_rgba), METH_VARARGS | METH_KEYWORDS,
     "to_rgba(color, min_components=3) -> tuple\nConvert a colour to an (r, g, b, a) tuple."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 tells Python that the module keeps its state in globals, here color_c_api, and does
// not support sub-interpreters.
PyModuleDef color_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "color",
    .m_doc = "gorlix colour conversion.",
    .m_size = -1,
    .m_methods = color_methods,
};

// ---------------------------------------------------------------------------
// Module set-up

// Fills a new module: publishes the C-API table. Returns 0, or -1 with an exception set.
int color_fill(PyObject *module)
{
    // The table is filled before it is published, so nobody can fetch it with the slot still
    // empty. A caller must cast the slot back to the exact signature of color_rgba_from_obj.
    color_c_api[0] = nullptr;
    color_c_api[1] = nullptr;
    color_c_api[gorlix::COLOR_SLOT_RGBA] = reinterpret_cast<void *>(color_rgba_from_obj);
    return gorlix::publish_capi(module, color_c_api, gorlix::COLOR_CAPSULE) < 0
               ? -1
               : gorlix::add_all(module);
}

}  // namespace

// The Ref owns the new module until release() hands it to the interpreter, so a failed color_fill
// drops it on return.
PyMODINIT_FUNC PyInit_color(void)
{
    gorlix::Ref module(PyModule_Create2(&color_module, PYTHON_API_VERSION));
    if (!module || color_fill(module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}
