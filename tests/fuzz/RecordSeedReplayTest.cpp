// SPDX-License-Identifier: Apache-2.0
// Replays the record fuzz target's seeds as an ordinary test, so that every seed (and every finding added
// to them) keeps running under the normal build and the sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "QvTestPaths.h"
#include "fuzz/RecordFuzzEntry.h"

namespace {

namespace fs = std::filesystem;

TEST(RecordFuzzSeeds, EverySeedRunsCleanly) {
    const fs::path seeds = fs::path(QV_SOURCE_DIR) / "fuzz" / "seeds" / "record";
    ASSERT_TRUE(fs::is_directory(seeds));
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(seeds)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(qv::fuzz::FuzzRecordInput(bytes.data(), bytes.size()), 0);
        ++count;
    }
    EXPECT_GT(count, 0u);
}

}  // namespace
