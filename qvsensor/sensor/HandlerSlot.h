// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// THandlerSlot: the handler of one event (a std::function), called in place, that may be replaced or
/// cleared from inside its own call.

#include <utility>

namespace qv {

/// Holds the handler of one event and calls it without copying it, so that a call allocates nothing
/// (a std::function copy allocates when the handler's captures do not fit inside it).
///
/// A handler may replace or clear itself, or be replaced by anything it calls, while it runs; the
/// std::function that runs must then stay where it is, untouched, until its call returns (a small
/// handler lives inside the std::function, and the running code reads its captures from there). So the
/// slot has two places: a handler set during a call goes into the place that is not running, becomes the
/// handler in effect at once, and the replaced one is released when the call returns. A call made while
/// another call of the slot runs (a handler that fires its own event again) runs a copy, as before.
///
/// Thread contract: thread-bound to the owner thread, like the events it holds.
template <class F>
class THandlerSlot {
public:
    THandlerSlot() = default;
    THandlerSlot(const THandlerSlot&) = delete;
    THandlerSlot& operator=(const THandlerSlot&) = delete;

    /// The handler in effect; empty when none is set.
    const F& Get() const { return fPlace[fActive]; }
    explicit operator bool() const { return static_cast<bool>(fPlace[fActive]); }

    /// Makes Handler the one in effect (an empty one clears the slot).
    void Set(F Handler) noexcept {
        if (fActive == fRunning) fActive ^= 1;  // the running handler keeps its place until it returns
        fPlace[fActive] = std::move(Handler);
    }

    /// Calls the handler in effect, if any, with Args. What the handler throws goes to the caller.
    template <class... TArgs>
    void Call(TArgs... Args) {
        if (!fPlace[fActive]) return;
        if (fRunning != kNone) {
            const F copy = fPlace[fActive];
            copy(Args...);
            return;
        }
        const TCallEnd end(*this, fActive);
        fPlace[fActive](Args...);
    }

private:
    static constexpr int kNone = -1;

    /// Marks a place as running for the call's duration; afterwards releases it when it was replaced.
    class TCallEnd {
    public:
        TCallEnd(THandlerSlot& Slot, int Place) : fSlot(Slot), fPlace(Place) { fSlot.fRunning = Place; }
        TCallEnd(const TCallEnd&) = delete;
        TCallEnd& operator=(const TCallEnd&) = delete;
        ~TCallEnd() {
            fSlot.fRunning = kNone;
            if (fSlot.fActive != fPlace) fSlot.fPlace[fPlace] = nullptr;
        }

    private:
        THandlerSlot& fSlot;
        int fPlace;
    };

    F fPlace[2];
    int fActive = 0;        ///< the place of the handler in effect
    int fRunning = kNone;   ///< the place whose handler runs in place, if any
};

}  // namespace qv
