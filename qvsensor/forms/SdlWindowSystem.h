// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The SDL2 window system: windows with a 32-bit window surface that pictures are expanded into, and a
/// message loop that waits in SDL's event wait.
///
/// How the loop waits. The main thread sleeps in SDL_WaitEventTimeout, bounded by the loop's next timer.
/// Other threads wake it with an empty user event (at most one in flight); while it sleeps, the relay
/// thread of TRelayWaiter watches the loop's own descriptor (device sockets, inotify) and pushes that
/// same event when it becomes readable. Pictures and calls never travel inside SDL events: the loop runs them once
/// awake. Window events are dispatched one at a time: one that arrives while a handler waits in a
/// nested loop is held until that handler has returned.
///
/// Without a display (no DISPLAY or WAYLAND_DISPLAY, or one that cannot be opened) Initialize fails and
/// ErrorText says how to run under Xvfb. SDL_VIDEODRIVER=dummy or offscreen gives windows that paint
/// into memory, for tests.
///
/// Thread contract: thread-bound to the main thread, except the wake-up, which is thread-safe.

#include <memory>

#include "qvsensor/forms/Forms.h"

namespace qv {

/// A window system on SDL2's video subsystem. One per process at a time; main thread only.
std::unique_ptr<TWindowSystem> CreateSdlWindowSystem();

}  // namespace qv
