// SPDX-License-Identifier: Apache-2.0
// Cross-check with the host's own decoder: a stream recorded by `qvsim record` for every protocol
// generation and both bindings, decoded by `qvtool decode`, gives the pictures and values the
// simulated sensor was set to. Neither side sees the other's code, only the bytes.
#include <gtest/gtest.h>

#include "QvTestPrograms.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// One protocol generation and the binding, driver or winusb, its stream is recorded and decoded
// with.
struct TGeneration {
    int Protocol;
    const char* Binding;
};

// Protocols 10 and 18 run under both bindings, the rest only under the driver binding.
const TGeneration kGenerations[] = {{1, "driver"},  {2, "driver"},  {10, "driver"}, {11, "driver"},
                                    {16, "driver"}, {17, "driver"}, {18, "driver"}, {18, "winusb"},
                                    {10, "winusb"}};

// Records four frames with shutter 321 from the simulator's standard output into a temporary file,
// and pipes that file into the decoder. Each output line is then parsed as one JSON event;
// mainMode adds --main to the recording.
std::vector<nlohmann::json> Decode(const TGeneration& g, bool mainMode) {
    // The process id in the file name keeps test processes running at the same time apart.
    const std::string file = std::filesystem::temp_directory_path() / ("qvsim-cross-" + std::to_string(::getpid()) + ".bin");
    const std::string record = std::string(QVSIM_PROGRAM) + " record --frames 4 --shutter 321 --sensor protocol=" +
                               std::to_string(g.Protocol) + ",binding=" + g.Binding + (mainMode ? " --main" : "") + " - > " + file;
    EXPECT_EQ(std::system(record.c_str()), 0) << record;
    const std::string decode = std::string(QVTOOL_PROGRAM) + " decode --protocol " + std::to_string(g.Protocol) +
                               " --transport " + g.Binding + " - < " + file;  // both ends through standard input and output
    std::vector<nlohmann::json> events;
    std::FILE* out = ::popen(decode.c_str(), "r");
    std::string text;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    // pclose gives a wait status, and WEXITSTATUS takes the decoder's exit code out of it.
    EXPECT_EQ(WEXITSTATUS(::pclose(out)), 0) << decode;
    std::remove(file.c_str());
    // Only text ending in a newline is parsed, so a last line without one is not turned into an
    // event.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        events.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    return events;
}

class SimCrossCheck : public testing::TestWithParam<TGeneration> {};

// Each picture must be 80 by 80 with 6400 extra and pixel text of two characters per pixel. Each
// packet must carry the recorded shutter 321, indexes 0, 1, 2, 3 in order, and an X within 25 of
// 376.
TEST_P(SimCrossCheck, HostDecoderSeesThePicturesAndSettings) {
    int images = 0, packets = 0;
    for (const nlohmann::json& e : Decode(GetParam(), false)) {
        if (e["event"] == "image") {
            ++images;
            EXPECT_EQ(e["width"], 80);
            EXPECT_EQ(e["height"], 80);
            EXPECT_EQ(e["extra"], 6400);
            EXPECT_EQ(e["pixels"].get<std::string>().size(), 2u * 6400u);
        } else if (e["event"] == "packet") {
            ++packets;
            EXPECT_EQ(e["bPacketId"], 3);
            EXPECT_EQ(e["wShutterWidth"], 321);
            EXPECT_EQ(e["wAnalogGain"], 64);
            EXPECT_EQ(e["bRowBin"], 4);
            EXPECT_EQ(e["wPacketIndex"], packets - 1);
            EXPECT_NEAR(e["X"].get<double>(), 376, 25);
        } else if (e["event"] == "point") {
            EXPECT_NEAR(e["angle"].get<double>(), 0.05, 0.03);
            EXPECT_TRUE(e["valid"].get<bool>());
        }
    }
    EXPECT_EQ(images, 4);
    EXPECT_EQ(packets, 4);
}

// Main mode sends points and no pictures; point n, counting from 1, has counter (n - 1) * 10, so
// the fourth reads 30.
TEST_P(SimCrossCheck, HostDecoderSeesThePointsOfMainMode) {
    int points = 0;
    for (const nlohmann::json& e : Decode(GetParam(), true)) {
        EXPECT_NE(e["event"], "image");
        if (e["event"] != "point") continue;
        ++points;
        EXPECT_TRUE(e["valid"].get<bool>());
        EXPECT_NEAR(e["x"].get<double>(), 376, 25);
        EXPECT_EQ(e["dwCounter"], (points - 1) * 10);  // 100 packets per second, milliseconds
    }
    EXPECT_EQ(points, 4);
}

// Test names join protocol and binding, such as Protocol18_winusb, since 10 and 18 appear under
// both bindings.
INSTANTIATE_TEST_SUITE_P(EveryGeneration, SimCrossCheck, testing::ValuesIn(kGenerations), [](const auto& info) {
    return "Protocol" + std::to_string(info.param.Protocol) + "_" + info.param.Binding;
});

}  // namespace
