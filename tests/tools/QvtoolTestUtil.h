// SPDX-License-Identifier: Apache-2.0
#pragma once
// Shared by the tests that run qvtool as a program: what a run printed and how it ended, reading a file
// back, and a fixture that runs the built qvtool in a private folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "QvTestPaths.h"

namespace qv::test {

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Runs the built qvtool with a command line in a private folder (skipped when qvtool is not built).
class TQvtoolTest : public testing::Test {
protected:
    explicit TQvtoolTest(std::string AFolderPrefix) : fPrefix(std::move(AFolderPrefix)) {}

    void SetUp() override {
        fTool = std::filesystem::path(QV_BINARY_DIR) / "tools" / "qvtool";
        if (!std::filesystem::exists(fTool)) GTEST_SKIP() << "qvtool is not built";
        fDir = std::filesystem::temp_directory_path() / (fPrefix + std::to_string(::getpid()));
        std::filesystem::create_directories(fDir);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(fDir, ignored);
    }

    TRun Run(const std::string& arguments) {
        const std::filesystem::path out = fDir / "out";
        const std::filesystem::path err = fDir / "err";
        const std::string command = fTool.string() + " " + arguments + " >" + out.string() + " 2>" + err.string();
        TRun run;
        const int raw = std::system(command.c_str());
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = ReadText(out);
        run.err = ReadText(err);
        return run;
    }

    /// Writes bytes to a file of the private folder; answers its path.
    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = fDir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::filesystem::path fTool;
    std::filesystem::path fDir;

private:
    std::string fPrefix;
};

}  // namespace qv::test
