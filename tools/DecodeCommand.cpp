// SPDX-License-Identifier: Apache-2.0
#include "DecodeCommand.h"

#include <memory>

#include "Decode.h"

namespace qv::tool {

TDecodeRun AddDecodeCommand(CLI::App& app) {
    // The command's options are bound to its fields: it stays where it is for as long as the answer lives.
    auto command = std::make_shared<TDecodeCommand>(app);
    return [command](std::FILE* out, std::FILE* err) -> std::optional<int> {
        if (!command->Chosen()) return std::nullopt;
        return command->Run(out, err);
    };
}

}  // namespace qv::tool
