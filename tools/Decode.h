// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool decode: reads a recorded sensor stream in its raw form (qv::raw_recording_reader) and prints
/// every packet, point and picture it gave, and the library's lines about it, as one JSON object per
/// line. A file that begins with a record header (qvtool record) takes its protocol and transport from it
/// unless the options give them, and its points are computed with the aiming centre and distance it
/// carries (Aiming.h) unless the options give them; what a recording does not carry is assumed, and said
/// to be.
///
/// Thread contract: thread-bound to the main thread.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <qvsensor/qvsensor.h>

#include "Common.h"

namespace CLI {
class App;
}

namespace qv::tool {

/// A recording to read, and what the command line said of it: only what was given is set, and wins over
/// the file's record header.
struct TDecodeOptions {
    std::string File;
    qv::recording_options Recording;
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
    uint16_t fProtocol = 18;
    int32_t fReadSize = 10240;
    std::string fTransport = "driver";
};

/// A recording opened in its raw form, with what the notes of decode and plot are made of.
class TRawRecording {
public:
    /// Opens options.File. False with the reason printed on err (the file cannot be read, or its header
    /// is bad, or no context can be made).
    bool Open(const TDecodeOptions& options, std::FILE* err);
    const qv::raw_recording_info& Info() const { return fInfo; }
    /// Reads the file to its end, handing every event to take in the stream's order and calling
    /// afterChunk (when set) after each batch of reads. Answers why the stream ended early (the file
    /// cannot be read further, or ends inside a read: the events before came), as text; empty when it
    /// was read to its end.
    std::string ReadAll(const std::function<void(const qv::raw_event&)>& take,
                        const std::function<void()>& afterChunk = {});
    /// Bytes of stream read so far.
    uint64_t Bytes() const { return fBytes; }
    /// A note for the user when some of the aiming is assumed; empty when nothing is.
    std::string AssumedNote() const;
    /// Why a stream that gave no event is not taken for a recording, with what to try.
    std::string NothingDecoded() const;

private:
    std::string fFile;
    std::optional<qv::context> fContext;
    qv::raw_recording_reader fReader;
    qv::raw_recording_info fInfo;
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
