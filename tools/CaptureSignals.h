// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// SIGINT and SIGTERM in the commands that stream (record, watch). While the capture runs, a signal
/// only wakes the command's loop (the command then winds up: the recording stays whole, the report is
/// printed). At every other moment (opening, Start, Stop) a request may be waiting on a stalled sensor:
/// the signal then goes to the program's own handler, which ends every device wait at once and reports
/// the signal when the command returns, as in every other command.
///
/// Thread contract: thread-bound to the main thread; the signal handler only writes to a pipe.

namespace qv::tool {

class TCaptureSignals {
public:
    /// Takes SIGINT and SIGTERM over; the destructor gives them back to the handlers before.
    TCaptureSignals();
    ~TCaptureSignals();
    TCaptureSignals(const TCaptureSignals&) = delete;
    TCaptureSignals& operator=(const TCaptureSignals&) = delete;

    /// Readable once a signal came during the capture (-1 when no pipe could be made).
    int Fd() const { return fPipe[0]; }
    /// Enters or leaves the capture. Entering after a signal already went to the program's handler
    /// makes Fd() readable at once, so a capture never starts after the program was asked to end.
    void Capturing(bool value);

private:
    int fPipe[2] = {-1, -1};
};

}  // namespace qv::tool
