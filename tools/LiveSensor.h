// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The sensor of the commands that stream (stream, snapshot, record, watch), through the library's API
/// alone: a context whose event thread is the main thread, so that the sensors' frames are delivered
/// inside the command's own loop (LiveCapture.h), and a sensor chosen and opened as every qvtool
/// command chooses one, with the same words when it cannot be.
///
/// Thread contract: thread-bound to the main thread, the context's event thread.

#include <qvsensor/qvsensor.h>

#include <cstdio>
#include <optional>
#include <string>

namespace qv::tool {

/// The context of a live command, run by the main thread (context_options::own_thread false).
/// Prints the reason and answers nothing when it cannot be made.
std::optional<qv::context> MakeLiveContext(std::FILE* err);

/// Opens the sensor named on the command line, as every command does (Common.h's OpenSensor), on a
/// live context. Prints the reason of a failure and answers the exit status.
int OpenLiveSensor(const qv::context& context, const std::string& name, qv::sensor& sensor, std::FILE* err);

/// True for a failure a signal caused: the wait was cancelled, and the program reports the signal.
inline bool Cancelled(const qv::error& e) { return e.code == qv::errc::cancelled; }

/// A failure in words: its detail (which names what failed), else the sentence of its code.
std::string FailureText(const qv::error& e);

}  // namespace qv::tool
