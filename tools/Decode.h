// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool decode: feeds a recorded sensor stream to a fresh sensor object and prints every event it fires
/// as one JSON object per line. A file that begins with a record header (RecordFormat.h) takes its
/// protocol and transport from it unless the options give them, and its points are computed with the
/// aiming centre and distance it carries (Aiming.h) unless the options give them; what a recording
/// does not carry is assumed, and said to be.
///
/// Thread contract: thread-bound to the main thread.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "Aiming.h"
#include "Common.h"
#include "RecordFormat.h"
#include "qvsensor/sensor/OrlixUsbQVAiming.h"

namespace CLI {
class App;
}

namespace qv::tool {

struct TDecodeOptions {
    uint16_t Protocol = 18;
    TTransport Transport = TTransport::Driver;
    int32_t ReadSize = 10240;
    std::string File;
    /// Given on the command line: they win over the file's record header.
    bool ProtocolGiven = false;
    bool TransportGiven = false;
    bool ReadSizeGiven = false;
    /// --center and --distance: they win over the recording's aiming.
    TAimingOverride Aiming;
};

/// The options that say how to read a recording (--protocol, --transport, --read-size), for every command
/// that replays one.
class TStreamOptions {
public:
    /// Registers the options on command.
    void Add(CLI::App* command);
    /// The options as given, for file.
    TDecodeOptions Options(const CLI::App* command, const std::string& file) const;

private:
    TDecodeOptions fOptions;
    std::string fTransport = "driver";
};

/// A recording replayed into a sensor object: every read handed to its stream layer as the host received it,
/// so the sensor fires the events the live host saw.
class TReplay {
public:
    /// Opens options.File. False with the reason in error (the file cannot be read, or its header is bad).
    bool Open(const TDecodeOptions& options, std::string& error);
    /// Tells sensor the protocol (the options' when given, else the record header's) and prepares it with
    /// the recording's flash record and aiming under the options'. Answers the aiming chosen.
    TAimingChoice Prepare(TOrlixUsbQVSensor& sensor) const;
    /// The record header; null for a file without one.
    const TRecordHeader* Header() const { return fReader.HasHeader() ? &fReader.Header() : nullptr; }
    /// A note for the user when some of the aiming is assumed; empty when nothing is.
    std::string AssumedNote(const TAimingChoice& choice) const;
    /// Hands every read to sensor, calling afterRead after each. False with the reason in error when the file
    /// cannot be read or ends inside a read (the reads before were handed on).
    bool Feed(TOrlixUsbQVSensor& sensor, const std::function<void()>& afterRead, std::string& error);
    /// Bytes of stream handed on so far.
    uint64_t Bytes() const { return fBytes; }
    /// Why a stream that gave no event is not taken for a recording, with what to try.
    std::string NothingDecoded() const;

private:
    TDecodeOptions fOptions;
    TRecordReader fReader;
    uint64_t fBytes = 0;
};

/// Registers the command on the application; Run is called when it was chosen.
class TDecodeCommand {
public:
    explicit TDecodeCommand(CLI::App& app);
    bool Chosen() const;
    /// Decodes and prints to out; errors go to err as one line. Answers the exit status.
    int Run(std::FILE* out, std::FILE* err) const;

private:
    CLI::App* fCommand;
    TStreamOptions fStream;
    std::string fFile;
    std::string fCenter;
    double fDistance = 0;
    std::string fPictures;
};

/// The decoding itself, for a file already chosen.
int Decode(const TDecodeOptions& options, std::FILE* out, std::FILE* err);

/// Writes every picture of the recording as a PNG file into directory (made when missing), named
/// picture-000001.png, picture-000002.png... in the order of the stream; never over an existing file. Prints
/// the path of each file written on out. Answers the exit status; errors go to err as one line.
int DecodePictures(const TDecodeOptions& options, const std::string& directory, std::FILE* out, std::FILE* err);

}  // namespace qv::tool
