// gorlix._virtual: SDL virtual joysticks for tests, the C++ half of gorlix.testing.
//
// A VirtualDevice attaches one SDL virtual joystick (a game controller, or a plain joystick that is
// not one), sets its axes and buttons through its own open of the device, and records the rumble
// and LED requests that SDL hands to the device. While attached it holds a reference on SDL's
// joystick subsystem, so stopping the game-controller subsystem leaves it plugged in.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <SDL.h>

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capi.h"
#include "pyref.h"
#include "sdlcall.h"

namespace {

// ---------------------------------------------------------------------------
// Module state and the object record

// The most recent requests kept per kind; older ones are dropped, so a test that rumbles in a loop
// cannot grow the records without bound.
constexpr int VIRTUAL_RECORD_CAPACITY = 1024;

struct RumbleRecord {
    Uint16 low;
    Uint16 high;
};

struct LedRecord {
    Uint8 red;
    Uint8 green;
    Uint8 blue;
};

// Slot 0 of gorlix.base's C-API table, bound once at import (gorlix.base stays loaded).
void **virtual_core_api = nullptr;

struct VirtualObject;

// What SDL holds as a device's userdata, apart from the object: SDL may run a device's callbacks
// after the object let go of it (a detach asked for inside an SDL call waits) or is gone. The link
// outlives both: freed once SDL has dropped the device, or never, where that is not sure.
struct VirtualLink {
    VirtualObject *owner;  // null once the object let go
    int callback_success;  // what the callbacks return for success
    VirtualLink *next;     // in the list of links kept
};

struct VirtualObject {
    PyObject_HEAD
    PyObject *name;  // bytes handed to SDL as the device name, or null
    Uint16 vendor_id;
    Uint16 product_id;
    bool game_controller;  // type 1 with 6 axes/21 buttons, else type 0 with 2/2
    int naxes;             // -1: the kind's default count
    int nbuttons;          // -1: the kind's default count
    int nhats;
    bool rumble;                 // install the Rumble callback
    bool led;                    // install the SetLED callback
    SDL_Joystick *joystick;      // our own open of the device, null while detached
    SDL_JoystickID instance_id;  // -1 while detached
    unsigned long long epoch;    // virtual_epoch() when attached
    VirtualLink *link;           // SDL's userdata for the device, null while detached
    bool attaching;              // inside attach(): SDL runs outside code in there
    // Filled by SDL's callbacks, which touch no Python API: SDL may call them from a call that
    // released the interpreter lock (ctypes does).
    RumbleRecord rumbles[VIRTUAL_RECORD_CAPACITY];
    long long rumble_count;
    LedRecord leds[VIRTUAL_RECORD_CAPACITY];
    long long led_count;
};

// Links of devices that SDL may still hold: all freed once the joystick subsystem is seen stopped,
// which frees every virtual device.
VirtualLink *virtual_kept_links = nullptr;

// ---------------------------------------------------------------------------
// Helpers

// Whether a device with this instance id is plugged in.
bool virtual_instance_plugged(SDL_JoystickID instance)
{
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {
        return false;
    }
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
            return true;
        }
    }
    return false;
}

// Frees the link of a device that is no longer ours, unless some device with its instance id is
// still plugged in (it may be ours after all): that one is kept.
void virtual_keep_link(VirtualLink *link, SDL_JoystickID instance)
{
    if (!virtual_instance_plugged(instance)) {
        PyMem_RawFree(link);
        return;
    }
    link->next = virtual_kept_links;
    virtual_kept_links = link;
}

void virtual_free_kept_links(void)
{
    while (virtual_kept_links != nullptr) {
        VirtualLink *next = virtual_kept_links->next;
        PyMem_RawFree(virtual_kept_links);
        virtual_kept_links = next;
    }
}

PyObject *virtual_raise_sdl(const char *what)
{
    PyErr_Format(PyExc_RuntimeError, "%s: %s", what, SDL_GetError());
    return nullptr;
}

// Stops the walk over the loaded objects (nonzero) at a libSDL3. The walk, as old as glibc 2.2.5,
// rather than dlopen with RTLD_NOLOAD: glibc 2.34 moved dlopen into libc under a new symbol
// version, which would tie the wheels to glibc 2.34.
int virtual_is_sdl3(dl_phdr_info *info, std::size_t, void *)
{
    const char *path = info->dlpi_name;
    if (path == nullptr) {
        return 0;
    }
    const char *slash = std::strrchr(path, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : path, "libSDL3.so", 10) == 0;
}

// Whether the SDL 2 in use is sdl2-compat, SDL 2's API over SDL 3. It hands a virtual device's
// callback result to SDL 3 as a bool, so success there is nonzero, where classic SDL 2 wants 0.
// sdl2-compat numbers its releases 2.32.50 and up and loads libSDL3 into the process; both must
// hold, since a classic SDL 2 may share a process with an SDL 3 loaded for something else.
bool virtual_sdl2_compat()
{
    SDL_version version;
    SDL_GetVersion(&version);
    if (SDL_VERSIONNUM(version.major, version.minor, version.patch) < SDL_VERSIONNUM(2, 32, 50)) {
        return false;
    }
    return dl_iterate_phdr(virtual_is_sdl3, nullptr) != 0;
}

int SDLCALL virtual_on_rumble(void *userdata, Uint16 low, Uint16 high)
{
    auto *link = static_cast<VirtualLink *>(userdata);
    if (VirtualObject *self = link->owner) {
        self->rumbles[self->rumble_count % VIRTUAL_RECORD_CAPACITY] = RumbleRecord{low, high};
        self->rumble_count++;
    }
    return link->callback_success;
}

int SDLCALL virtual_on_led(void *userdata, Uint8 red, Uint8 green, Uint8 blue)
{
    auto *link = static_cast<VirtualLink *>(userdata);
    if (VirtualObject *self = link->owner) {
        self->leds[self->led_count % VIRTUAL_RECORD_CAPACITY] = LedRecord{red, green, blue};
        self->led_count++;
    }
    return link->callback_success;
}

// Counts the stops of SDL's joystick subsystem seen so far. A stop frees every virtual device, and
// sdl2-compat numbers instance ids from 0 again after SDL_Quit, so neither an id nor a joystick
// address tells an old attachment from a new one. SDL_Quit also clears every hint: our hint gone
// means a quit happened, even if the subsystem was started again before we looked.
const char *const VIRTUAL_EPOCH_HINT = "GORLIX_TESTING_VIRTUAL_EPOCH";
unsigned long long virtual_epoch_count = 0;

unsigned long long virtual_epoch(void)
{
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) {
        virtual_free_kept_links();
    }
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0 || SDL_GetHint(VIRTUAL_EPOCH_HINT) == nullptr) {
        virtual_epoch_count++;
        gorlix::InsideSdl inside(virtual_core_api);  // the hint's callbacks run in here
        SDL_SetHint(VIRTUAL_EPOCH_HINT, "1");
    }
    return virtual_epoch_count;
}

// Set on attach for sdl2-compat. Classic SDL 2 never hands an instance id out twice, so there the
// id and the address alone tell, and the hint, which any other SDL user may clear or reset, is not
// asked.
bool virtual_ids_restart = false;

bool virtual_same_epoch(unsigned long long epoch)
{
    const unsigned long long now = virtual_epoch();
    return !virtual_ids_restart || epoch == now;
}

// The device's current index, -1 when it is not plugged in: indices shift as devices come and go,
// the instance id does not.
int virtual_find_index(const VirtualObject *self)
{
    if (self->instance_id < 0 || SDL_WasInit(SDL_INIT_JOYSTICK) == 0
        || !virtual_same_epoch(self->epoch)) {
        return -1;
    }
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == self->instance_id) {
            return i;
        }
    }
    return -1;
}

// Whether our open of the device is still SDL's: stopping the joystick subsystem from outside
// frees it.
bool virtual_joystick_live(const VirtualObject *self)
{
    // The epoch first: setting the hint runs its callbacks, which may detach this very device.
    if (self->joystick == nullptr || !virtual_same_epoch(self->epoch)) {
        return false;
    }
    return self->joystick != nullptr && SDL_WasInit(SDL_INIT_JOYSTICK) != 0
           && SDL_JoystickFromInstanceID(self->instance_id) == self->joystick;
}

// A device let go of while some call was inside SDL: unplugged when the outermost call is back.
struct VirtualPending {
    SDL_Joystick *joystick;
    SDL_JoystickID instance;
    unsigned long long epoch;
    VirtualLink *link;
};
VirtualPending *virtual_pending = nullptr;
std::size_t virtual_pending_count = 0;
std::size_t virtual_pending_capacity = 0;

// Queues the device to be unplugged at the end of the outermost call; false, with nothing raised,
// where there is no room for it.
bool virtual_try_defer(const VirtualPending &device)
{
    if (virtual_pending_count == virtual_pending_capacity) {
        std::size_t capacity = virtual_pending_capacity ? virtual_pending_capacity * 2 : 8;
        void *grown = PyMem_RawRealloc(virtual_pending, capacity * sizeof(*virtual_pending));
        if (grown == nullptr) {
            return false;
        }
        virtual_pending = static_cast<VirtualPending *>(grown);
        virtual_pending_capacity = capacity;
    }
    virtual_pending[virtual_pending_count++] = device;
    return true;
}

// Unplugs the device, closes our open of it and drops our subsystem reference, if SDL still has it
// as ours; its link is freed once SDL has dropped the device. Called inside SDL.
void virtual_unplug(const VirtualPending &device)
{
    const bool live = SDL_WasInit(SDL_INIT_JOYSTICK) != 0 && virtual_same_epoch(device.epoch)
                      && SDL_JoystickFromInstanceID(device.instance) == device.joystick;
    if (!live) {
        // SDL dropped the device with our open of it, as far as can be told; its link is kept until
        // that is sure.
        virtual_keep_link(device.link, device.instance);
        return;
    }
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        if (SDL_JoystickGetDeviceInstanceID(i) == device.instance) {
            // Unplug before closing, so that closing a rumbling joystick does not reach the
            // callbacks any more.
            SDL_JoystickDetachVirtual(i);
            break;
        }
    }
    SDL_JoystickClose(device.joystick);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    PyMem_RawFree(device.link);
}

// The detaches asked for inside SDL, run at the end of the outermost call (which still counts).
void virtual_run_deferred(void)
{
    while (virtual_pending_count > 0) {
        virtual_unplug(virtual_pending[--virtual_pending_count]);
    }
}

// Lets go of the device: forgotten at once, unplugged now or, inside SDL, when the outermost call
// is back. Cannot fail. Called with our SDL lock held.
void virtual_release(VirtualObject *self)
{
    if (self->joystick == nullptr) {
        return;
    }
    const VirtualPending device{self->joystick, self->instance_id, self->epoch, self->link};
    // Forgotten before SDL runs the watchers of the removal: a detach or an attach from in there
    // finds the device released, and no callback reaches the object any more.
    self->joystick = nullptr;
    self->instance_id = -1;
    self->link->owner = nullptr;
    self->link = nullptr;
    if (gorlix::sdl_calls(virtual_core_api)->depth > 0) {
        // SDL walks its joysticks in there. With no room to wait, the device stays plugged in until
        // the subsystem stops.
        virtual_try_defer(device);
        return;
    }
    gorlix::InsideSdl inside(virtual_core_api);
    virtual_unplug(device);
}

bool virtual_require_attached(VirtualObject *self)
{
    if (!virtual_joystick_live(self)) {
        PyErr_SetString(PyExc_RuntimeError, "virtual device is not attached");
        return false;
    }
    return true;
}

// An id for the descriptor: 0..65535, refused otherwise rather than masked.
bool virtual_usb_id(int value, Uint16 *out)
{
    if (value < 0 || value > 0xFFFF) {
        PyErr_Format(PyExc_ValueError, "USB ids are 0..65535, not %d", value);
        return false;
    }
    *out = static_cast<Uint16>(value);
    return true;
}

// A count of inputs: low..high (-1: the kind's default), refused otherwise rather than cut.
bool virtual_input_count(const char *what, int value, int low, int high)
{
    if (value < low || value > high) {
        PyErr_Format(PyExc_ValueError, "%s must be %d..%d, not %d", what, low < 0 ? 0 : low, high,
                     value);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Construction and destruction

PyObject *virtual_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // tp_alloc zeroes the record; only the fields whose empty value is not zero are set here.
    PyObject *op = type->tp_alloc(type, 0);
    if (op != nullptr) {
        gorlix::object_cast<VirtualObject>(op)->instance_id = -1;
    }
    return op;
}

int virtual_init(PyObject *op, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"name",   "vendor_id", "product_id", "game_controller",
                                   "rumble", "led",       "axes",       "buttons",
                                   "hats",   nullptr};
    auto *self = gorlix::object_cast<VirtualObject>(op);
    PyObject *name;
    int vendor_id = 0;
    int product_id = 0;
    int game_controller = 1;
    int rumble = 1;
    int led = 1;
    int naxes = -1;
    int nbuttons = -1;
    int nhats = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$iipppiii:VirtualDevice",
                                     const_cast<char **>(kwlist), &name, &vendor_id, &product_id,
                                     &game_controller, &rumble, &led, &naxes, &nbuttons, &nhats)) {
        return -1;
    }
    bool live;
    {
        gorlix::SdlLock lock(virtual_core_api);
        if (!lock) {
            return -1;
        }
        live = self->attaching || virtual_joystick_live(self);
    }
    if (live) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reinitialise an attached virtual device");
        return -1;
    }
    Uint16 vendor = 0;
    Uint16 product = 0;
    if (!virtual_usb_id(vendor_id, &vendor) || !virtual_usb_id(product_id, &product)) {
        return -1;
    }
    // SDL's joystick events number an input in a byte.
    if (!virtual_input_count("axes", naxes, -1, 255)
        || !virtual_input_count("buttons", nbuttons, -1, 255)
        || !virtual_input_count("hats", nhats, 0, 255)) {
        return -1;
    }
    gorlix::Ref name_bytes;
    if (name != Py_None) {
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "name must be str or None, not %.200s",
                         Py_TYPE(name)->tp_name);
            return -1;
        }
        name_bytes.reset(PyUnicode_AsUTF8String(name));
        if (!name_bytes) {
            return -1;
        }
        if (static_cast<Py_ssize_t>(SDL_strlen(PyBytes_AS_STRING(name_bytes.get())))
            != PyBytes_GET_SIZE(name_bytes.get())) {
            PyErr_SetString(PyExc_ValueError, "name must not contain NUL");
            return -1;
        }
    }
    Py_XSETREF(self->name, name_bytes.release());
    self->vendor_id = vendor;
    self->product_id = product;
    self->game_controller = game_controller != 0;
    self->naxes = naxes;
    self->nbuttons = nbuttons;
    self->nhats = nhats;
    self->rumble = rumble != 0;
    self->led = led != 0;
    return 0;
}

void virtual_dealloc(PyObject *op)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    {
        gorlix::ErrorStash stash;  // the removal's watchers may be Python code
        // Without the lock (a thread CPython stopped at exit holds it) the device is left to SDL.
        gorlix::SdlLock lock(virtual_core_api, false);
        if (lock) {
            virtual_release(self);
        }
    }
    Py_CLEAR(self->name);
    Py_TYPE(op)->tp_free(op);
}

// ---------------------------------------------------------------------------
// Methods

PyObject *virtual_attach_device(VirtualObject *self);

PyObject *virtual_attach(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    // An attach from outside code that SDL runs inside this one would plug a second device into SDL
    // for this object, and lose track of one.
    if (self->attaching || virtual_joystick_live(self)) {
        PyErr_SetString(PyExc_RuntimeError, "virtual device is already attached");
        return nullptr;
    }
    virtual_release(self);  // forgets a device that SDL dropped behind our back
    self->attaching = true;
    PyObject *result = virtual_attach_device(self);
    self->attaching = false;
    return result;
}

PyObject *virtual_attach_device(VirtualObject *self)
{
    gorlix::InsideSdl inside(virtual_core_api);
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        return virtual_raise_sdl("SDL_InitSubSystem");
    }
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    if (self->game_controller) {
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    }
    else {
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
        desc.naxes = 2;
        desc.nbuttons = 2;
    }
    if (self->naxes >= 0) {
        desc.naxes = static_cast<Uint16>(self->naxes);
    }
    if (self->nbuttons >= 0) {
        desc.nbuttons = static_cast<Uint16>(self->nbuttons);
    }
    desc.nhats = static_cast<Uint16>(self->nhats);
    desc.vendor_id = self->vendor_id;
    desc.product_id = self->product_id;
    desc.name = self->name != nullptr ? PyBytes_AS_STRING(self->name) : nullptr;
    auto *link = static_cast<VirtualLink *>(PyMem_RawMalloc(sizeof(VirtualLink)));
    if (link == nullptr) {
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return PyErr_NoMemory();
    }
    const bool compat = virtual_sdl2_compat();
    virtual_ids_restart = virtual_ids_restart || compat;
    *link = VirtualLink{self, compat ? 1 : 0, nullptr};
    desc.userdata = link;
    desc.Rumble = self->rumble ? virtual_on_rumble : nullptr;
    desc.SetLED = self->led ? virtual_on_led : nullptr;

    int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
        virtual_raise_sdl("SDL_JoystickAttachVirtualEx");
        PyMem_RawFree(link);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return nullptr;
    }
    SDL_Joystick *joystick = SDL_JoystickOpen(index);
    if (joystick == nullptr) {
        virtual_raise_sdl("SDL_JoystickOpen");
        SDL_JoystickDetachVirtual(index);
        PyMem_RawFree(link);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
        return nullptr;
    }
    self->link = link;
    self->joystick = joystick;
    self->instance_id = SDL_JoystickInstanceID(joystick);
    self->epoch = virtual_epoch();
    Py_RETURN_NONE;
}

PyObject *virtual_detach(PyObject *op, PyObject *)
{
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    virtual_release(gorlix::object_cast<VirtualObject>(op));
    Py_RETURN_NONE;
}

PyObject *virtual_set_axis(PyObject *op, PyObject *args)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    int axis;
    short value;
    if (!PyArg_ParseTuple(args, "ih:set_axis", &axis, &value)) {
        return nullptr;
    }
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock || !virtual_require_attached(self)) {
        return nullptr;
    }
    if (SDL_JoystickSetVirtualAxis(self->joystick, axis, value) < 0) {
        return virtual_raise_sdl("SDL_JoystickSetVirtualAxis");
    }
    // Virtual inputs reach the device's state at the next update, which sends their events.
    gorlix::InsideSdl inside(virtual_core_api);
    SDL_JoystickUpdate();
    Py_RETURN_NONE;
}

PyObject *virtual_set_button(PyObject *op, PyObject *args)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    int button;
    int pressed;
    if (!PyArg_ParseTuple(args, "ip:set_button", &button, &pressed)) {
        return nullptr;
    }
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock || !virtual_require_attached(self)) {
        return nullptr;
    }
    const Uint8 state = pressed ? SDL_PRESSED : SDL_RELEASED;
    if (SDL_JoystickSetVirtualButton(self->joystick, button, state) < 0) {
        return virtual_raise_sdl("SDL_JoystickSetVirtualButton");
    }
    gorlix::InsideSdl inside(virtual_core_api);
    SDL_JoystickUpdate();
    Py_RETURN_NONE;
}

PyObject *virtual_set_hat(PyObject *op, PyObject *args)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    int hat;
    unsigned char value;
    if (!PyArg_ParseTuple(args, "ib:set_hat", &hat, &value)) {
        return nullptr;
    }
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock || !virtual_require_attached(self)) {
        return nullptr;
    }
    if (SDL_JoystickSetVirtualHat(self->joystick, hat, value) < 0) {
        return virtual_raise_sdl("SDL_JoystickSetVirtualHat");
    }
    gorlix::InsideSdl inside(virtual_core_api);
    SDL_JoystickUpdate();
    Py_RETURN_NONE;
}

// Stops a rumble running on the device, through SDL, so that SDL's own record of it ends too. An
// unplugged device has none: nothing to do. The check and the request are one step under the
// lock, so that another thread cannot unplug the device between them.
PyObject *virtual_stop_rumble(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    if (virtual_joystick_live(self)) {
        gorlix::InsideSdl inside(virtual_core_api);
        SDL_JoystickRumble(self->joystick, 0, 0, 0);
    }
    Py_RETURN_NONE;
}

PyObject *virtual_clear_records(PyObject *op, PyObject *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    self->rumble_count = 0;
    self->led_count = 0;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Getters, in table order

PyObject *virtual_get_device_index(PyObject *op, void *)
{
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    return PyLong_FromLong(virtual_find_index(gorlix::object_cast<VirtualObject>(op)));
}

PyObject *virtual_get_instance_id(PyObject *op, void *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    return PyLong_FromLong(virtual_joystick_live(self) ? self->instance_id : -1);
}

PyObject *virtual_get_attached(PyObject *op, void *)
{
    gorlix::SdlLock lock(virtual_core_api);
    if (!lock) {
        return nullptr;
    }
    return PyBool_FromLong(virtual_find_index(gorlix::object_cast<VirtualObject>(op)) >= 0);
}

// The kept records, oldest first.
template <typename Record, typename Build>
PyObject *virtual_records(const Record *ring, long long count, Build build)
{
    long long kept = count < VIRTUAL_RECORD_CAPACITY ? count : VIRTUAL_RECORD_CAPACITY;
    gorlix::Ref list(PyList_New(static_cast<Py_ssize_t>(kept)));
    if (!list) {
        return nullptr;
    }
    for (long long i = 0; i < kept; i++) {
        PyObject *item = build(ring[(count - kept + i) % VIRTUAL_RECORD_CAPACITY]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject *virtual_get_rumbles(PyObject *op, void *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    return virtual_records(self->rumbles, self->rumble_count, [](const RumbleRecord &r) {
        return Py_BuildValue("(ii)", r.low, r.high);
    });
}

PyObject *virtual_get_leds(PyObject *op, void *)
{
    auto *self = gorlix::object_cast<VirtualObject>(op);
    return virtual_records(self->leds, self->led_count, [](const LedRecord &r) {
        return Py_BuildValue("(iii)", r.red, r.green, r.blue);
    });
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef virtual_methods[] = {
    {"attach", virtual_attach, METH_NOARGS,
     "attach() -> None\nPlug the device in and hold a joystick-subsystem reference."},
    {"detach", virtual_detach, METH_NOARGS,
     "detach() -> None\nUnplug the device and release everything it holds."},
    {"set_axis", virtual_set_axis, METH_VARARGS,
     "set_axis(axis, value) -> None\nSet an axis and update SDL's joystick state."},
    {"set_button", virtual_set_button, METH_VARARGS,
     "set_button(button, pressed) -> None\nSet a button and update SDL's joystick state."},
    {"set_hat", virtual_set_hat, METH_VARARGS,
     "set_hat(hat, value) -> None\nSet a hat (SDL_HAT_* bits) and update SDL's joystick state."},
    {"stop_rumble", virtual_stop_rumble, METH_NOARGS,
     "stop_rumble() -> None\nStop a rumble running on the device; nothing to do while detached."},
    {"clear_records", virtual_clear_records, METH_NOARGS,
     "clear_records() -> None\nForget the recorded rumble and LED requests."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef virtual_getset[] = {
    {"device_index", virtual_get_device_index, nullptr,
     "current device index, -1 while not plugged in", nullptr},
    {"instance_id", virtual_get_instance_id, nullptr, "SDL joystick instance id, -1 while detached",
     nullptr},
    {"attached", virtual_get_attached, nullptr, "whether the device is plugged in", nullptr},
    {"rumbles", virtual_get_rumbles, nullptr,
     "(low, high) strengths SDL passed to the device, oldest first", nullptr},
    {"leds", virtual_get_leds, nullptr,
     "(red, green, blue) colours SDL passed to the device, oldest first", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject VirtualType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "gorlix._virtual.VirtualDevice",
    .tp_basicsize = sizeof(VirtualObject),
    .tp_itemsize = 0,
    .tp_dealloc = virtual_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "VirtualDevice(name, *, vendor_id=0, product_id=0, game_controller=True, "
              "rumble=True, led=True, axes=-1, buttons=-1, hats=0)\n"
              "An SDL virtual joystick, detached until attach().",
    .tp_methods = virtual_methods,
    .tp_getset = virtual_getset,
    .tp_init = virtual_init,
    .tp_new = virtual_new,
};

PyModuleDef virtual_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_virtual",
    .m_doc = "SDL virtual joysticks for gorlix.testing.",
    .m_size = -1,
};

// ---------------------------------------------------------------------------
// Module set-up

// Fills a new module: binds the core table, has the detaches asked for inside SDL run at the end of
// the outermost call, adds the type. Returns 0, or -1 with an exception set.
int virtual_fill(PyObject *module)
{
    if (gorlix::bind_capi(gorlix::BASE_MODULE, gorlix::BASE_CAPSULE, &virtual_core_api) < 0) {
        return -1;
    }
    gorlix::sdl_calls(virtual_core_api)->add_deferred(virtual_run_deferred);
    return PyModule_AddType(module, &VirtualType);
}

}  // namespace

PyMODINIT_FUNC PyInit__virtual(void)
{
    gorlix::Ref module(PyModule_Create2(&virtual_module, PYTHON_API_VERSION));
    if (!module || virtual_fill(module.get()) < 0) {
        return nullptr;
    }
    return module.release();
}
