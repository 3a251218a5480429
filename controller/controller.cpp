// placeholder until the module lands
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef controller_module = {PyModuleDef_HEAD_INIT, "controller", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_controller(void) { return PyModule_Create(&controller_module); }
