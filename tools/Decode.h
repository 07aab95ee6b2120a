// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// qvtool decode: feeds a recorded sensor stream to a fresh sensor object and prints every event it fires
/// as one JSON object per line. A file that begins with a record header (RecordFormat.h) takes its
/// protocol and transport from it unless the options give them.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Common.h"
#include "RecordFormat.h"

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
    TDecodeOptions fOptions;
    std::string fTransport = "driver";
};

/// The decoding itself, for a file already chosen.
int Decode(const TDecodeOptions& options, std::FILE* out, std::FILE* err);

}  // namespace qv::tool
