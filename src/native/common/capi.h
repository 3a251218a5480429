// C-API tables of the gorlix sibling modules, the routines that bind and publish them, and the two
// calls every binder makes into the core table: raising its error, registering a quit callback.
//
// gorlix.base, gorlix.color and gorlix.joystick each publish an array of untyped pointers in a
// capsule stored as their attribute _GORLIX_C_API. A module binds the tables it needs while it is
// imported; the pointers are set once and never released (the sibling modules own the tables and
// stay loaded in sys.modules).
#ifndef GORLIX_CAPI_H
#define GORLIX_CAPI_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "pyref.h"

namespace gorlix {

// Core C-API table (gorlix.base).
inline constexpr const char *BASE_MODULE = "gorlix.base";
inline constexpr const char *BASE_CAPSULE = "gorlix.base._GORLIX_C_API";
inline constexpr int BASE_SLOT_ERROR = 0;          // PyObject *: the core error type
inline constexpr int BASE_SLOT_REGISTER_QUIT = 1;  // RegisterQuitFn
inline constexpr int BASE_SLOT_SDL_CALLS = 2;      // SdlCalls *: see sdlcall.h
using QuitFn = void (*)(void);
using RegisterQuitFn = void (*)(QuitFn);

// The process-wide record of calls into SDL under way (one per process, in gorlix.base, made at
// load and never destroyed). depth counts the calls inside SDL now; leave() ends one, and at the
// end of the outermost runs the deferred work of every module (with the depth still counting it,
// and any exception set kept aside); add_deferred() registers a module's deferred work, once
// however often it is called.
//
// The rest is the lock every module takes around its calls into SDL (SdlLock, sdlcall.h): owner is
// the holder's thread, 0 while free, or SDL_LOCK_HANDED_ON between a release and the waiter that
// takes it; holds is how often the holder holds it (touched by the holder alone), waiters the
// threads in wait(). wait() is the slow path, entered with the interpreter lock held: it returns 1
// once the caller holds the lock, or 0 with the core error set if `raise` (else nothing set) where
// the lock cannot be had. A last release that sees waiters calls hand_on(), which passes the lock
// to one of them; wake() rouses waiters that came while the lock was being freed.
inline constexpr pthread_t SDL_LOCK_HANDED_ON = 1;  // no thread's id
struct SdlCalls {
    int depth;
    void (*leave)(void);
    void (*add_deferred)(QuitFn);
    std::atomic<pthread_t> owner;
    int holds;
    std::atomic<int> waiters;
    int (*wait)(int raise);
    void (*hand_on)(void);
    void (*wake)(void);
};

// Color C-API table (gorlix.color).
inline constexpr const char *COLOR_MODULE = "gorlix.color";
inline constexpr const char *COLOR_CAPSULE = "gorlix.color._GORLIX_C_API";
inline constexpr int COLOR_SLOT_RGBA = 2;  // RgbaFromObjFn
// Converts obj into rgba[0..3]; the int is the least number of components a sequence must give (3:
// alpha optional, 4: alpha required). Returns nonzero on success, 0 with an exception set.
using RgbaFromObjFn = int (*)(PyObject *obj, std::uint8_t *rgba, int min_components);

// Joystick C-API table (gorlix.joystick).
inline constexpr const char *JOYSTICK_MODULE = "gorlix.joystick";
inline constexpr const char *JOYSTICK_CAPSULE = "gorlix.joystick._GORLIX_C_API";
inline constexpr int JOYSTICK_SLOT_TYPE = 0;     // PyTypeObject *: Joystick
inline constexpr int JOYSTICK_SLOT_FACTORY = 1;  // JoystickFromIndexFn
using JoystickFromIndexFn = PyObject *(*)(int device_index);

// Layout every Joystick instance starts with, subclasses included.
struct JoystickHead {
    PyObject_HEAD
    std::int32_t device_index;
};

// Binds one table: imports `module`, takes its _GORLIX_C_API capsule and stores the table's slot 0
// in *table. Returns 0, or -1 with an exception set.
inline int bind_capi(const char *module, const char *capsule_name, void ***table)
{
    Ref mod(PyImport_ImportModule(module));
    if (!mod) {
        return -1;
    }
    Ref capsule(PyObject_GetAttrString(mod.get(), "_GORLIX_C_API"));
    if (!capsule) {
        return -1;
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        // Not a capsule at all: as good as a module that failed to import.
        PyErr_Format(PyExc_ImportError, "%s._GORLIX_C_API is not a C-API capsule", module);
        return -1;
    }
    // Stored only when valid: a failed re-import must not null a table that a module bound earlier
    // still uses.
    void *pointer = PyCapsule_GetPointer(capsule.get(), capsule_name);
    if (pointer == nullptr) {
        return -1;
    }
    *table = static_cast<void **>(pointer);
    return 0;
}

// Publishes a sibling's table as the module's _GORLIX_C_API capsule. Returns 0, or -1 with an
// exception set.
inline int publish_capi(PyObject *module, void **table, const char *capsule_name)
{
    Ref capsule(PyCapsule_New(table, capsule_name, nullptr));
    if (!capsule) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "_GORLIX_C_API", capsule.get());
}

// Raises the core error type of a bound core table with a message; returns null to pass on.
inline PyObject *raise_core_error(void **core_api, const char *message)
{
    PyErr_SetString(static_cast<PyObject *>(core_api[BASE_SLOT_ERROR]), message);
    return nullptr;
}

// Hands a quit callback to the core module of a bound core table.
inline void register_quit(void **core_api, QuitFn callback)
{
    reinterpret_cast<RegisterQuitFn>(core_api[BASE_SLOT_REGISTER_QUIT])(callback);
}

}  // namespace gorlix

#endif  // GORLIX_CAPI_H
