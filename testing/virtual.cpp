// placeholder until the test kit lands
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef virtual_module = {PyModuleDef_HEAD_INIT, "_virtual", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit__virtual(void) { return PyModule_Create(&virtual_module); }
