// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The thread an object belongs to, and a debug-build check at its entry points that they run there.
///
/// An object whose operations all belong to one thread (a device, a sensor: see their thread contracts)
/// keeps a TOwnerThread made when it is constructed. Its entry points start with
/// `QV_ASSERT_OWNER_THREAD(fOwnerThread, "why")`: in a build without NDEBUG a call from another thread
/// stops the program with the function's name and the rule it broke; with NDEBUG the check is compiled
/// out.

#include <thread>

namespace qv {

/// The thread that made the object (the thread whose message loop serves it).
class TOwnerThread {
public:
    TOwnerThread() : fId(std::this_thread::get_id()) {}

    /// True on the owner thread.
    bool IsCurrent() const { return fId == std::this_thread::get_id(); }
    /// Stops the program with a message naming function and rule unless called on the owner thread.
    void Check(const char* function, const char* rule) const {
        if (!IsCurrent()) Violated(function, rule);
    }

private:
    [[noreturn]] static void Violated(const char* function, const char* rule);

    std::thread::id fId;
};

}  // namespace qv

#ifdef NDEBUG
#define QV_ASSERT_OWNER_THREAD(owner, rule) static_cast<void>(0)
#else
/// Checks that the enclosing function runs on owner's thread; rule says why it must.
#define QV_ASSERT_OWNER_THREAD(owner, rule) (owner).Check(__PRETTY_FUNCTION__, rule)
#endif
