// References, errors and small conversions, as every gorlix module handles them.
//
// The rules, kept by every module of the package:
// - A function returns a new reference, or null with an exception set: no third state. Each result
//   that can fail is checked at once, and nothing runs the interpreter while an exception is set.
// - A Ref owns one strong reference: it steals the one it is given and drops it when it goes out of
//   scope; release() hands it on to a caller that returns it. A Mem owns a block of PyMem memory
//   the same way.
// - Where the order of the steps is the point (store the new value before dropping the old one, let
//   go of a view before freeing it, unlink before closing), the code writes that order out plainly
//   and uses no holder, which would hide it.
// - Code that can run Python while an exception may already be set (release paths, deallocation)
//   keeps that exception aside in an ErrorStash for the while.
// - No C++ exception exists here: the modules are built without them, so nothing can unwind into
//   the interpreter.
// - Names a module interns at import (dict keys, method names) are made afresh by each
//   initialisation, held in locals until the module is complete and only then stored, and never
//   released: a program that embeds Python may finalise one interpreter (which frees interned
//   strings) and start another, and code of the last collections can still call in after the module
//   itself is gone. So no module frees them and no use checks them for null.
#ifndef GORLIX_PYREF_H
#define GORLIX_PYREF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>

namespace gorlix {

// Owns one strong reference, or none.
class Ref {
public:
    explicit Ref(PyObject *obj = nullptr) noexcept : obj_(obj) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference on; the holder is left empty.
    PyObject *release() noexcept
    {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }

    // Drops the reference held (after the holder no longer shows it) and takes obj's.
    void reset(PyObject *obj = nullptr) noexcept
    {
        PyObject *old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }

private:
    PyObject *obj_;
};

// Owns one block of PyMem_Malloc's (or PyMem_Realloc's), or none: memory that is not an object,
// given back on every path out.
template <class T>
class Mem {
public:
    explicit Mem(T *block = nullptr) noexcept : block_(block) {}
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
    ~Mem() { PyMem_Free(block_); }

    T *get() const noexcept { return block_; }
    explicit operator bool() const noexcept { return block_ != nullptr; }

    // Hands the block on; the holder is left empty.
    T *release() noexcept
    {
        T *block = block_;
        block_ = nullptr;
        return block;
    }

private:
    T *block_;
};

// Takes the exception set on entry aside and puts it back on exit, dropping whatever was raised in
// between. Release paths need it: they may run while an exception propagates, and Python code must
// not run with one set.
class ErrorStash {
public:
    ErrorStash() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    ErrorStash(const ErrorStash &) = delete;
    ErrorStash &operator=(const ErrorStash &) = delete;
    ~ErrorStash()
    {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
    PyObject *exc_ = nullptr;
};

// The object struct behind the PyObject pointer a slot receives: slots take PyObject * and cast
// inside, rather than casting function pointers to mismatched types.
template <class T>
T *object_cast(PyObject *obj) noexcept
{
    return reinterpret_cast<T *>(obj);
}

template <class T>
PyObject *as_object(T *obj) noexcept
{
    return reinterpret_cast<PyObject *>(obj);
}

// A METH_VARARGS | METH_KEYWORDS function as the method table stores it.
inline PyCFunction keywords_method(PyCFunctionWithKeywords function) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// Where an int object's value lies against C int's range.
enum class IntRange { inside, above, below };

// The value of an int object (PyLong_Check) as a C int, stored only when it is inside the range. An
// int needs no __index__ call, so this runs no Python code and raises nothing.
inline IntRange int_value(PyObject *integer, int *out) noexcept
{
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(integer, &overflow);
    if (overflow > 0 || value > INT_MAX) {
        return IntRange::above;
    }
    if (overflow < 0 || value < INT_MIN) {
        return IntRange::below;
    }
    *out = static_cast<int>(value);
    return IntRange::inside;
}

// The fast path of an "i" argument: an object of exactly type int, inside the range (true). The
// general parser costs as much as the rest of a small call; anything else (false, with nothing
// raised) falls back to it, and to its errors.
inline bool try_exact_int(PyObject *obj, int *out) noexcept
{
    return PyLong_CheckExact(obj) && int_value(obj, out) == IntRange::inside;
}

}  // namespace gorlix

#endif  // GORLIX_PYREF_H
