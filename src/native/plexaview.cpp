// gorlix.plexaview: CPython's buffer protocol, seen from Python.
//
// Py_buffer wraps one Py_buffer struct (its own, one given by address, or a consumer's inside a
// request) and shows its eleven fields as properties; BufferMixin lets a Python class export
// buffers through two methods, _get_buffer and _release_buffer. The request flags and the struct
// size are published as module constants.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "names.h"
#include "pyref.h"

namespace {

// ---------------------------------------------------------------------------
// The wrapper object and its helpers

// Bits of the wrapper's flags word.
constexpr int FLAG_FILLED = 1;       // a PyObject_GetBuffer result, given up by PyBuffer_Release
constexpr int FLAG_OWNS_STRUCT = 2;  // the struct came from PyMem_Malloc here and is freed here
constexpr int FLAG_CLEANUP = 4;      // letting go of the view releases what the struct holds

// A wrapper's states, by its view and flags word; it holds no other word. Filled is the flag, or a
// request under way on the struct that filled it (view_filled); the fields of a filled struct are
// read-only and get_buffer refuses it. Letting go is detach_view's (in __init__, clearing and
// deallocation).
//
//   state    the struct                         get_buffer    release_buffer   letting go   visited
//   no view  none; flags are FLAG_CLEANUP       own one: 7    does nothing     nothing      -
//   0        not filled, obj its owner's (a)    fills it: 1   does nothing     nothing      no
//   4        not filled, given by address       fills it: 5   does nothing     drops obj    yes
//   1        filled, released by another (b)    refused       does nothing     nothing      no
//   5        filled, given by address           refused       releases: 4      releases     yes
//   7        filled, the wrapper's own          refused       releases and     releases     yes
//                                                             frees: no view   and frees
// (a) a preserved address, or the consumer's struct in the request bridge.
// (b) a preserved address, the consumer's struct in either bridge, or any struct while the
//     wrapper's own request or release on it runs.

// The names of the two methods the BufferMixin bridges call, interned at each initialisation and
// never released (see pyref.h).
PyObject *name_get_buffer = nullptr;
PyObject *name_release_buffer = nullptr;

struct PyBufferWrapper {
    PyObject_HEAD
    Py_buffer *view;  // null: an unallocated view
    int flags;
};

// The obj of a view that _get_buffer filled field by field: the consumer's release reaches the
// bridge through it whatever becomes of the exporter's class, with the wrapper it hands to
// _release_buffer made at the grant.
struct Grant {
    PyObject_HEAD
    PyObject *exporter;  // the struct's reference to the exporter, once granted
    PyObject *type;      // the exporter's class when it granted the view
    PyObject *wrapper;   // null once the release has run
};

// How often __init__ lets go of a view that code run by the release keeps attaching again before it
// gives up.
constexpr int MAX_DETACH_ROUNDS = 16;

// A consumer's struct while the bridge's request on it is under way, and whether it holds a filled
// export. Kept by struct, not by wrapper: the method may fill the struct and then re-point or drop
// its wrapper, or fill it through another wrapper given its address, and the bridge must still know
// what to give back.
struct Request {
    Py_buffer *view;
    bool filled;
    Request *next;
};

Request *requests = nullptr;  // innermost first; used only with the interpreter lock held

Request *request_on(const Py_buffer *view)
{
    for (Request *request = requests; request != nullptr; request = request->next) {
        if (request->view == view) {
            return request;
        }
    }
    return nullptr;
}

void note_filled(const Py_buffer *view, bool filled)
{
    if (Request *request = requests == nullptr ? nullptr : request_on(view)) {
        request->filled = filled;
    }
}

// Links a request in for the bridge's call and out again, found by search: another thread may have
// linked its own in front meanwhile.
class RequestScope {
public:
    explicit RequestScope(Py_buffer *view) noexcept : request_{view, false, requests}
    {
        requests = &request_;
    }
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;
    ~RequestScope()
    {
        for (Request **link = &requests; *link != nullptr; link = &(*link)->next) {
            if (*link == &request_) {
                *link = request_.next;
                break;
            }
        }
    }

    Request &get() noexcept { return request_; }

private:
    Request request_;
};

// Filled as the wrapper's flags say, or as the request under way on its struct says.
bool view_filled(const PyBufferWrapper *wrapper)
{
    if (wrapper->flags & FLAG_FILLED) {
        return true;
    }
    const Request *request = requests == nullptr ? nullptr : request_on(wrapper->view);
    return request != nullptr && request->filled;
}

extern PyTypeObject PyBufferType;
extern PyTypeObject GrantType;
extern PyTypeObject BufferMixinType;

// The empty view. Overwrites every field and releases nothing.
void reset_view(Py_buffer *view)
{
    view->buf = nullptr;
    view->obj = nullptr;
    view->len = 0;
    view->itemsize = 0;
    view->readonly = 1;
    view->ndim = 0;
    view->format = nullptr;
    view->shape = nullptr;
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
}

// Gives up a view that no wrapper holds any more, by the flags it was held with.
void let_go(Py_buffer *view, int flags)
{
    if (view == nullptr || !(flags & FLAG_CLEANUP)) {
        return;
    }
    if (flags & FLAG_FILLED) {
        note_filled(view, false);  // first: the release may run code that fills the struct again
        PyBuffer_Release(view);
    }
    else {
        // Cleared before the drop: a struct given by address must not keep a dangling reference.
        Py_CLEAR(view->obj);
    }
    if (flags & FLAG_OWNS_STRUCT) {
        PyMem_Free(view);
    }
}

void detach_view(PyBufferWrapper *self)
{
    Py_buffer *view = self->view;
    int flags = self->flags;
    // Emptied first: the release can run Python code that comes back into this wrapper.
    self->view = nullptr;
    self->flags = FLAG_CLEANUP;
    let_go(view, flags);
}

PyObject *pointer_result(const void *address)
{
    if (address == nullptr) {
        Py_RETURN_NONE;
    }
    return PyLong_FromVoidPtr(const_cast<void *>(address));
}

// The struct behind a getter, or null with the unallocated-view error.
Py_buffer *readable_view(PyObject *self, void *closure)
{
    Py_buffer *view = gorlix::object_cast<PyBufferWrapper>(self)->view;
    if (view == nullptr) {
        PyErr_Format(PyExc_AttributeError, "property %400s is undefined for an unallocated view",
                     static_cast<const char *>(closure));
    }
    return view;
}

// The struct behind a setter, or null with the error of the first test that fails.
Py_buffer *writable_view(PyObject *self, PyObject *value, void *closure)
{
    const char *name = static_cast<const char *>(closure);
    auto *wrapper = gorlix::object_cast<PyBufferWrapper>(self);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "Cannot delete attribute %s", name);
        return nullptr;
    }
    if (wrapper->view == nullptr) {
        PyErr_Format(PyExc_AttributeError, "property %400s is undefined for an unallocated view",
                     name);
        return nullptr;
    }
    if (view_filled(wrapper)) {
        PyErr_Format(PyExc_AttributeError, "property %400s is read-only", name);
        return nullptr;
    }
    return wrapper->view;
}

// The integer rule: ints (and bools) only, no __index__ conversion; -1 is an ordinary value.
int ssize_from(PyObject *value, void *closure, Py_ssize_t *out)
{
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "property %100s must be a Python integer, not '%400s'",
                     static_cast<const char *>(closure), Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_ssize_t converted = PyLong_AsSsize_t(value);
    if (PyErr_Occurred()) {
        return -1;
    }
    *out = converted;
    return 0;
}

// The pointer rule, shared by the six pointer fields; the field keeps its value on failure.
template <typename T>
int set_pointer(T **field, PyObject *value, void *closure)
{
    void *address = nullptr;
    if (PyLong_Check(value)) {
        address = PyLong_AsVoidPtr(value);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    else if (value != Py_None) {
        PyErr_Format(PyExc_TypeError, "property %400s must be a Python integer, not '%400s'",
                     static_cast<const char *>(closure), Py_TYPE(value)->tp_name);
        return -1;
    }
    *field = static_cast<T *>(address);
    return 0;
}

// get_buffer's arguments as a delegating _get_buffer passes them, (obj) or (obj, flags) with flags
// an int in range, taken without the general parser, which costs as much as the rest of the call.
// Anything else (false, with nothing raised) is left to the parser, with its own errors.
bool try_positional_args(PyObject *args, PyObject *kwargs, PyObject **exporter, int *request)
{
    if (kwargs != nullptr) {
        return false;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 2) {
        if (!gorlix::try_exact_int(PyTuple_GET_ITEM(args, 1), request)) {
            return false;
        }
    }
    else if (nargs != 1) {
        return false;
    }
    *exporter = PyTuple_GET_ITEM(args, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Py_buffer: construction and destruction

PyObject *pybuffer_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    auto *wrapper = gorlix::object_cast<PyBufferWrapper>(self);
    wrapper->view = nullptr;
    wrapper->flags = FLAG_CLEANUP;
    return self;
}

int pybuffer_init(PyObject *self_obj, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"buffer_address", "filled", "preserve", nullptr};
    auto *self = gorlix::object_cast<PyBufferWrapper>(self_obj);
    PyObject *address_obj = nullptr;
    int filled = 0;
    int preserve = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oii:Py_buffer", const_cast<char **>(kwlist),
                                     &address_obj, &filled, &preserve)) {
        return -1;
    }
    void *address = nullptr;
    if (address_obj != nullptr && address_obj != Py_None) {
        if (!PyLong_Check(address_obj)) {
            PyErr_Format(PyExc_TypeError, "argument %400s must be an integer, not '%400s'",
                         "buffer_address", Py_TYPE(address_obj)->tp_name);
            return -1;
        }
        address = PyLong_AsVoidPtr(address_obj);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    if (address == nullptr) {
        if (filled) {
            PyErr_Format(PyExc_ValueError, "argument %400s cannot be True for a NULL %400s",
                         "filled", "buffer_address");
            return -1;
        }
        if (preserve) {
            PyErr_Format(PyExc_ValueError, "argument %400s cannot be True for a NULL %400s",
                         "preserve", "buffer_address");
            return -1;
        }
    }
    // Code run by the release may attach a view to this wrapper again; that one is let go of as
    // well, or the assignment below would lose it. A release that attaches one every time would
    // keep this going for ever.
    detach_view(self);
    for (int rounds = 1; self->view != nullptr; ++rounds) {
        if (rounds == MAX_DETACH_ROUNDS) {
            PyErr_SetString(
                PyExc_BufferError,
                "Py_buffer.__init__: the view was attached again each time it was let go");
            return -1;
        }
        detach_view(self);
    }
    self->view = static_cast<Py_buffer *>(address);
    if (preserve) {
        self->flags &= ~FLAG_CLEANUP;
    }
    if (filled) {
        self->flags |= FLAG_FILLED;
    }
    else if (self->view != nullptr) {
        reset_view(self->view);
    }
    return 0;
}

void pybuffer_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    {
        // A wrapper freed during unwinding must not disturb the exception in flight.
        gorlix::ErrorStash stash;
        detach_view(gorlix::object_cast<PyBufferWrapper>(self));
    }
    Py_TYPE(self)->tp_free(self);
}

// Only the reference the wrapper answers for (what a detach would drop): the obj of a preserved
// struct, or of a consumer's struct inside the bridge, belongs to that struct's owner, and visiting
// it misleads the collector.
int pybuffer_traverse(PyObject *self, visitproc visit, void *arg)
{
    const auto *wrapper = gorlix::object_cast<PyBufferWrapper>(self);
    if (wrapper->view != nullptr && (wrapper->flags & FLAG_CLEANUP)) {
        Py_VISIT(wrapper->view->obj);
    }
    return 0;
}

// Without it a cycle that runs only through wrappers' obj fields (a wrapper holding itself) is
// never collected.
int pybuffer_clear(PyObject *self)
{
    detach_view(gorlix::object_cast<PyBufferWrapper>(self));
    return 0;
}

// ---------------------------------------------------------------------------
// Py_buffer: methods

PyObject *pybuffer_get_buffer(PyObject *self_obj, PyObject *args, PyObject *kwargs)
{
    static const char *kwlist[] = {"obj", "flags", nullptr};
    auto *self = gorlix::object_cast<PyBufferWrapper>(self_obj);
    PyObject *exporter;
    int request = PyBUF_SIMPLE;
    if (!try_positional_args(args, kwargs, &exporter, &request)
        && !PyArg_ParseTupleAndKeywords(args, kwargs, "O|i", const_cast<char **>(kwlist), &exporter,
                                        &request)) {
        return nullptr;
    }
    if (view_filled(self)) {
        PyErr_SetString(PyExc_ValueError, "The Py_buffer struct is already filled in");
        return nullptr;
    }
    Py_buffer *view = self->view;
    const bool owned = view == nullptr;
    const int cleanup = owned ? FLAG_CLEANUP : (self->flags & FLAG_CLEANUP);
    // An attached struct as it was: a failed request puts it back, the reference in obj with it; a
    // successful one overwrote that reference, which is dropped once the wrapper is settled.
    Py_buffer before{};
    if (owned) {
        view = static_cast<Py_buffer *>(PyMem_Malloc(sizeof(Py_buffer)));
        if (view == nullptr) {
            self->flags = cleanup;
            return PyErr_NoMemory();
        }
        reset_view(view);
    }
    else {
        before = *view;
        view->obj = nullptr;
    }
    // Filled without cleanup until the request returns, as during a release: code that the exporter
    // runs can neither fill this view a second time nor release or free it.
    self->view = view;
    self->flags = FLAG_FILLED;
    const int status = PyObject_GetBuffer(exporter, view, request);
    const int settled =
        status == 0 ? FLAG_FILLED | cleanup | (owned ? FLAG_OWNS_STRUCT : 0) : cleanup;
    {
        gorlix::ErrorStash stash;  // a failed request keeps its own exception through the clean-up
        if (!owned) {
            if (status == 0) {
                note_filled(view, true);
            }
            else {
                *view = before;
            }
        }
        if (self->view == view && self->flags == FLAG_FILLED) {
            if (status == 0 || !owned) {
                self->flags = settled;
            }
            else {
                self->view = nullptr;
                self->flags = cleanup;
                PyMem_Free(view);
            }
        }
        else {
            // Re-pointed by code the request ran: the outcome is given up as a detach would.
            let_go(view, settled | (owned ? FLAG_OWNS_STRUCT : 0));
        }
        if (status == 0 && !owned) {
            Py_XDECREF(before.obj);
        }
    }
    if (status != 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *pybuffer_release_buffer(PyObject *self_obj, PyObject *)
{
    auto *self = gorlix::object_cast<PyBufferWrapper>(self_obj);
    Py_buffer *view = self->view;
    const int flags = self->flags;
    if (view == nullptr || (flags & (FLAG_FILLED | FLAG_CLEANUP)) != (FLAG_FILLED | FLAG_CLEANUP)) {
        Py_RETURN_NONE;
    }
    // Filled without cleanup while the exporter's release runs: a re-entrant release does nothing
    // and a re-entrant __init__ lets go of the struct without releasing it a second time.
    self->flags = FLAG_FILLED;
    note_filled(view, false);
    PyBuffer_Release(view);
    if (self->view == view && self->flags == FLAG_FILLED) {
        self->flags = FLAG_CLEANUP;
        if (flags & FLAG_OWNS_STRUCT) {
            self->view = nullptr;
            PyMem_Free(view);
        }
        else {
            reset_view(view);
        }
    }
    else if (flags & FLAG_OWNS_STRUCT) {
        // Re-pointed during the release: the wrapper's new view is left alone, the struct it left
        // is still ours.
        PyMem_Free(view);
    }
    Py_RETURN_NONE;
}

int pybuffer_bool(PyObject *self)
{
    return gorlix::object_cast<PyBufferWrapper>(self)->view != nullptr;
}

// ---------------------------------------------------------------------------
// Py_buffer: field properties, in table order

PyObject *pybuffer_get_obj(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    if (view == nullptr) {
        return nullptr;
    }
    if (view->obj == nullptr) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(view->obj);
}

int pybuffer_set_obj(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    if (view == nullptr) {
        return -1;
    }
    PyObject *old = view->obj;
    view->obj = value == Py_None ? nullptr : Py_NewRef(value);
    // Dropped only now: the old object's finalizer may read this field.
    Py_XDECREF(old);
    return 0;
}

PyObject *pybuffer_get_buf(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->buf);
}

int pybuffer_set_buf(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->buf, value, closure);
}

PyObject *pybuffer_get_len(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : PyLong_FromSsize_t(view->len);
}

int pybuffer_set_len(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    Py_ssize_t len;
    if (view == nullptr || ssize_from(value, closure, &len) < 0) {
        return -1;
    }
    view->len = len;
    return 0;
}

PyObject *pybuffer_get_readonly(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : PyBool_FromLong(view->readonly);
}

int pybuffer_set_readonly(PyObject *self, PyObject *value, void *closure)
{
    if (writable_view(self, value, closure) == nullptr) {
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        return -1;
    }
    // The truth test ran Python code, which may have filled or re-pointed the view: check again.
    Py_buffer *view = writable_view(self, value, closure);
    if (view == nullptr) {
        return -1;
    }
    view->readonly = truth;
    return 0;
}

PyObject *pybuffer_get_format(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->format);
}

int pybuffer_set_format(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->format, value, closure);
}

PyObject *pybuffer_get_ndim(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : PyLong_FromLong(view->ndim);
}

int pybuffer_set_ndim(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    Py_ssize_t ndim;
    if (view == nullptr || ssize_from(value, closure, &ndim) < 0) {
        return -1;
    }
    // The low 32 bits, wrapped into the signed field: 2**32 + 3 is stored as 3.
    view->ndim = static_cast<int>(static_cast<std::uint32_t>(ndim));
    return 0;
}

PyObject *pybuffer_get_shape(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->shape);
}

int pybuffer_set_shape(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->shape, value, closure);
}

PyObject *pybuffer_get_strides(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->strides);
}

int pybuffer_set_strides(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->strides, value, closure);
}

PyObject *pybuffer_get_suboffsets(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->suboffsets);
}

int pybuffer_set_suboffsets(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->suboffsets, value, closure);
}

PyObject *pybuffer_get_itemsize(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : PyLong_FromSsize_t(view->itemsize);
}

int pybuffer_set_itemsize(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    Py_ssize_t itemsize;
    if (view == nullptr || ssize_from(value, closure, &itemsize) < 0) {
        return -1;
    }
    view->itemsize = itemsize;
    return 0;
}

PyObject *pybuffer_get_internal(PyObject *self, void *closure)
{
    Py_buffer *view = readable_view(self, closure);
    return view == nullptr ? nullptr : pointer_result(view->internal);
}

int pybuffer_set_internal(PyObject *self, PyObject *value, void *closure)
{
    Py_buffer *view = writable_view(self, value, closure);
    return view == nullptr ? -1 : set_pointer(&view->internal, value, closure);
}

// ---------------------------------------------------------------------------
// BufferMixin: the buffer-protocol bridges and the default methods

// The size of the item a format names when it is one struct code, alone, after '@' (the native
// sizes memoryview unpacks) or after a standard-size prefix (the struct module's sizes); 0 when it
// names none that this table knows (a record, a count, an extension code such as numpy's "Zd"),
// which no consumer here unpacks by itself.
Py_ssize_t format_item_size(const char *format)
{
    const bool native = *format != '=' && *format != '<' && *format != '>' && *format != '!';
    if (!native || *format == '@') {
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return 0;
    }
    switch (format[0]) {
    case 'x':
    case 'c':
    case 'b':
    case 'B':
    case '?':
    case 's':
    case 'p':
        return 1;
    case 'h':
    case 'H':
    case 'e':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    case 'q':
    case 'Q':
    case 'd':
        return 8;
    case 'l':
    case 'L':
        return native ? static_cast<Py_ssize_t>(sizeof(long)) : 4;
    case 'n':
    case 'N':
        return native ? static_cast<Py_ssize_t>(sizeof(Py_ssize_t)) : 0;
    case 'P':
        return native ? static_cast<Py_ssize_t>(sizeof(void *)) : 0;
    default:
        return 0;
    }
}

// Whether a request asks for what a flag stands for: all of the flag's bits are set (PyBUF_STRIDES
// holds PyBUF_ND, and each contiguity flag PyBUF_STRIDES).
constexpr bool asks(int flags, int flag)
{
    return (flags & flag) == flag;
}

// The shape, strides and suboffsets as CPython's memoryview reads them, whatever the request (on
// 3.12 and later x.__buffer__(flags) and a Python __release_buffer__ wrap any grant in one): one
// dimension without a shape has len / itemsize items, more need a shape, and a given shape is
// what len counts. Shape and strides beside ndim 0 are ignored there and held only to requests
// that asked for a shape (numpy leaves ndim 0 with len the whole buffer for the others). Null for
// a sound one.
const char *shape_complaint(const Py_buffer *view, bool shaped)
{
    if (view->ndim < 0 || view->ndim > PyBUF_MAX_NDIM) {
        return "_get_buffer method left an invalid view: ndim is outside 0 to 64";
    }
    if (view->itemsize < 0) {
        return "_get_buffer method left an invalid view: itemsize is negative";
    }
    if (view->ndim == 0) {
        if (view->suboffsets != nullptr) {
            // A copy to contiguous memory writes strides[ndim - 1] for an indirect view.
            return "_get_buffer method left an invalid view: suboffsets is set for ndim 0";
        }
        if (!shaped) {
            return nullptr;
        }
        if (view->shape != nullptr) {
            return "_get_buffer method left an invalid view: shape is set for ndim 0";
        }
        if (view->strides != nullptr) {
            return "_get_buffer method left an invalid view: strides is set for ndim 0";
        }
        if (view->len != view->itemsize) {
            return "_get_buffer method left an invalid view: len is not itemsize for ndim 0";
        }
        return nullptr;
    }
    if (view->shape == nullptr) {
        if (view->ndim > 1) {
            return "_get_buffer method left an invalid view: shape is NULL for ndim above 1";
        }
        if (view->strides != nullptr) {
            return "_get_buffer method left an invalid view: strides is set without shape";
        }
        if (view->itemsize < 1) {
            return "_get_buffer method left an invalid view: itemsize is below 1 without shape";
        }
    }
    else {
        // ctypes' arrays of empty structures have items of 0 bytes: a shape makes them readable.
        Py_ssize_t items = 1;
        for (int i = 0; i < view->ndim; ++i) {
            if (view->shape[i] < 0) {
                return "_get_buffer method left an invalid view: shape has a negative extent";
            }
            if (__builtin_mul_overflow(items, view->shape[i], &items)) {
                return "_get_buffer method left an invalid view: shape is too large";
            }
        }
        Py_ssize_t size;
        if (__builtin_mul_overflow(items, view->itemsize, &size) || size != view->len) {
            return "_get_buffer method left an invalid view: "
                   "len is not the product of shape and itemsize";
        }
    }
    if (view->suboffsets != nullptr && view->strides == nullptr) {
        return "_get_buffer method left an invalid view: suboffsets is set without strides";
    }
    return nullptr;
}

// Whether a memoryview of a sound shape reads anything at buf: zero dimensions are one item
// whatever len says, and items of 0 bytes are read as one unsigned byte each.
bool has_items(const Py_buffer *view)
{
    if (view->len > 0 || view->ndim == 0) {
        return true;
    }
    if (view->itemsize != 0 || view->shape == nullptr) {
        return false;
    }
    for (int i = 0; i < view->ndim; ++i) {
        if (view->shape[i] == 0) {
            return false;
        }
    }
    return true;
}

// What a consumer may read of the view it is given, checked before the bridge reports success;
// null for a sound view. The rules are what CPython's memoryview reads of any grant, and what each
// request's own consumers read beyond that; nothing numpy, ctypes or the interpreter's own
// exporters grant is refused. The addresses are the exporter's word and are not checked (nor how
// far the strides reach: len is the logical size), but the shape and the format behind them are
// read.
const char *view_complaint(const Py_buffer *view, int flags)
{
    if (view->len < 0) {
        return "_get_buffer method left an invalid view: len is negative";
    }
    if ((flags & PyBUF_WRITABLE) && view->readonly) {
        return "_get_buffer method left an invalid view: readonly is set for a writable request";
    }
    if (view->suboffsets != nullptr && !asks(flags, PyBUF_INDIRECT)) {
        return "_get_buffer method left an invalid view: "
               "suboffsets is set for a request without PyBUF_INDIRECT";
    }
    if (const char *complaint = shape_complaint(view, asks(flags, PyBUF_ND))) {
        return complaint;
    }
    // Items are unpacked by the format at the start of each item: a narrower one stays inside it
    // (ctypes' unions are bytes over the widest member). A NULL format is unsigned bytes, which
    // numpy leaves over items of 0 bytes to requests without PyBUF_FORMAT.
    if (view->format == nullptr) {
        if (asks(flags, PyBUF_FORMAT) && view->itemsize < 1) {
            return "_get_buffer method left an invalid view: itemsize is below 1 for a NULL format";
        }
    }
    else if (format_item_size(view->format) > view->itemsize) {
        return "_get_buffer method left an invalid view: format names items wider than itemsize";
    }
    if (view->buf == nullptr && has_items(view)) {
        return "_get_buffer method left an invalid view: buf is NULL for a non-empty view";
    }
    // A consumer that asked for no strides, or for a contiguity, reads the memory as contiguous.
    const bool c_order = asks(flags, PyBUF_C_CONTIGUOUS)
                         || (view->strides != nullptr && !asks(flags, PyBUF_STRIDES));
    if ((c_order && !PyBuffer_IsContiguous(view, 'C'))
        || (asks(flags, PyBUF_F_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'F'))
        || (asks(flags, PyBUF_ANY_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'A'))) {
        return "_get_buffer method left an invalid view: "
               "strides are not contiguous as the request asks";
    }
    return nullptr;
}

// One idle bridge wrapper, kept between requests and releases untracked, where no other code can
// reach it: making and freeing a tracked object for each call was a tenth of a delegating round
// trip. Kept from the module's initialisation until the interpreter's exit (plexaview_forget).
PyObject *spare_wrapper = nullptr;
bool keeping = false;

// A wrapper of the exact type with no view, for a bridge.
PyObject *bridge_wrapper_new()
{
    PyObject *wrapper = spare_wrapper;
    if (wrapper == nullptr) {
        return PyBufferType.tp_alloc(&PyBufferType, 0);
    }
    spare_wrapper = nullptr;
    PyObject_GC_Track(wrapper);
    return wrapper;
}

// Drops a bridge's reference to its wrapper: one that nothing else holds is kept as the spare.
void bridge_wrapper_drop(PyObject *wrapper)
{
    auto *bridge = gorlix::object_cast<PyBufferWrapper>(wrapper);
    if (keeping && spare_wrapper == nullptr && Py_REFCNT(wrapper) == 1 && bridge->view == nullptr) {
        PyObject_GC_UnTrack(wrapper);
        bridge->flags = 0;
        spare_wrapper = wrapper;
        return;
    }
    Py_DECREF(wrapper);
}

// Hands a release to _release_buffer through a wrapper made beforehand, so that nothing here needs
// memory: the exporter's own method, looked up on the instance as any attribute is, or the method
// given (a function of the class that granted the view), called with the exporter first. What it
// raises goes to sys.unraisablehook, as CPython reports what a finalizer raises: a release has no
// way to fail.
void release_through(PyObject *exporter, PyObject *wrapper, Py_buffer *view,
                     PyObject *method = nullptr)
{
    auto *bridge = gorlix::object_cast<PyBufferWrapper>(wrapper);
    bridge->view = view;
    bridge->flags = view != nullptr ? FLAG_FILLED : FLAG_CLEANUP;
    PyObject *args[] = {nullptr, exporter, wrapper};  // as in mixin_getbuffer
    constexpr size_t nargs = 2 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *result =
        method == nullptr ? PyObject_VectorcallMethod(name_release_buffer, args + 1, nargs, nullptr)
                          : PyObject_Vectorcall(method, args + 1, nargs, nullptr);
    if (result == nullptr) {
        PyErr_WriteUnraisable(exporter);
    }
    else {
        Py_DECREF(result);
    }
    detach_view(bridge);
}

// The release of a view that the exporter granted as an instance of type: its own _release_buffer
// while it is a BufferMixin, else (its class changed to one that is none) that of type. A method
// descriptor there is BufferMixin's own, which does nothing and takes no other instance.
void release_to(PyObject *exporter, PyObject *type, PyObject *wrapper, Py_buffer *view)
{
    if (PyObject_TypeCheck(exporter, &BufferMixinType)) {
        release_through(exporter, wrapper, view);
    }
    else if (PyObject *method = PyObject_GetAttr(type, name_release_buffer)) {
        if (!Py_IS_TYPE(method, &PyMethodDescr_Type)) {
            release_through(exporter, wrapper, view, method);
        }
        Py_DECREF(method);
    }
    else {
        PyErr_WriteUnraisable(exporter);
    }
}

// A fresh wrapper for a release: the request's own when nothing else holds it, else a new one.
PyObject *release_wrapper(PyObject *request_wrapper)
{
    if (Py_REFCNT(request_wrapper) == 1) {
        return Py_NewRef(request_wrapper);
    }
    PyObject *wrapper = bridge_wrapper_new();
    if (wrapper != nullptr) {
        gorlix::object_cast<PyBufferWrapper>(wrapper)->flags = FLAG_CLEANUP;
    }
    return wrapper;
}

PyObject *grant_new(PyObject *request_wrapper)
{
    PyObject *wrapper = release_wrapper(request_wrapper);
    if (wrapper == nullptr) {
        return nullptr;
    }
    Grant *grant = PyObject_GC_New(Grant, &GrantType);
    if (grant == nullptr) {
        bridge_wrapper_drop(wrapper);
        return nullptr;
    }
    grant->exporter = nullptr;
    grant->type = nullptr;
    grant->wrapper = wrapper;
    PyObject_GC_Track(grant);
    return reinterpret_cast<PyObject *>(grant);
}

void grant_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    auto *grant = gorlix::object_cast<Grant>(self);
    Py_CLEAR(grant->wrapper);
    Py_CLEAR(grant->exporter);
    Py_CLEAR(grant->type);
    PyObject_GC_Del(self);
}

int grant_traverse(PyObject *self, visitproc visit, void *arg)
{
    auto *grant = gorlix::object_cast<Grant>(self);
    Py_VISIT(grant->exporter);
    Py_VISIT(grant->type);
    Py_VISIT(grant->wrapper);
    return 0;
}

// The release of a view filled field by field, whatever the exporter's class is by now: one
// release per grant, with the wrapper made at the grant.
void grant_releasebuffer(PyObject *self, Py_buffer *view)
{
    auto *grant = gorlix::object_cast<Grant>(self);
    PyObject *wrapper = grant->wrapper;
    if (wrapper == nullptr || view == nullptr) {
        return;
    }
    grant->wrapper = nullptr;
    // A release can come while an exception propagates (a memoryview freed during unwinding); it
    // stays as it was.
    gorlix::ErrorStash stash;
    // The method reads obj as it filled it. The grant, which the consumer's release holds until
    // this returns, keeps the exporter alive meanwhile.
    PyObject *exporter = grant->exporter;
    if (view->obj == self) {
        view->obj = exporter;
    }
    release_to(exporter, grant->type, wrapper, view);
    if (view->obj == exporter) {
        view->obj = self;
    }
    bridge_wrapper_drop(wrapper);
}

// A release of a view whose obj is the exporter itself: one that another exporter's code made,
// since the bridge's own grants hold a Grant.
void mixin_releasebuffer(PyObject *self, Py_buffer *view)
{
    gorlix::ErrorStash stash;
    PyObject *wrapper = bridge_wrapper_new();
    if (wrapper == nullptr) {
        PyErr_WriteUnraisable(self);
        return;
    }
    release_through(self, wrapper, view);
    bridge_wrapper_drop(wrapper);
}

// Owns a bridge's reference to its wrapper, dropped as bridge_wrapper_drop does.
class BridgeWrapper {
public:
    explicit BridgeWrapper(PyObject *wrapper) noexcept : wrapper_(wrapper) {}
    BridgeWrapper(const BridgeWrapper &) = delete;
    BridgeWrapper &operator=(const BridgeWrapper &) = delete;
    ~BridgeWrapper()
    {
        if (wrapper_ != nullptr) {
            bridge_wrapper_drop(wrapper_);
        }
    }

    explicit operator bool() const noexcept { return wrapper_ != nullptr; }
    PyObject *get() const noexcept { return wrapper_; }

private:
    PyObject *wrapper_;
};

// The request flags as an int. Every combination of the flags is below 512, and those above the
// interpreter's small ints (memoryview's PyBUF_FULL_RO is 284) are made once and kept.
PyObject *flag_objects[0x200];  // kept as the spare wrapper is

PyObject *flags_object(int flags)
{
    if (!keeping || flags < 0 || flags >= 0x200) {
        return PyLong_FromLong(flags);
    }
    if (flag_objects[flags] == nullptr) {
        flag_objects[flags] = PyLong_FromLong(flags);
        if (flag_objects[flags] == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(flag_objects[flags]);
}

int mixin_getbuffer(PyObject *self, Py_buffer *view, int flags)
{
    BridgeWrapper wrapper(bridge_wrapper_new());
    if (!wrapper) {
        return -1;
    }
    auto *bridge = gorlix::object_cast<PyBufferWrapper>(wrapper.get());
    bridge->view = view;
    bridge->flags = 0;
    // The class whose _get_buffer runs, which a grant's release goes back to if the exporter stops
    // being a BufferMixin; held, as the method may change the class and drop the last reference.
    gorlix::Ref granting_type(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    if (view != nullptr) {
        // The consumer hands over uninitialised memory; a method that fills only the fields it
        // needs must leave the others empty, not garbage.
        reset_view(view);
    }
    else {
        bridge->flags = FLAG_CLEANUP;
    }
    RequestScope scope(view);
    Request &request = scope.get();
    gorlix::Ref result;
    if (gorlix::Ref flags_obj{flags_object(flags)}) {
        // self._get_buffer(wrapper, flags), looked up on the instance as any attribute is, with no
        // bound method made for the call. args[0] is room the callee may use for an argument.
        PyObject *args[] = {nullptr, self, wrapper.get(), flags_obj.get()};
        result.reset(PyObject_VectorcallMethod(name_get_buffer, args + 1,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (result && result.get() != Py_None) {
        result.reset();
        PyErr_SetString(PyExc_ValueError, "_get_buffer method return value was not None");
    }
    {
        gorlix::ErrorStash stash;  // a refused request keeps its exception through the clean-up
        detach_view(bridge);
    }
    if (view == nullptr) {
        return result ? 0 : -1;
    }
    // A view the method filled field by field (no get_buffer filled it) is this exporter's grant,
    // and its release must come back here and go to no other object: obj left None is set to the
    // exporter, and any other object is refused. Its obj becomes a Grant that holds the exporter
    // and what the release needs, made first: it may run the collector, and so Python code.
    const bool by_hand = !request.filled;
    const bool returned = static_cast<bool>(result);
    gorlix::Ref grant;
    if (returned && by_hand) {
        grant.reset(grant_new(wrapper.get()));
        if (!grant) {
            result.reset();
        }
    }
    const char *complaint = nullptr;
    if (result) {
        if (by_hand && view->obj == nullptr) {
            view->obj = Py_NewRef(self);
        }
        complaint = by_hand && view->obj != self
                        ? "_get_buffer method left an invalid view: obj is not the exporter"
                        : view_complaint(view, flags);
    }
    // No Python code runs between the checks and the report of success.
    if (result && complaint == nullptr) {
        if (by_hand) {
            // The struct's reference to the exporter passes to the grant.
            auto *made = gorlix::object_cast<Grant>(grant.get());
            made->exporter = view->obj;
            made->type = granting_type.release();
            view->obj = grant.release();
        }
        return 0;
    }
    {
        // The interpreter never releases a view whose request failed: what the struct holds is
        // given back here, by what it holds, whichever wrapper filled it. A refused grant of this
        // exporter's own goes to its _release_buffer first, as the consumer's release would have,
        // so that each _get_buffer that returned None meets one _release_buffer. The release may
        // run code that fills the struct again.
        gorlix::ErrorStash stash;
        if (returned && by_hand) {
            PyObject *given = nullptr;
            if (grant) {
                auto *made = gorlix::object_cast<Grant>(grant.get());
                given = made->wrapper;
                made->wrapper = nullptr;
            }
            else {
                given = release_wrapper(wrapper.get());
            }
            if (given != nullptr) {
                release_to(self, granting_type.get(), given, view);
                bridge_wrapper_drop(given);
            }
            else {
                PyErr_WriteUnraisable(self);
            }
        }
        for (int rounds = 0; rounds < MAX_DETACH_ROUNDS && (request.filled || view->obj != nullptr);
             ++rounds) {
            if (request.filled) {
                request.filled = false;
                PyBuffer_Release(view);
            }
            else {
                Py_CLEAR(view->obj);
            }
        }
        view->obj = nullptr;
    }
    if (complaint != nullptr) {
        PyErr_SetString(PyExc_BufferError, complaint);
    }
    return -1;
}

// Lets go of what the bridges keep between calls, from atexit, while the interpreter is still
// whole; until the next initialisation nothing more is kept.
PyObject *plexaview_forget(PyObject *, PyObject *)
{
    keeping = false;
    Py_CLEAR(spare_wrapper);
    for (PyObject *&flag : flag_objects) {
        Py_CLEAR(flag);
    }
    Py_RETURN_NONE;
}

PyObject *mixin_get_buffer(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_NotImplementedError, "abstract method");
    return nullptr;
}

PyObject *mixin_release_buffer(PyObject *, PyObject *)
{
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Static tables

PyMethodDef pybuffer_methods[] = {
    {"get_buffer", gorlix::keywords_method(pybuffer_get_buffer), METH_VARARGS | METH_KEYWORDS,
     "fill in Py_buffer fields with a PyObject_GetBuffer call"},
    {"release_buffer", pybuffer_release_buffer, METH_NOARGS,
     "release the Py_buffer with a PyBuffer_Release call"},
    {nullptr, nullptr, 0, nullptr},
};

// Each closure is the property's name, for the messages.
PyGetSetDef pybuffer_getset[] = {
    {"obj", pybuffer_get_obj, pybuffer_set_obj, nullptr, const_cast<char *>("obj")},
    {"buf", pybuffer_get_buf, pybuffer_set_buf, nullptr, const_cast<char *>("buf")},
    {"len", pybuffer_get_len, pybuffer_set_len, nullptr, const_cast<char *>("len")},
    {"readonly", pybuffer_get_readonly, pybuffer_set_readonly, nullptr,
     const_cast<char *>("readonly")},
    {"format", pybuffer_get_format, pybuffer_set_format, nullptr, const_cast<char *>("format")},
    {"ndim", pybuffer_get_ndim, pybuffer_set_ndim, nullptr, const_cast<char *>("ndim")},
    {"shape", pybuffer_get_shape, pybuffer_set_shape, nullptr, const_cast<char *>("shape")},
    {"strides", pybuffer_get_strides, pybuffer_set_strides, nullptr, const_cast<char *>("strides")},
    {"suboffsets", pybuffer_get_suboffsets, pybuffer_set_suboffsets, nullptr,
     const_cast<char *>("suboffsets")},
    {"itemsize", pybuffer_get_itemsize, pybuffer_set_itemsize, nullptr,
     const_cast<char *>("itemsize")},
    {"internal", pybuffer_get_internal, pybuffer_set_internal, nullptr,
     const_cast<char *>("internal")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods pybuffer_as_number = {
    .nb_bool = pybuffer_bool,
};

PyTypeObject PyBufferType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "gorlix.plexaview.Py_buffer",
    .tp_basicsize = sizeof(PyBufferWrapper),
    .tp_itemsize = 0,
    .tp_dealloc = pybuffer_dealloc,
    .tp_as_number = &pybuffer_as_number,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Python level Py_buffer struct wrapper\n",
    .tp_traverse = pybuffer_traverse,
    .tp_clear = pybuffer_clear,
    .tp_methods = pybuffer_methods,
    .tp_getset = pybuffer_getset,
    .tp_init = pybuffer_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = pybuffer_new,
    .tp_free = PyObject_GC_Del,
};

PyBufferProcs grant_as_buffer = {
    .bf_getbuffer = nullptr,
    .bf_releasebuffer = grant_releasebuffer,
};

// Not published, not subclassable and with no constructor: its class cannot change.
PyTypeObject GrantType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "gorlix.plexaview._Grant",
    .tp_basicsize = sizeof(Grant),
    .tp_itemsize = 0,
    .tp_dealloc = grant_dealloc,
    .tp_as_buffer = &grant_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc =
        "what a view filled field by field holds as its obj: the exporter, until the release\n",
    .tp_traverse = grant_traverse,
};

PyMethodDef mixin_methods[] = {
    {"_get_buffer", mixin_get_buffer, METH_VARARGS,
     "new buffer protocol default bf_getbuffer handler"},
    {"_release_buffer", mixin_release_buffer, METH_O,
     "new buffer protocol default bf_releasebuffer handler"},
    {nullptr, nullptr, 0, nullptr},
};

PyBufferProcs mixin_as_buffer = {
    .bf_getbuffer = mixin_getbuffer,
    .bf_releasebuffer = mixin_releasebuffer,
};

PyTypeObject BufferMixinType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "gorlix.plexaview.BufferMixin",
    .tp_basicsize = sizeof(PyObject),
    .tp_itemsize = 0,
    .tp_as_buffer = &mixin_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Python level new buffer protocol exporter\n",
    .tp_methods = mixin_methods,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_Free,
};

struct RequestFlag {
    const char *name;
    int value;
};

// In the order they are published.
constexpr RequestFlag request_flags[] = {
    {"PyBUF_SIMPLE", PyBUF_SIMPLE},
    {"PyBUF_WRITABLE", PyBUF_WRITABLE},
    {"PyBUF_STRIDES", PyBUF_STRIDES},
    {"PyBUF_ND", PyBUF_ND},
    {"PyBUF_C_CONTIGUOUS", PyBUF_C_CONTIGUOUS},
    {"PyBUF_F_CONTIGUOUS", PyBUF_F_CONTIGUOUS},
    {"PyBUF_ANY_CONTIGUOUS", PyBUF_ANY_CONTIGUOUS},
    {"PyBUF_INDIRECT", PyBUF_INDIRECT},
    {"PyBUF_FORMAT", PyBUF_FORMAT},
    {"PyBUF_STRIDED", PyBUF_STRIDED},
    {"PyBUF_STRIDED_RO", PyBUF_STRIDED_RO},
    {"PyBUF_RECORDS", PyBUF_RECORDS},
    {"PyBUF_RECORDS_RO", PyBUF_RECORDS_RO},
    {"PyBUF_FULL", PyBUF_FULL},
    {"PyBUF_FULL_RO", PyBUF_FULL_RO},
    {"PyBUF_CONTIG", PyBUF_CONTIG},
    {"PyBUF_CONTIG_RO", PyBUF_CONTIG_RO},
};

// Not a function of the module: atexit alone holds it.
PyMethodDef forget_method = {"_forget", plexaview_forget, METH_NOARGS, nullptr};

PyModuleDef plexaview_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "plexaview",
    .m_doc = "exports BufferMixin, add a new buffer interface to a class",
    .m_size = -1,
};

// ---------------------------------------------------------------------------
// Module set-up

// Fills a new module: the types, then the struct size and the request flags. Returns 0, or -1 with
// an exception set.
int plexaview_fill(PyObject *module)
{
    if (PyType_Ready(&GrantType) < 0 || PyModule_AddType(module, &BufferMixinType) < 0
        || PyModule_AddType(module, &PyBufferType) < 0) {
        return -1;
    }
    gorlix::Ref size(PyLong_FromSsize_t(static_cast<Py_ssize_t>(sizeof(Py_buffer))));
    if (!size || PyModule_AddObjectRef(module, "PyBUFFER_SIZEOF", size.get()) < 0) {
        return -1;
    }
    for (const RequestFlag &flag : request_flags) {
        if (PyModule_AddIntConstant(module, flag.name, flag.value) < 0) {
            return -1;
        }
    }
    return gorlix::add_all(module);
}

}  // namespace

PyMODINIT_FUNC PyInit_plexaview(void)
{
    // The names, made afresh and stored only once the module is complete (see pyref.h).
    gorlix::Ref get_name(PyUnicode_InternFromString("_get_buffer"));
    if (!get_name) {
        return nullptr;
    }
    gorlix::Ref release_name(PyUnicode_InternFromString("_release_buffer"));
    if (!release_name) {
        return nullptr;
    }
    gorlix::Ref module(PyModule_Create2(&plexaview_module, PYTHON_API_VERSION));
    if (!module || plexaview_fill(module.get()) < 0) {
        return nullptr;
    }
    gorlix::Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return nullptr;
    }
    gorlix::Ref forget(PyCFunction_New(&forget_method, nullptr));
    if (!forget) {
        return nullptr;
    }
    gorlix::Ref registered(PyObject_CallMethod(atexit.get(), "register", "O", forget.get()));
    if (!registered) {
        return nullptr;
    }
    name_get_buffer = get_name.release();
    name_release_buffer = release_name.release();
    keeping = true;
    return module.release();
}
