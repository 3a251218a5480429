/* Embeds CPython the way an application does: starts the interpreter, runs a
 * script, finalises it, and does so again. The gorlix modules stay loaded in
 * the process between rounds, while everything the first interpreter made is
 * gone. Usage: embed ROUNDS SCRIPT; the script sees the round as `ROUND`. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS SCRIPT\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    for (int round = 0; round < rounds; round++) {
        Py_Initialize();
        PyObject *main_module = PyImport_AddModule("__main__");
        PyObject *value = main_module ? PyLong_FromLong(round) : NULL;
        if (value == NULL || PyObject_SetAttrString(main_module, "ROUND", value) < 0) {
            PyErr_Print();
            return 1;
        }
        Py_DECREF(value);
        if (PyRun_SimpleString(argv[2]) != 0) {
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            return 1;
        }
    }
    return 0;
}
