// SPDX-License-Identifier: Apache-2.0
// Replays the stream fuzz target's seed corpus as an ordinary test, so that every seed (and every
// finding added to the corpus) keeps running under the normal build and the sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "QvTestPaths.h"
#include "fuzz/StreamFuzzEntry.h"

namespace {

namespace fs = std::filesystem;

TEST(StreamFuzzCorpus, EverySeedRunsCleanly) {
    const fs::path corpus = fs::path(QV_SOURCE_DIR) / "fuzz" / "corpus";
    ASSERT_TRUE(fs::is_directory(corpus));
    size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(qv::fuzz::FuzzOneInput(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    EXPECT_GT(seeds, 0u);
}

TEST(StreamFuzzCorpus, EmptyAndTinyInputs) {
    const uint8_t bytes[] = {0x07, 0x01, 0x00};
    for (size_t n = 0; n <= sizeof bytes; ++n) EXPECT_EQ(qv::fuzz::FuzzOneInput(bytes, n), 0);
    const uint8_t text[] = {0x80, 'A', 'B'};
    EXPECT_EQ(qv::fuzz::FuzzOneInput(text, sizeof text), 0);
}

}  // namespace
