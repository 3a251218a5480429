// placeholder until the module lands
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef touch_module = {PyModuleDef_HEAD_INIT, "touch", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_touch(void) { return PyModule_Create(&touch_module); }
