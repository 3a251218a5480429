// A module's __all__, which pydoc and `from ... import *` follow.
#ifndef GORLIX_NAMES_H
#define GORLIX_NAMES_H

#include "pyref.h"

namespace gorlix {

// Sets the module's __all__ to its names that do not start with an underscore, sorted: every
// function, type and constant its fill step left in it. Without it pydoc leaves out a type whose
// name has no module part (it reads as a builtin). Returns 0, or -1 with an exception set.
inline int add_all(PyObject *module)
{
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    Ref names(PyList_New(0));
    if (!names) {
        return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_GetLength(key) > 0
            && PyUnicode_ReadChar(key, 0) != '_' && PyList_Append(names.get(), key) < 0) {
            return -1;
        }
    }
    if (PyList_Sort(names.get()) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "__all__", names.get());
}

}  // namespace gorlix

#endif
