// SPDX-License-Identifier: Apache-2.0
// Replays the seeds of the protocol, answers, simulator and text fuzz targets as ordinary tests, so that
// every seed (and every finding added to them) keeps running under the normal and the sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QvTestPaths.h"
#include "fuzz/AnswersFuzzEntry.h"
#include "fuzz/ProtocolFuzzEntry.h"
#ifdef QV_FUZZ_PROGRAM_PARSERS
#include "fuzz/SimFuzzEntry.h"
#include "fuzz/TextFuzzEntry.h"
#endif

namespace {

namespace fs = std::filesystem;

struct TTarget {
    const char* Name;  ///< the folder of its seeds under fuzz/seeds
    int (*Entry)(const uint8_t*, size_t);
};

class SeedReplay : public ::testing::TestWithParam<TTarget> {};

TEST_P(SeedReplay, EverySeedRunsCleanly) {
    const fs::path seeds = fs::path(QV_SOURCE_DIR) / "fuzz" / "seeds" / GetParam().Name;
    ASSERT_TRUE(fs::is_directory(seeds));
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(seeds)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(GetParam().Entry(bytes.data(), bytes.size()), 0);
        ++count;
    }
    EXPECT_GT(count, 0u);
}

TEST_P(SeedReplay, EmptyAndTinyInputs) {
    const uint8_t bytes[] = {0x00, 0x01, 0x02};
    for (uint8_t first = 0; first < 8; ++first) {
        uint8_t input[sizeof bytes];
        std::copy(std::begin(bytes), std::end(bytes), input);
        input[0] = first;
        for (size_t n = 0; n <= sizeof input; ++n) EXPECT_EQ(GetParam().Entry(input, n), 0);
    }
}

const TTarget kTargets[] = {
    {"protocol", qv::fuzz::FuzzProtocolInput},
    {"answers", qv::fuzz::FuzzAnswersInput},
#ifdef QV_FUZZ_PROGRAM_PARSERS
    {"sim", qv::fuzz::FuzzSimInput},
    {"text", qv::fuzz::FuzzTextInput},
#endif
};

INSTANTIATE_TEST_SUITE_P(Targets, SeedReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<TTarget>& info) { return std::string(info.param.Name); });

}  // namespace
