// gorlix.controller: game controllers through SDL2's game-controller interface.
//
// Module functions start and stop SDL's game-controller subsystem and ask about devices; a
// Controller object holds one opened device and reads its axes and buttons, drives rumble and LED,
// and reads and writes its mapping as a dict. The core module's quit callback closes every open
// device.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <SDL.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "capi.h"
#include "mapping.h"
#include "names.h"
#include "pyref.h"
#include "sdlcall.h"

#ifdef Py_T_INT
#define CONTROLLER_T_INT Py_T_INT
#define CONTROLLER_T_STRING Py_T_STRING
#define CONTROLLER_READONLY Py_READONLY
#else
#include <structmember.h>
#define CONTROLLER_T_INT T_INT
#define CONTROLLER_T_STRING T_STRING
#define CONTROLLER_READONLY READONLY
#endif

namespace {

// A close that waits for the end of the outermost call inside SDL: the handle, and what it was
// opened as, so that one SDL has freed meanwhile is left alone.
struct ControllerPending {
    SDL_GameController *handle;
    SDL_JoystickID instance;
    SDL_Joystick *joystick;
    std::uint64_t generation;
};

// Everything the module keeps between calls, one per process. The sibling modules own their C-API
// tables and stay loaded, and the names are never released (see pyref.h); the list holds no
// references; the pending closes are the module's own raw memory.
struct ControllerState {
    // Slot 0 of each sibling's C-API table, bound at import.
    void **core_api;
    void **color_api;
    void **joystick_api;
    // Every live Controller, open or closed, in order of creation; destruction unlinks.
    struct ControllerObject *list_head;
    // The str objects of SDL's mapping field names, made by each initialisation: get_mapping hands
    // them out as keys rather than decoding, hashing and interning them again on every call.
    PyObject *mapping_keys[gorlix::MAPPING_NAME_COUNT];
    // The stops of SDL's subsystems seen so far. A stop frees every handle, and sdl2-compat numbers
    // instance ids from 0 again after SDL_Quit, so a new device can get an old handle's id and even
    // its address: a handle opened before a stop seen since is stale whatever SDL maps.
    std::uint64_t generation;
    // Set while SDL opens a device (ControllerOpening).
    bool opening;
    // The closes and the subsystem stop asked for inside SDL (see "Deferred closes and stops").
    ControllerPending *pending;
    std::size_t pending_count;
    std::size_t pending_capacity;
    bool pending_quit;
};

ControllerState state = {};

// ---------------------------------------------------------------------------
// Object record and shared helpers

struct ControllerObject {
    PyObject_HEAD
    std::int32_t id;             // the device index given at construction
    char *name;                  // PyMem copy of SDL's name, or null
    SDL_GameController *handle;  // null while closed
    ControllerObject *next;      // next object in the open-controller list
    // What the handle was opened as: the handle is still ours exactly while SDL maps this id to it
    // (and to this joystick) and no stop of the subsystem has been seen since; someone else's
    // SDL_Quit frees it behind our back.
    SDL_JoystickID instance;
    SDL_Joystick *joystick;
    std::uint64_t generation;
};

PyObject *controller_raise(const char *message)
{
    return gorlix::raise_core_error(state.core_api, message);
}

PyObject *controller_raise_sdl(void)
{
    return controller_raise(SDL_GetError());
}

bool controller_subsystem_running(void)
{
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) {
        return true;
    }
    state.generation++;
    return false;
}

// The two state checks, always made in this order. Each returns false with the core error set.
bool controller_check_subsystem(void)
{
    if (!controller_subsystem_running()) {
        controller_raise("Controller system not initialized");
        return false;
    }
    return true;
}

// Whether SDL still maps the instance to this joystick and this handle. The joystick is checked
// first: SDL's game-controller lookup reads the joystick of every controller it walks past.
bool controller_sdl_knows(SDL_GameController *handle, SDL_JoystickID instance,
                          SDL_Joystick *joystick, std::uint64_t generation)
{
    if (!controller_subsystem_running()) {
        return false;
    }
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {  // frees the joysticks under every controller
        state.generation++;
        return false;
    }
    return generation == state.generation && SDL_JoystickFromInstanceID(instance) == joystick
           && SDL_GameControllerFromInstanceID(instance) == handle;
}

// The object's handle, or null. One SDL no longer knows (its subsystem was stopped from outside)
// is treated as closed: dropped, never passed to SDL again.
SDL_GameController *controller_live_handle(ControllerObject *self)
{
    if (self->handle != nullptr
        && !controller_sdl_knows(self->handle, self->instance, self->joystick, self->generation)) {
        self->handle = nullptr;
        self->joystick = nullptr;
    }
    return self->handle;
}

void controller_set_handle(ControllerObject *self, SDL_GameController *handle)
{
    self->handle = handle;
    self->joystick = SDL_GameControllerGetJoystick(handle);
    self->instance = SDL_JoystickInstanceID(self->joystick);
    self->generation = state.generation;
}

bool controller_check_open(ControllerObject *self)
{
    if (controller_live_handle(self) == nullptr) {
        controller_raise("Controller is not initialized");
        return false;
    }
    return true;
}

bool controller_check_state(ControllerObject *self)
{
    return controller_check_subsystem() && controller_check_open(self);
}

// A PyMem copy of an SDL string, or null when there is none or no memory.
char *controller_copy_name(const char *sdl_name)
{
    if (sdl_name == nullptr) {
        return nullptr;
    }
    std::size_t size = SDL_strlen(sdl_name) + 1;
    char *copy = static_cast<char *>(PyMem_Malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, sdl_name, size);
    }
    return copy;
}

// The one argument of get_axis and get_button, format "i", from a vectorcall: a lone positional int
// in range takes the fast path, without a tuple; any other call is parsed as the format parses a
// tuple and a dict.
bool controller_parse_int(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          const char **kwlist, int *value)
{
    if (kwnames == nullptr && nargs == 1 && gorlix::try_exact_int(args[0], value)) {
        return true;
    }
    gorlix::Ref tuple(PyTuple_New(nargs));
    if (!tuple) {
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    }
    gorlix::Ref kwargs(kwnames != nullptr ? PyDict_New() : nullptr);
    if (kwnames != nullptr) {
        if (!kwargs) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return false;
            }
        }
    }
    return PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), "i", const_cast<char **>(kwlist),
                                       value);
}

// A METH_FASTCALL | METH_KEYWORDS function, as the method table stores it.
using ControllerFastFn = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyCFunction controller_fast_method(ControllerFastFn function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The dict key for a mapping field's name: one of the names made at import, or else the text
// decoded and interned, as PyDict_SetItemString does.
PyObject *controller_mapping_key(const char *text, std::size_t length)
{
    const int index = gorlix::mapping_name_index(text, length);
    if (index >= 0) {
        return Py_NewRef(state.mapping_keys[index]);
    }
    PyObject *key = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
    if (key != nullptr) {
        PyUnicode_InternInPlace(&key);
    }
    return key;
}

// The UTF-8 form of a mapping key or value, or null with an exception set. A NUL inside would cut
// the text SDL reads short, and a ',' would end the field and start bindings (or a hint that drops
// the whole mapping) nobody asked for.
const char *controller_utf8(PyObject *text, Py_ssize_t *size)
{
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, size);
    if (utf8 == nullptr) {
        return nullptr;
    }
    if (std::strlen(utf8) != static_cast<std::size_t>(*size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (std::memchr(utf8, ',', static_cast<std::size_t>(*size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "mapping keys and values cannot contain ','");
        return nullptr;
    }
    return utf8;
}

// Refuses a binding SDL would not hold as written, with ValueError: a ':' in a key would end the
// key early. SDL reads the first "hint:" anywhere in the text as the mapping's condition (and drops
// the mapping, reporting success, when that hint is not set), and the first "crc:" after the name
// as its name CRC (cutting the text there): either may stand only as the key of its own field.
bool controller_check_binding(std::string_view key, std::string_view value)
{
    if (key.find(':') != std::string_view::npos) {
        PyErr_SetString(PyExc_ValueError, "mapping keys cannot contain ':'");
        return false;
    }
    static constexpr std::string_view fields[][2] = {{"hint", "hint:"}, {"crc", "crc:"}};
    for (const auto &[field, marker] : fields) {
        if (key != field
            && (key.ends_with(field) || value.find(marker) != std::string_view::npos)) {
            PyErr_Format(PyExc_ValueError, "only the mapping field '%s' can hold '%s'",
                         field.data(), marker.data());
            return false;
        }
    }
    return true;
}

// The name as set_mapping writes it. SDL looks for a hint in the name too, and a ',' would end the
// name field early: such a name goes in as "*", SDL's mark for "the joystick's own name", which
// SDL then reports for the controller.
const char *controller_mapping_name(const char *name)
{
    if (name == nullptr) {
        return "";
    }
    if (std::strchr(name, ',') != nullptr || std::strstr(name, "hint:") != nullptr) {
        return "*";
    }
    return name;
}

// The rumble duration: any int, its low 32 bits, as the "I" format takes it; done here since newer
// interpreters warn when "I" is given a value that does not fit. Floats are refused, as by "I",
// before __index__ is asked.
int controller_duration(PyObject *arg, void *out)
{
    if (PyFloat_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
        return 0;
    }
    unsigned long value = PyLong_AsUnsignedLongMask(arg);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return 0;
    }
    *static_cast<Uint32 *>(out) = static_cast<Uint32>(value);
    return 1;
}

// Intensity to motor strength: clamped to 0..1 by two comparisons that are false for NaN (so NaN
// gives full strength), then truncated.
Uint16 controller_strength(double x)
{
    double y = x < 1.0 ? x : 1.0;
    y = y > 0.0 ? y : 0.0;
    return static_cast<Uint16>(y * 65535.0);
}

// ---------------------------------------------------------------------------
// Deferred closes and stops
//
// SDL runs outside code (a device's callbacks, event watchers and filters, hints: Python code,
// through ctypes) inside open, close, rumble, LED, mapping and subsystem calls, and keeps using
// what it works on after that code returns. So a close or a subsystem stop asked for while any
// module is inside such a call waits until the outermost one is back; the objects are closed at
// once all the same.

bool controller_inside_sdl(void)
{
    return gorlix::sdl_calls(state.core_api)->depth > 0;
}

void controller_close_handle(SDL_GameController *handle, SDL_JoystickID instance,
                             SDL_Joystick *joystick)
{
    if (!controller_inside_sdl()) {
        gorlix::InsideSdl inside(state.core_api);
        SDL_GameControllerClose(handle);
        return;
    }
    if (state.pending_count == state.pending_capacity) {
        std::size_t capacity = state.pending_capacity ? state.pending_capacity * 2 : 8;
        void *grown = PyMem_RawRealloc(state.pending, capacity * sizeof(*state.pending));
        if (grown == nullptr) {
            // No room to wait: leave the open to SDL, which drops it with the subsystem.
            return;
        }
        state.pending = static_cast<ControllerPending *>(grown);
        state.pending_capacity = capacity;
    }
    state.pending[state.pending_count++] =
        ControllerPending{handle, instance, joystick, state.generation};
}

// The deferred closes and stop, run at the end of the outermost call inside SDL (which still
// counts, so what they set off waits for this loop, which takes it up).
void controller_run_deferred(void)
{
    while (state.pending_count > 0 || state.pending_quit) {
        if (state.pending_count > 0) {
            ControllerPending close = state.pending[--state.pending_count];
            if (controller_sdl_knows(close.handle, close.instance, close.joystick,
                                     close.generation)) {
                SDL_GameControllerClose(close.handle);
            }
            continue;
        }
        state.pending_quit = false;
        if (controller_subsystem_running()) {
            SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        }
    }
}

// Marks SDL as opening a device for its lifetime. SDL links a new controller into its own list only
// after the device's callbacks have run: an open asked for from one of them would give SDL two
// records of one device, and one would leak.
class ControllerOpening {
public:
    ControllerOpening() noexcept { state.opening = true; }
    ControllerOpening(const ControllerOpening &) = delete;
    ControllerOpening &operator=(const ControllerOpening &) = delete;
    ~ControllerOpening() { state.opening = false; }
};

// Opens the device at the index, or returns null with the error raised. Called inside SDL (an
// InsideSdl of the caller's), which lasts until the caller has stored or given back the handle.
SDL_GameController *controller_open_device(int device_index)
{
    if (state.opening) {
        controller_raise("Controller is being opened");
        return nullptr;
    }
    SDL_GameController *handle;
    {
        ControllerOpening opening;
        handle = SDL_GameControllerOpen(device_index);
    }
    if (handle == nullptr) {
        controller_raise_sdl();
    }
    return handle;
}

// Closes the object's device, if it still has one. The handle is cleared before the close, which
// can run callbacks that come back to this object.
void controller_close(ControllerObject *self)
{
    SDL_GameController *handle = controller_live_handle(self);
    SDL_Joystick *joystick = self->joystick;
    self->handle = nullptr;
    self->joystick = nullptr;
    if (handle != nullptr) {
        controller_close_handle(handle, self->instance, joystick);
    }
}

// Closes every open device of the list; the objects stay linked, closed. The closes wait until the
// walk is done: a callback they run may free an object.
void controller_close_all(void)
{
    gorlix::InsideSdl inside(state.core_api);
    for (ControllerObject *obj = state.list_head; obj != nullptr; obj = obj->next) {
        controller_close(obj);
    }
}

// Closes every object and stops the subsystem, or asks for the stop at the end of the call inside
// SDL under way.
void controller_quit_callback(void)
{
    gorlix::SdlLock lock(state.core_api, false);
    if (!lock) {
        return;  // SDL is held by a thread CPython stopped: the process is ending
    }
    controller_close_all();
    if (controller_inside_sdl()) {
        state.pending_quit = true;
    }
    else if (controller_subsystem_running()) {
        gorlix::InsideSdl inside(state.core_api);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
}

// ---------------------------------------------------------------------------
// Construction and destruction

// Opens the device by id if the object is closed, then refreshes the name. Returns 0, or -1 with an
// error raised and the object unchanged. SDL opens a device while its game-controller subsystem is
// stopped too, but frees the joystick under that handle once the joystick subsystem stops: so
// nothing is opened then.
int controller_open_and_name(ControllerObject *self)
{
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return -1;
    }
    if (controller_live_handle(self) == nullptr) {
        gorlix::InsideSdl inside(state.core_api);
        SDL_GameController *handle = controller_open_device(self->id);
        if (handle == nullptr) {
            return -1;
        }
        if (controller_live_handle(self) == nullptr) {
            controller_set_handle(self, handle);
        }
        else {
            // A callback of the open reopened this object already: one open is enough.
            controller_close_handle(handle,
                                    SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(handle)),
                                    SDL_GameControllerGetJoystick(handle));
        }
    }
    // The open's callbacks may have stopped the subsystem in the meantime.
    SDL_GameController *handle = controller_live_handle(self);
    if (handle != nullptr) {
        char *old_name = self->name;
        self->name = controller_copy_name(SDL_GameControllerName(handle));
        PyMem_Free(old_name);
    }
    return 0;
}

PyObject *controller_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"device_index", nullptr};
    int device_index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i", const_cast<char **>(kwlist),
                                     &device_index)) {
        return nullptr;
    }
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    if (device_index >= SDL_NumJoysticks() || !SDL_IsGameController(device_index)) {
        return controller_raise("Invalid index");
    }
    gorlix::InsideSdl inside(state.core_api);
    SDL_GameController *handle = controller_open_device(device_index);
    if (handle == nullptr) {
        return nullptr;
    }
    SDL_Joystick *joystick = SDL_GameControllerGetJoystick(handle);
    SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);

    ControllerObject *last = nullptr;
    for (ControllerObject *obj = state.list_head; obj != nullptr; obj = obj->next) {
        // An object whose handle SDL freed is no match, even if SDL hands the same address out
        // again.
        if (obj->handle == handle && controller_live_handle(obj) == handle) {
            // SDL counted this open against the handle the live object already holds; give it
            // back, or quit() could never close the device.
            controller_close_handle(handle, instance, joystick);
            return Py_NewRef(gorlix::as_object(obj));
        }
        last = obj;
    }

    ControllerObject *self = PyObject_New(ControllerObject, type);
    if (self == nullptr) {
        controller_close_handle(handle, instance, joystick);  // nothing else would close it
        return nullptr;
    }
    // PyObject_New leaves the fields as it found them: set them all before the object becomes
    // reachable through the list.
    self->id = device_index;
    self->name = nullptr;
    self->handle = handle;
    self->next = nullptr;
    self->instance = instance;
    self->joystick = joystick;
    self->generation = state.generation;
    if (last == nullptr) {
        state.list_head = self;
    }
    else {
        last->next = self;
    }
    return gorlix::as_object(self);
}

int controller_init(PyObject *self, PyObject *, PyObject *)
{
    return controller_open_and_name(gorlix::object_cast<ControllerObject>(self));
}

void controller_dealloc(PyObject *op)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    // Unlinked before our SDL lock is waited for: another thread walking the list meanwhile must
    // not find this object.
    ControllerObject *prev = nullptr;
    for (ControllerObject *obj = state.list_head; obj != nullptr; obj = obj->next) {
        if (obj == self) {
            if (prev == nullptr) {
                state.list_head = self->next;
            }
            else {
                prev->next = self->next;
            }
            break;
        }
        prev = obj;
    }
    gorlix::ErrorStash stash;
    {
        gorlix::SdlLock lock(state.core_api, false);
        // Without the lock (a thread CPython stopped at exit holds it) the device is left to SDL.
        SDL_GameController *handle = lock ? controller_live_handle(self) : nullptr;
        self->handle = nullptr;
        // Unlinked and cleared first: closing can run a device callback, whose Python code must not
        // find this object. An unplugged device is closed too: SDL keeps its records until the last
        // close, however long the game runs.
        if (handle != nullptr) {
            controller_close_handle(handle, self->instance, self->joystick);
        }
    }
    PyMem_Free(self->name);
    self->name = nullptr;
    PyObject_Free(op);
}

// ---------------------------------------------------------------------------
// Methods: state

PyObject *controller_from_joystick(PyObject *cls, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"joystick", nullptr};
    PyObject *joystick;
    auto *joystick_type =
        static_cast<PyTypeObject *>(state.joystick_api[gorlix::JOYSTICK_SLOT_TYPE]);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!", const_cast<char **>(kwlist), joystick_type,
                                     &joystick)) {
        return nullptr;
    }
    {
        gorlix::SdlLock lock(state.core_api);
        if (!lock || !controller_check_subsystem()) {
            return nullptr;
        }
    }
    int device_index = gorlix::object_cast<gorlix::JoystickHead>(joystick)->device_index;
    return PyObject_CallFunction(cls, "i", device_index);
}

PyObject *controller_get_init(PyObject *self, PyObject *)
{
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    return PyBool_FromLong(controller_live_handle(gorlix::object_cast<ControllerObject>(self))
                           != nullptr);
}

PyObject *controller_init_method(PyObject *self, PyObject *)
{
    if (controller_open_and_name(gorlix::object_cast<ControllerObject>(self)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *controller_quit(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    controller_close(self);
    Py_RETURN_NONE;
}

PyObject *controller_attached(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_state(self)) {
        return nullptr;
    }
    return PyBool_FromLong(SDL_GameControllerGetAttached(self->handle));
}

PyObject *controller_as_joystick(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {
        return controller_raise("joystick system not initialized");
    }
    if (!controller_check_open(self)) {
        return nullptr;
    }
    auto factory = reinterpret_cast<gorlix::JoystickFromIndexFn>(
        state.joystick_api[gorlix::JOYSTICK_SLOT_FACTORY]);
    return factory(self->id);
}

// ---------------------------------------------------------------------------
// Methods: input

// The body of get_axis and get_button: the index parsed, the state checked, the index checked
// against `count` (the indices SDL is asked about are 0 to count - 1), then read(handle, index)
// with our SDL lock held.
template <class Read>
PyObject *controller_read_input(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, const char **kwlist, unsigned int count,
                                const char *invalid, Read read)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    int index;
    if (!controller_parse_int(args, nargs, kwnames, kwlist, &index)) {
        return nullptr;
    }
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_state(self)) {
        return nullptr;
    }
    if (static_cast<unsigned int>(index) >= count) {
        return controller_raise(invalid);
    }
    return read(self->handle, index);
}

PyObject *controller_get_axis(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames)
{
    static const char *kwlist[] = {"axis", nullptr};
    auto read = [](SDL_GameController *handle, int axis) {
        return PyLong_FromLong(
            SDL_GameControllerGetAxis(handle, static_cast<SDL_GameControllerAxis>(axis)));
    };
    return controller_read_input(op, args, nargs, kwnames, kwlist, SDL_CONTROLLER_AXIS_MAX,
                                 "Invalid axis", read);
}

PyObject *controller_get_button(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames)
{
    static const char *kwlist[] = {"button", nullptr};
    auto read = [](SDL_GameController *handle, int button) {
        return PyBool_FromLong(
            SDL_GameControllerGetButton(handle, static_cast<SDL_GameControllerButton>(button)));
    };
    // SDL_CONTROLLER_BUTTON_MAX itself is accepted, and SDL answers 0 for it.
    return controller_read_input(op, args, nargs, kwnames, kwlist, SDL_CONTROLLER_BUTTON_MAX + 1,
                                 "Invalid button", read);
}

// ---------------------------------------------------------------------------
// Methods: mapping

PyObject *controller_get_mapping(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    char *mapping;
    {
        gorlix::SdlLock lock(state.core_api);
        if (!lock || !controller_check_state(self)) {
            return nullptr;
        }
        mapping = SDL_GameControllerMapping(self->handle);
    }
    if (mapping == nullptr) {
        return controller_raise_sdl();
    }
    gorlix::Ref dict(PyDict_New());
    if (!dict) {
        SDL_free(mapping);
        return nullptr;
    }
    const bool complete =
        gorlix::split_mapping(mapping, [&dict](const char *key, std::size_t key_length,
                                               const char *text, std::size_t text_length) {
            gorlix::Ref value(
                PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(text_length)));
            if (!value) {
                return false;
            }
            gorlix::Ref name(controller_mapping_key(key, key_length));
            return name && PyDict_SetItem(dict.get(), name.get(), value.get()) == 0;
        });
    SDL_free(mapping);
    return complete ? dict.release() : nullptr;
}

PyObject *controller_set_mapping(PyObject *op, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"mapping", nullptr};
    auto *self = gorlix::object_cast<ControllerObject>(op);
    PyObject *mapping;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!", const_cast<char **>(kwlist), &PyDict_Type,
                                     &mapping)) {
        return nullptr;
    }
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_state(self)) {
        return nullptr;
    }
    char guid[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(self->handle)),
                              guid, 63);

    // The bindings, ",key:value" for each item in the dict's order, are checked and measured
    // first, then written. Nothing in or between the two walks runs Python code (a str subclass's
    // UTF-8 form is read from its own data, and any error ends the call), so both see one dict.
    // Bindings of 2^30 bytes or more are refused as out of memory.
    constexpr std::size_t items_limit = std::size_t{1} << 30;
    std::size_t items_length = 0;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "Dict items must be strings");
            return nullptr;
        }
        // Each conversion is checked at once: converting the value while the key's error is set
        // would run the interpreter with an exception set.
        Py_ssize_t key_size;
        Py_ssize_t value_size;
        const char *key_text = controller_utf8(key, &key_size);
        const char *value_text =
            key_text != nullptr ? controller_utf8(value, &value_size) : nullptr;
        if (value_text == nullptr
            || !controller_check_binding({key_text, static_cast<std::size_t>(key_size)},
                                         {value_text, static_cast<std::size_t>(value_size)})) {
            return nullptr;
        }
        const std::size_t piece = static_cast<std::size_t>(key_size + value_size) + 2;
        if (piece > INT_MAX) {
            // A piece longer than an int can count is refused with the same error as ever.
            PyErr_SetString(PyExc_RuntimeError, "Internal snprintf call failed");
            return nullptr;
        }
        items_length += piece;
        if (items_length >= items_limit) {
            return PyErr_NoMemory();
        }
    }

    // GUID,name,bindings, and with no name from SDL the name field stays empty: GUID,,bindings.
    // Bindings end in ",", as in SDL's own mapping strings: SDL 2.28 and later append a crc field
    // for a named device's GUID without a separator of their own, which would join the last value
    // ("b9crc:5a9b").
    const char *name = controller_mapping_name(self->name);
    const std::size_t guid_length = std::strlen(guid);
    const std::size_t name_length = std::strlen(name);
    const std::size_t closing = items_length > 0 ? 1 : 0;
    gorlix::Mem<char> text(static_cast<char *>(
        PyMem_Malloc(guid_length + 1 + name_length + items_length + closing + 1)));
    if (!text) {
        return PyErr_NoMemory();
    }
    char *out = text.get();
    auto put = [&out](const char *part, std::size_t length) {
        std::memcpy(out, part, length);
        out += length;
    };
    put(guid, guid_length);
    put(",", 1);
    put(name, name_length);
    pos = 0;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        Py_ssize_t key_size;
        Py_ssize_t value_size;
        // Both were converted by the first walk, which keeps their UTF-8 forms.
        const char *key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
        const char *value_text =
            key_text != nullptr ? PyUnicode_AsUTF8AndSize(value, &value_size) : nullptr;
        if (value_text == nullptr) {
            return nullptr;
        }
        put(",", 1);
        put(key_text, static_cast<std::size_t>(key_size));
        put(":", 1);
        put(value_text, static_cast<std::size_t>(value_size));
    }
    put(",", closing);
    *out = '\0';
    int result;
    {
        // SDL tells every open controller of the device, through an event.
        gorlix::InsideSdl inside(state.core_api);
        result = SDL_GameControllerAddMapping(text.get());
    }
    if (result < 0) {
        return controller_raise_sdl();
    }
    return PyLong_FromLong(result);
}

// ---------------------------------------------------------------------------
// Methods: output

PyObject *controller_rumble(PyObject *op, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"low_frequency", "high_frequency", "duration", nullptr};
    auto *self = gorlix::object_cast<ControllerObject>(op);
    double low_frequency;
    double high_frequency;
    Uint32 duration;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddO&", const_cast<char **>(kwlist),
                                     &low_frequency, &high_frequency, controller_duration,
                                     &duration)) {
        return nullptr;
    }
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_state(self)) {
        return nullptr;
    }
    int result;
    {
        gorlix::InsideSdl inside(state.core_api);
        result = SDL_GameControllerRumble(self->handle, controller_strength(low_frequency),
                                          controller_strength(high_frequency), duration);
    }
    return PyBool_FromLong(result == 0);
}

PyObject *controller_stop_rumble(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_state(self)) {
        return nullptr;
    }
    gorlix::InsideSdl inside(state.core_api);
    SDL_GameControllerRumble(self->handle, 0, 0, 1);
    Py_RETURN_NONE;
}

PyObject *controller_set_led(PyObject *op, PyObject *color_arg)
{
    auto *self = gorlix::object_cast<ControllerObject>(op);
    if (!controller_check_subsystem()) {
        return nullptr;
    }
    std::uint8_t rgba[4] = {0, 0, 0, 0};
    auto to_rgba =
        reinterpret_cast<gorlix::RgbaFromObjFn>(state.color_api[gorlix::COLOR_SLOT_RGBA]);
    if (!to_rgba(color_arg, rgba, 3)) {
        return nullptr;
    }
    // A closed object passes its null handle on; SDL refuses it, giving False. Looked at only now:
    // the conversion can run Python code that closes it.
    int result;
    {
        gorlix::SdlLock lock(state.core_api);
        if (!lock) {
            return nullptr;
        }
        gorlix::InsideSdl inside(state.core_api);
        result = SDL_GameControllerSetLED(controller_live_handle(self), rgba[0], rgba[1], rgba[2]);
    }
    return PyBool_FromLong(result >= 0);
}

// ---------------------------------------------------------------------------
// Module functions

PyObject *controller_module_init(PyObject *, PyObject *)
{
    // Started again before a quit asked for inside a device callback took place.
    gorlix::SdlLock lock(state.core_api);
    if (!lock) {
        return nullptr;
    }
    state.pending_quit = false;
    if (!controller_subsystem_running()) {
        // Starting sends an event for each device already plugged in.
        gorlix::InsideSdl inside(state.core_api);
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
            return controller_raise_sdl();
        }
    }
    // A watcher of those events may have stopped it again.
    if (controller_subsystem_running()) {
        SDL_GameControllerEventState(SDL_ENABLE);
    }
    Py_RETURN_NONE;
}

PyObject *controller_module_quit(PyObject *, PyObject *)
{
    controller_quit_callback();
    Py_RETURN_NONE;
}

PyObject *controller_module_get_init(PyObject *, PyObject *)
{
    gorlix::SdlLock lock(state.core_api);
    if (!lock) {
        return nullptr;
    }
    return PyBool_FromLong(controller_subsystem_running());
}

PyObject *controller_module_is_controller(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"device_index", nullptr};
    int device_index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i", const_cast<char **>(kwlist),
                                     &device_index)) {
        return nullptr;
    }
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    return PyBool_FromLong(SDL_IsGameController(device_index));
}

PyObject *controller_module_get_count(PyObject *, PyObject *)
{
    gorlix::SdlLock lock(state.core_api);
    if (!lock || !controller_check_subsystem()) {
        return nullptr;
    }
    int count = SDL_NumJoysticks();
    if (count < 0) {
        return controller_raise_sdl();
    }
    return PyLong_FromLong(count);
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef controller_methods[] = {
    {"from_joystick", gorlix::keywords_method(controller_from_joystick),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_joystick(joystick) -> Controller\n"
     "Create a Controller from a gorlix.joystick.Joystick object"},
    {"get_init", controller_get_init, METH_NOARGS,
     "get_init() -> bool\ncheck if the Controller is initialized"},
    {"init", controller_init_method, METH_NOARGS, "init() -> None\nInitialize the Controller"},
    {"quit", controller_quit, METH_NOARGS, "quit() -> None\nuninitialize the Controller"},
    {"attached", controller_attached, METH_NOARGS,
     "attached() -> bool\nCheck if the Controller has been opened and is currently connected."},
    {"as_joystick", controller_as_joystick, METH_NOARGS,
     "as_joystick() -> Joystick object\nReturns a gorlix.joystick.Joystick() object"},
    {"get_axis", controller_fast_method(controller_get_axis), METH_FASTCALL | METH_KEYWORDS,
     "get_axis(axis) -> int\nGet the current state of an axis"},
    {"get_button", controller_fast_method(controller_get_button), METH_FASTCALL | METH_KEYWORDS,
     "get_button(button) -> bool\nGet the current state of a button"},
    {"get_mapping", controller_get_mapping, METH_NOARGS,
     "get_mapping() -> mapping\nGet the mapping assigned to the controller"},
    {"set_mapping", gorlix::keywords_method(controller_set_mapping), METH_VARARGS | METH_KEYWORDS,
     "set_mapping(mapping) -> int\nAssign a mapping to the controller"},
    {"rumble", gorlix::keywords_method(controller_rumble), METH_VARARGS | METH_KEYWORDS,
     "rumble(low_frequency, high_frequency, duration) -> bool\nStart a rumbling effect"},
    {"stop_rumble", controller_stop_rumble, METH_NOARGS,
     "stop_rumble() -> None\nStop any rumble effect playing"},
    {"set_led", controller_set_led, METH_O,
     "set_led(color_arg) -> bool\nSet the LED color of the controller"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef controller_members[] = {
    {"id", CONTROLLER_T_INT, offsetof(ControllerObject, id), CONTROLLER_READONLY,
     "Gets the id of the controller"},
    {"name", CONTROLLER_T_STRING, offsetof(ControllerObject, name), CONTROLLER_READONLY,
     "Gets the name of the controller"},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject ControllerType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Controller",
    .tp_basicsize = sizeof(ControllerObject),
    .tp_itemsize = 0,
    .tp_dealloc = controller_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Controller(index) -> Controller\nCreate a new Controller object.",
    .tp_methods = controller_methods,
    .tp_members = controller_members,
    .tp_init = controller_init,
    .tp_new = controller_new,
};

PyMethodDef controller_module_methods[] = {
    {"init", controller_module_init, METH_NOARGS,
     "init() -> None\ninitialize the controller module"},
    {"quit", controller_module_quit, METH_NOARGS,
     "quit() -> None\nUninitialize the controller module."},
    {"get_init", controller_module_get_init, METH_NOARGS,
     "get_init() -> bool\nReturns True if the controller module is initialized."},
    {"is_controller", gorlix::keywords_method(controller_module_is_controller),
     METH_VARARGS | METH_KEYWORDS,
     "is_controller(index) -> bool\n"
     "Check if the given joystick is supported by the game controller interface"},
    {"get_count", controller_module_get_count, METH_NOARGS,
     "get_count() -> int\nGet the number of joysticks connected"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef controller_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "controller",
    .m_doc = "Gorlix module to work with controllers.",
    .m_size = -1,
    .m_methods = controller_module_methods,
};

int controller_fill(PyObject *module)
{
    return PyModule_AddType(module, &ControllerType) < 0 ? -1 : gorlix::add_all(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_controller(void)
{
    using namespace gorlix;
    if (bind_capi(BASE_MODULE, BASE_CAPSULE, &state.core_api) < 0
        || bind_capi(COLOR_MODULE, COLOR_CAPSULE, &state.color_api) < 0
        || bind_capi(JOYSTICK_MODULE, JOYSTICK_CAPSULE, &state.joystick_api) < 0) {
        return nullptr;
    }
    Ref keys[MAPPING_NAME_COUNT];
    for (std::size_t i = 0; i < MAPPING_NAME_COUNT; i++) {
        keys[i].reset(PyUnicode_InternFromString(MAPPING_NAMES[i].data()));
        if (!keys[i]) {
            return nullptr;
        }
    }
    Ref module(PyModule_Create2(&controller_module, PYTHON_API_VERSION));
    if (!module || controller_fill(module.get()) < 0) {
        return nullptr;
    }
    for (std::size_t i = 0; i < MAPPING_NAME_COUNT; i++) {
        state.mapping_keys[i] = keys[i].release();
    }
    // On every successful initialisation: gorlix.base forgets its callbacks when it is initialised
    // anew, and ignores one registered twice.
    register_quit(state.core_api, controller_quit_callback);
    sdl_calls(state.core_api)->add_deferred(controller_run_deferred);
    return module.release();
}
