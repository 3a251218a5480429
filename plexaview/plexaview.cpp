// placeholder until the module lands
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef plexaview_module = {PyModuleDef_HEAD_INIT, "plexaview", nullptr, -1, nullptr};
PyMODINIT_FUNC PyInit_plexaview(void) { return PyModule_Create(&plexaview_module); }
