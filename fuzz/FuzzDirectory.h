// SPDX-License-Identifier: Apache-2.0
// A private folder for one fuzz target's whole process (mkdtemp: mode 0700, as both ends of the device
// protocol demand), removed with what it holds when the process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::fuzz {

/// The folder is made on first use under the system's temporary folder, named qv-<name>-fuzz-XXXXXX.
class TFuzzDirectory {
public:
    explicit TFuzzDirectory(const char* name) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string("qv-") + name + "-fuzz-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) fPath = pattern;
    }
    ~TFuzzDirectory() {
        std::error_code ignored;
        if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
    }
    TFuzzDirectory(const TFuzzDirectory&) = delete;
    TFuzzDirectory& operator=(const TFuzzDirectory&) = delete;
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

}  // namespace qv::fuzz
