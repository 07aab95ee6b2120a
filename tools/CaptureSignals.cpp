// SPDX-License-Identifier: Apache-2.0
#include "CaptureSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <qvsensor/context.h>

namespace qv::tool {
namespace {

// Shared with the handler: only sig_atomic_t flags, a descriptor and the saved actions.
volatile sig_atomic_t gCapturing = 0;
volatile sig_atomic_t gPassedOn = 0;  ///< a signal went to the program's handler
int gPipeWrite = -1;
struct sigaction gOldInt {};
struct sigaction gOldTerm {};

void WakeCapture() {
    if (gPipeWrite < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gPipeWrite, &byte, 1);
}

void OnSignal(int signal) {
    if (gCapturing) {
        WakeCapture();
        return;
    }
    gPassedOn = 1;
    const struct sigaction& old = signal == SIGINT ? gOldInt : gOldTerm;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(signal);
        return;
    }
    // No handler of the program's own: end the waits here and let the capture end at once.
    qv::cancel_waits();
    WakeCapture();
}

}  // namespace

TCaptureSignals::TCaptureSignals() {
    gCapturing = 0;
    gPassedOn = 0;
    if (::pipe2(fPipe, O_CLOEXEC | O_NONBLOCK) != 0) fPipe[0] = fPipe[1] = -1;
    gPipeWrite = fPipe[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &action, &gOldInt);
    ::sigaction(SIGTERM, &action, &gOldTerm);
}

TCaptureSignals::~TCaptureSignals() {
    ::sigaction(SIGINT, &gOldInt, nullptr);
    ::sigaction(SIGTERM, &gOldTerm, nullptr);
    gCapturing = 0;
    gPipeWrite = -1;
    for (const int fd : fPipe)
        if (fd >= 0) ::close(fd);
}

void TCaptureSignals::Capturing(bool value) {
    gCapturing = value ? 1 : 0;
    if (value && gPassedOn) WakeCapture();
}

}  // namespace qv::tool
