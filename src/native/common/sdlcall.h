// Calls into SDL that other code can run inside, shared by every module that calls SDL.
//
// SDL runs code that is not ours inside many of its calls: a virtual device's callbacks, event
// watchers and filters (in the calls that queue events), hint callbacks. That code may be Python,
// and it may close what SDL is still working on. So each such call of ours is marked as "inside
// SDL" in one process-wide record that gorlix.base keeps; closes and subsystem stops asked for
// while any module is inside wait until the outermost call is back.
//
// Between threads, every call of ours into SDL holds one lock of our own (SdlLock), kept in that
// record. SDL's joystick lock cannot serve: it exists only while the joystick subsystem runs, SDL
// 2 destroys it at the last unlock after a stop whoever waits on it, and CPython stops daemon
// threads at exit wherever they are. Ours is made once and never destroyed, recursive for its
// holder (Python code that SDL runs inside a call of ours calls back into us), and taken in one
// order: ours, then the interpreter lock. It is tried with the interpreter lock held, which costs
// an uncontended call nothing more; only when another thread holds it does the caller let go of
// the interpreter lock to wait (a holder without the interpreter lock is running Python code that
// SDL called, and needs that lock to get on). Nobody waits for it holding the interpreter lock.
//
// Code that calls SDL from another thread without us (ctypes releases the interpreter lock around
// each call) is outside both locks: see the README's threads section.
#ifndef GORLIX_SDLCALL_H
#define GORLIX_SDLCALL_H

#include <SDL.h>
#include <pthread.h>

#include "capi.h"

namespace gorlix {

// The shared record of a bound core table.
inline SdlCalls *sdl_calls(void **core_api)
{
    return static_cast<SdlCalls *>(core_api[BASE_SLOT_SDL_CALLS]);
}

// Holds our SDL lock for its lifetime, when it could be had: test it before calling SDL. It cannot
// be had only while the interpreter finalizes and a thread CPython has stopped holds it; the core
// error is then set, unless the lock was made quiet (for paths that cannot report it).
class SdlLock {
public:
    explicit SdlLock(void **core_api, bool raise = true) noexcept : calls_(sdl_calls(core_api))
    {
        const pthread_t self = pthread_self();
        if (calls_->owner.load(std::memory_order_relaxed) == self) {
            calls_->holds++;
            return;
        }
        pthread_t none = 0;
        if (calls_->owner.compare_exchange_strong(none, self, std::memory_order_acquire,
                                                  std::memory_order_relaxed)
            || calls_->wait(raise)) {
            calls_->holds = 1;
            return;
        }
        calls_ = nullptr;
    }
    SdlLock(const SdlLock &) = delete;
    SdlLock &operator=(const SdlLock &) = delete;
    ~SdlLock()
    {
        if (calls_ == nullptr || --calls_->holds != 0) {
            return;
        }
        // Handed on to a waiter, rather than freed for whoever comes first: a thread that calls us
        // in a loop would otherwise take it back each time before the waiter has the interpreter
        // lock again. A waiter that comes as the lock is freed is seen by the second look, or sees
        // the lock free (the steps of each side are in one order with wait()'s).
        if (calls_->waiters.load(std::memory_order_seq_cst) != 0) {
            calls_->hand_on();
            return;
        }
        calls_->owner.store(0, std::memory_order_seq_cst);
        if (calls_->waiters.load(std::memory_order_seq_cst) != 0) {
            calls_->wake();
        }
    }
    explicit operator bool() const noexcept { return calls_ != nullptr; }

private:
    SdlCalls *calls_;
};

// Marks one call as inside SDL for its lifetime; at the end of the outermost one the deferred work
// runs. Made with our SDL lock held (an SdlLock made first), so one thread at a time is inside.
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
