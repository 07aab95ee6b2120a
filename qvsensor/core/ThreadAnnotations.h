// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Lock contracts the compiler checks: clang's thread-safety attributes as macros (empty for other
/// compilers), and a mutex and its lock guards that carry them (the standard library's do not).
///
/// Data guarded by a mutex is declared `QV_GUARDED_BY(fMutex)`; a function that must be called with the
/// mutex held is declared `QV_REQUIRES(fMutex)`; one that takes it itself and so must not be called
/// with it held, `QV_EXCLUDES(fMutex)`. A clang build with `-Wthread-safety` then refuses an access
/// without the lock. The macros carry the project's prefix because this header is installed.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

/// A class whose objects are capabilities (a mutex).
#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
/// A class whose objects hold a capability for their lifetime (a lock guard).
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
/// The member is read and written only with the given mutex held.
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
/// What the pointer points to is read and written only with the given mutex held.
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
/// The mutex is taken after the given ones, never before.
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
/// The mutex is taken before the given ones, never after.
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
/// The caller holds the given mutexes.
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The function takes the given mutexes (or, on a mutex's own member, the mutex itself).
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// The function releases the given mutexes (or, on a mutex's own member, the mutex itself).
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// The function takes the mutex when it returns the given value.
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The caller does not hold the given mutexes (the function takes them itself).
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function checks at run time that the mutex is held; after it the analysis assumes so.
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
/// The function returns a reference to the given mutex.
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
/// The function is not checked (say why where it is used).
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qv {

class TMutexLock;

/// A std::mutex that the analysis knows as a capability. Lock it with TMutexLock.
class QV_CAPABILITY("mutex") TMutex {
public:
    TMutex() = default;
    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;

    void Lock() QV_ACQUIRE() { fMutex.lock(); }
    void Unlock() QV_RELEASE() { fMutex.unlock(); }
    /// Tells the analysis that the caller holds the mutex where it cannot see it (a callback run under
    /// the lock). Checks nothing at run time.
    void AssertHeld() const QV_ASSERT_CAPABILITY(this) {}

private:
    friend class TMutexLock;
    std::mutex fMutex;
};

/// Holds a TMutex from construction to destruction, like std::unique_lock: it may be released and
/// taken again in between, and waited on with a condition variable (which releases it for the wait).
class QV_SCOPED_CAPABILITY TMutexLock {
public:
    explicit TMutexLock(TMutex& mutex) QV_ACQUIRE(mutex) : fLock(mutex.fMutex) {}
    ~TMutexLock() QV_RELEASE() {}
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

    void Unlock() QV_RELEASE() { fLock.unlock(); }
    void Lock() QV_ACQUIRE() { fLock.lock(); }

    /// Waits for a notification (or a spurious wake-up); the mutex is held again on return. Callers
    /// test their condition in a loop around it, where the analysis sees the lock held.
    void Wait(std::condition_variable& changed) { changed.wait(fLock); }
    /// As Wait, but gives up at deadline; false when the deadline passed.
    template <class Clock, class Duration>
    bool WaitUntil(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline) {
        return changed.wait_until(fLock, deadline) == std::cv_status::no_timeout;
    }
    /// As Wait, but gives up after timeout; false when it passed.
    template <class Rep, class Period>
    bool WaitFor(std::condition_variable& changed, const std::chrono::duration<Rep, Period>& timeout) {
        return changed.wait_for(fLock, timeout) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> fLock;
};

}  // namespace qv
