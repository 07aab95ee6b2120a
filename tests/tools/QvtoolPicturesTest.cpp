// SPDX-License-Identifier: Apache-2.0
// qvtool decode --pictures, run as a program on a recording made from a simulated sensor: every picture
// the JSON Lines show is written as a numbered PNG file of its size and pixels, and nothing is overwritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QvtoolTestUtil.h"

#if QV_TOOLS_WITH_CAIRO && defined(QV_TOOLS_WITH_SIM)
#include <cairo.h>

#include <nlohmann/json.hpp>

#include "sim/SimHost.h"

namespace {

namespace fs = std::filesystem;
using qv::test::ReadText;
using qv::test::TRun;

/// A picture of the JSON Lines, or of a PNG file: its size and its grey levels.
struct TPicture {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Grey;
};

/// Reads a PNG back with cairo (grey: the green channel); an empty picture when it cannot.
TPicture ReadPng(const fs::path& path) {
    TPicture picture;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        picture.Width = cairo_image_surface_get_width(surface);
        picture.Height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < picture.Height; ++y)
            for (int x = 0; x < picture.Width; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, data + y * stride + x * 4, 4);
                picture.Grey.push_back(static_cast<uint8_t>(pixel >> 8));
            }
    }
    cairo_surface_destroy(surface);
    return picture;
}

class QvtoolPictures : public qv::test::TQvtoolTest {
protected:
    QvtoolPictures() : TQvtoolTest("qvtool-pictures-test-") {}
    void SetUp() override {
        TQvtoolTest::SetUp();
        if (IsSkipped()) return;
        fHost = std::make_unique<qv::sim::TSimHost>((fDir / "dev").string());
        ::setenv("QV_DEVICE_DIR", (fDir / "dev").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QV_DEVICE_DIR");
        fHost.reset();
        TQvtoolTest::TearDown();
    }
    void Plug(const std::string& spec) {
        std::string error;
        const auto config = qv::sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
    }
    std::unique_ptr<qv::sim::TSimHost> fHost;
};

TEST_F(QvtoolPictures, EveryPictureOfARecordingIsWrittenOnceAndNeverOver) {
    Plug("name=qv0,fps=400");  // adjust mode: pictures
    const std::string file = (fDir / "stream.qvr").string();
    ASSERT_EQ(Run("record qv0 " + file + " --frames 6").status, 0);

    // The pictures as decode prints them.
    std::vector<TPicture> expected;
    std::istringstream lines(Run("decode " + file).out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        if (event["event"] != "image") continue;
        TPicture p;
        p.Width = event["width"];
        p.Height = event["height"];
        const std::string hex = event["pixels"];
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            p.Grey.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        expected.push_back(p);
    }
    ASSERT_GE(expected.size(), 3u);

    // Into a directory that does not exist yet, in the stream's order, named by number.
    const fs::path dir = fDir / "made" / "pictures";
    const TRun run = Run("decode " + file + " --pictures " + dir.string());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string names;
    for (size_t i = 0; i < expected.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "picture-%06zu.png", i + 1);
        names += (dir / name).string() + "\n";
        const TPicture png = ReadPng(dir / name);
        EXPECT_EQ(png.Width, expected[i].Width) << name;
        EXPECT_EQ(png.Height, expected[i].Height) << name;
        EXPECT_TRUE(png.Grey == expected[i].Grey) << name << ": the pixels as the stream has them";
    }
    EXPECT_EQ(run.out, names);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}),
              static_cast<std::ptrdiff_t>(expected.size()));

    // Again into the same directory: refused at the first file, which stays as it was.
    const std::string first = ReadText(dir / "picture-000001.png");
    const TRun again = Run("decode " + file + " --pictures " + dir.string());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(ReadText(dir / "picture-000001.png"), first);

    // A file in the directory's place, and a recording without pictures.
    const TRun blocked = Run("decode " + file + " --pictures " + file);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("cannot make the directory"), std::string::npos) << blocked.err;
    ASSERT_EQ(Run("set qv0 mode main").status, 0);  // main mode: aiming points only
    const std::string points = (fDir / "points.qvr").string();
    ASSERT_EQ(Run("record qv0 " + points + " --frames 6").status, 0);
    const TRun none = Run("decode " + points + " --pictures " + (fDir / "none").string());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no picture"), std::string::npos) << none.err;
}

}  // namespace

#endif
