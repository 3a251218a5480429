// gorlix.base: the core module, as far as the other native modules need it.
//
// It owns the core error type (gorlix.base.error) and the quit callbacks that modules register at
// import; quit() runs them, most recent first, and so does interpreter exit. Both live in the C-API
// table published as _GORLIX_C_API, with the record of calls into SDL and its lock (sdlcall.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "capi.h"
#include "names.h"
#include "pyref.h"

namespace {

// ---------------------------------------------------------------------------
// Module state

// The error type is owned by the module (and by the table, which holds a borrowed pointer to it for
// as long as the module is loaded).
PyObject *base_error = nullptr;

// Registered callbacks, in order of registration. A plain array: it grows by doubling and is never
// freed, like the module itself. Room for the first few is taken at import, which can report a
// failure; a registration cannot.
gorlix::QuitFn *quit_callbacks = nullptr;
Py_ssize_t quit_count = 0;
Py_ssize_t quit_capacity = 0;

void *base_c_api[3];

// Deferred work of the modules that call SDL, run at the end of the outermost call inside SDL.
// Fixed room: one entry per module, and few modules.
constexpr int BASE_DEFERRED_CAPACITY = 8;
gorlix::QuitFn base_deferred[BASE_DEFERRED_CAPACITY] = {};
int base_deferred_count = 0;

void base_sdl_leave(void);
void base_add_deferred(gorlix::QuitFn fn);
int base_sdl_wait(int raise);
void base_sdl_hand_on(void);
void base_sdl_wake(void);

// The record and its lock live as long as the process: no destructor, nothing freed at exit, when
// daemon threads may still hold or wait for the lock.
gorlix::SdlCalls base_sdl_calls = {0,   base_sdl_leave, base_add_deferred, {0},          0,
                                   {0}, base_sdl_wait,  base_sdl_hand_on,  base_sdl_wake};

// Set while the quit callbacks run at interpreter exit: daemon threads still run then, but one that
// never leaves Python code SDL runs inside a call of ours would hold the lock for ever.
bool base_exiting = false;
constexpr int BASE_EXIT_WAIT_SECONDS = 2;

// Where waiters sleep until the lock is free. Held only for a look at the lock, never across a
// call into SDL or Python, so no thread CPython stops can be holding it.
pthread_mutex_t base_sdl_wait_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t base_sdl_wait_cond = PTHREAD_COND_INITIALIZER;
unsigned long long base_sdl_handed_on = 0;  // hand-ons so far, under the mutex

// ---------------------------------------------------------------------------
// The record of calls into SDL, and the quit callbacks

void base_add_deferred(gorlix::QuitFn fn)
{
    for (int i = 0; i < base_deferred_count; i++) {
        if (base_deferred[i] == fn) {
            return;
        }
    }
    if (fn != nullptr && base_deferred_count < BASE_DEFERRED_CAPACITY) {
        base_deferred[base_deferred_count++] = fn;
    }
}

// The deferred work runs while the outermost call still counts: what it runs (closes, stops) is
// itself inside SDL, and what that asks for waits for the work's own loop. Python code may run in
// there, never with an exception set: the one in flight waits aside.
void base_sdl_leave(void)
{
    if (base_sdl_calls.depth == 1) {
        gorlix::ErrorStash stash;
        for (int i = 0; i < base_deferred_count; i++) {
            base_deferred[i]();
        }
    }
    base_sdl_calls.depth--;
}

bool base_finalizing(void)
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

bool base_sdl_take(pthread_t self)
{
    pthread_t expected = gorlix::SDL_LOCK_HANDED_ON;
    if (base_sdl_calls.owner.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
        return true;
    }
    expected = 0;
    return base_sdl_calls.owner.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                                        std::memory_order_relaxed);
}

// The slow path of SdlLock: another thread holds the lock, or it was handed on to a waiter. A
// holder holds it without the interpreter lock (this thread has that), so it runs Python code that
// SDL called, and gets on once it has the interpreter lock again: that is let go here for the
// wait. The wait is for the lock to be free, or handed on since this thread came (a thread that
// comes later does not take what was handed on to those before it). It is taken only once the
// interpreter lock is back, with a try: a thread that CPython stops as it takes the interpreter
// lock at exit then holds nothing of ours. While the interpreter finalizes, a holder is such a
// thread (nobody else can get the interpreter lock now) and would be waited for for ever: the
// lock is refused. At exit, before that, the wait is bounded.
int base_sdl_wait(int raise)
{
    const pthread_t self = pthread_self();
    timespec deadline = {};
    if (base_exiting) {
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += BASE_EXIT_WAIT_SECONDS;
    }
    for (;;) {
        if (base_finalizing()) {
            if (base_sdl_take(self)) {
                return 1;
            }
            if (raise) {
                PyErr_SetString(base_error,
                                "SDL is in use by a thread the interpreter stopped at exit");
            }
            return 0;
        }
        bool timed_out = false;
        PyThreadState *thread = PyEval_SaveThread();
        pthread_mutex_lock(&base_sdl_wait_mutex);
        base_sdl_calls.waiters.fetch_add(1, std::memory_order_seq_cst);
        const unsigned long long seen = base_sdl_handed_on;
        for (;;) {
            const pthread_t owner = base_sdl_calls.owner.load(std::memory_order_seq_cst);
            if (owner == 0 || (owner == gorlix::SDL_LOCK_HANDED_ON && base_sdl_handed_on != seen)
                || timed_out) {
                break;
            }
            if (deadline.tv_sec == 0) {
                pthread_cond_wait(&base_sdl_wait_cond, &base_sdl_wait_mutex);
            }
            else {
                timed_out =
                    pthread_cond_timedwait(&base_sdl_wait_cond, &base_sdl_wait_mutex, &deadline)
                    == ETIMEDOUT;
            }
        }
        if (base_sdl_calls.waiters.fetch_sub(1, std::memory_order_seq_cst) == 1 && timed_out) {
            // Nobody is left to take what may have been handed on.
            pthread_t expected = gorlix::SDL_LOCK_HANDED_ON;
            base_sdl_calls.owner.compare_exchange_strong(expected, 0);
        }
        pthread_mutex_unlock(&base_sdl_wait_mutex);
        PyEval_RestoreThread(thread);
        if (timed_out) {
            if (raise) {
                PyErr_SetString(base_error, "SDL is in use by another thread at exit");
            }
            return 0;
        }
        if (base_sdl_take(self)) {
            return 1;
        }
    }
}

void base_sdl_hand_on(void)
{
    pthread_mutex_lock(&base_sdl_wait_mutex);
    // The waiters may have given up meanwhile: then the lock is free.
    if (base_sdl_calls.waiters.load(std::memory_order_seq_cst) != 0) {
        base_sdl_calls.owner.store(gorlix::SDL_LOCK_HANDED_ON, std::memory_order_seq_cst);
        base_sdl_handed_on++;
    }
    else {
        base_sdl_calls.owner.store(0, std::memory_order_seq_cst);
    }
    pthread_cond_broadcast(&base_sdl_wait_cond);
    pthread_mutex_unlock(&base_sdl_wait_mutex);
}

void base_sdl_wake(void)
{
    pthread_mutex_lock(&base_sdl_wait_mutex);
    pthread_cond_broadcast(&base_sdl_wait_cond);
    pthread_mutex_unlock(&base_sdl_wait_mutex);
}

void base_register_quit(gorlix::QuitFn fn)
{
    if (fn == nullptr) {
        return;
    }
    // A module initialised twice (its first import failed late) registers twice.
    for (Py_ssize_t i = 0; i < quit_count; i++) {
        if (quit_callbacks[i] == fn) {
            return;
        }
    }
    if (quit_count == quit_capacity) {
        Py_ssize_t capacity = quit_capacity ? quit_capacity * 2 : 8;
        void *grown = PyMem_RawRealloc(quit_callbacks, capacity * sizeof(gorlix::QuitFn));
        if (grown == nullptr) {
            return;  // the registration has no way to report failure
        }
        quit_callbacks = static_cast<gorlix::QuitFn *>(grown);
        quit_capacity = capacity;
    }
    quit_callbacks[quit_count++] = fn;
}

void base_run_quit(void)
{
    for (Py_ssize_t i = quit_count; i-- > 0;) {
        quit_callbacks[i]();
    }
}

// ---------------------------------------------------------------------------
// Module functions

PyObject *base_quit(PyObject *, PyObject *)
{
    base_run_quit();
    Py_RETURN_NONE;
}

PyObject *base_atexit(PyObject *, PyObject *)
{
    base_exiting = true;
    base_run_quit();
    base_exiting = false;
    Py_RETURN_NONE;
}

PyObject *base_get_quit_count(PyObject *, PyObject *)
{
    return PyLong_FromSsize_t(quit_count);
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef base_methods[] = {
    {"quit", base_quit, METH_NOARGS,
     "quit() -> None\nRun every registered quit callback, most recently registered first."},
    {"_atexit", base_atexit, METH_NOARGS, "run the quit callbacks at interpreter exit"},
    {"get_quit_count", base_get_quit_count, METH_NOARGS,
     "get_quit_count() -> int\nNumber of quit callbacks registered so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef base_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "base",
    .m_doc = "gorlix core module: error type and quit callbacks.",
    .m_size = -1,
    .m_methods = base_methods,
};

// ---------------------------------------------------------------------------
// Module set-up

// atexit.register(module._atexit): the callbacks run while the interpreter is still whole, with the
// interpreter lock held.
int base_register_atexit(PyObject *module)
{
    gorlix::Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return -1;
    }
    gorlix::Ref hook(PyObject_GetAttrString(module, "_atexit"));
    if (!hook) {
        return -1;
    }
    gorlix::Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return registered ? 0 : -1;
}

// Fills a new module: the room for the first callbacks, the error type, the C-API table, the
// atexit hook. Returns 0, or -1 with an exception set.
int base_fill(PyObject *module)
{
    if (quit_callbacks == nullptr) {
        quit_callbacks = static_cast<gorlix::QuitFn *>(PyMem_RawMalloc(8 * sizeof(gorlix::QuitFn)));
        if (quit_callbacks == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        quit_capacity = 8;
    }
    // Afresh on every initialisation: an interpreter that embeds Python may be finalised and
    // started again, freeing the error type and leaving the modules that registered callbacks to
    // import (and register) anew.
    quit_count = 0;
    base_error = PyErr_NewException("gorlix.base.error", PyExc_RuntimeError, nullptr);
    if (base_error == nullptr) {
        return -1;
    }
    // The module holds the error type; base_error borrows it.
    gorlix::Ref error(base_error);
    base_c_api[gorlix::BASE_SLOT_ERROR] = base_error;
    base_c_api[gorlix::BASE_SLOT_REGISTER_QUIT] = reinterpret_cast<void *>(base_register_quit);
    base_c_api[gorlix::BASE_SLOT_SDL_CALLS] = &base_sdl_calls;
    if (gorlix::publish_capi(module, base_c_api, gorlix::BASE_CAPSULE) < 0
        || PyModule_AddObjectRef(module, "error", error.get()) < 0
        || base_register_atexit(module) < 0) {
        return -1;
    }
    return gorlix::add_all(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_base(void)
{
    gorlix::Ref module(PyModule_Create2(&base_module, PYTHON_API_VERSION));
    if (!module || base_fill(module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}
