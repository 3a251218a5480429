// Calls into SDL that other code can run inside, shared by every module that calls SDL.
//
// SDL runs code that is not ours inside many of its calls: a virtual device's callbacks, event
// watchers and filters (in the calls that queue events), hint callbacks. That code may be Python,
// and it may close what SDL is still working on. So each such call of ours is marked as "inside
// SDL" in one process-wide record that gorlix.base keeps; closes and subsystem stops asked for
// while any module is inside wait until the outermost call is back.
//
// SDL also holds its joystick lock while it runs that code, and Python code waits there for the
// interpreter lock. Taking SDL's lock while holding the interpreter's would close a cycle with a
// second thread, so every module takes SDL's lock with the interpreter lock released (SdlLock),
// and only then takes the interpreter lock back: SDL's lock first, then the interpreter's,
// everywhere.
#ifndef GORLIX_SDLCALL_H
#define GORLIX_SDLCALL_H

#include <SDL.h>

#include "capi.h"

namespace gorlix {

// Holds SDL's joystick lock for its lifetime, taken with the interpreter lock released. The lock
// is recursive: one taken inside a call already holding it comes back at once. SDL makes the
// mutex when its joystick subsystem starts and drops it at the last unlock after a stop, and
// locking or unlocking before it exists does nothing.
class SdlLock {
public:
    SdlLock() noexcept
    {
        PyThreadState *thread = PyEval_SaveThread();
        SDL_LockJoysticks();
        PyEval_RestoreThread(thread);
    }
    SdlLock(const SdlLock &) = delete;
    SdlLock &operator=(const SdlLock &) = delete;
    ~SdlLock() { SDL_UnlockJoysticks(); }
};

// The shared record of a bound core table.
inline SdlCalls *sdl_calls(void **core_api)
{
    return static_cast<SdlCalls *>(core_api[BASE_SLOT_SDL_CALLS]);
}

// Marks one call as inside SDL for its lifetime; at the end of the outermost one the deferred work
// runs. Made with SDL's lock held (an SdlLock made first), so one thread at a time is inside.
class InsideSdl {
public:
    explicit InsideSdl(void **core_api) noexcept : calls_(sdl_calls(core_api)) { calls_->depth++; }
    InsideSdl(const InsideSdl &) = delete;
    InsideSdl &operator=(const InsideSdl &) = delete;
    ~InsideSdl() { calls_->leave(); }

private:
    SdlCalls *calls_;
};

}  // namespace gorlix

#endif  // GORLIX_SDLCALL_H
