// SPDX-License-Identifier: Apache-2.0
// qvtool plot, run as a program on recordings of known points: where the trace falls in the picture, the
// shot marks, the time windows, the SVG output, and its errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QvTestPaths.h"
#include "QvtoolTestUtil.h"
#include "qvsensor/core/RecordFile.h"

#if QV_TOOLS_WITH_CAIRO
#include <cairo.h>
#include <nlohmann/json.hpp>

#ifdef QV_TOOLS_WITH_SIM
#include "sim/SimHost.h"
#endif

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

using qv::test::ReadText;
using qv::test::TRun;

void PutLE(TBytes& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutFloat(TBytes& b, size_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    PutLE(b, offset, bits, 4);
}

/// One aiming point as the sensor sends it: the target found (or not) at a place given in millimetres on
/// the target, as the host turns it back into millimetres at 10 m (optical centre 501, 240; lens 45 mm).
struct TAim {
    double Xmm = 0;
    double Ymm = 0;
    bool Found = true;
    bool Shock = false;
};

constexpr double kDistanceM = 10;
constexpr double kMMPerPixel = 0.006 * kDistanceM * 1000 / 45.0;
constexpr uint32_t kStepMs = 10;

/// A protocol-18 point packet, its filters restarted so that the point is exactly where it was aimed,
/// the sensor level (no cant).
TBytes PointPacket(const TAim& aim, uint16_t index) {
    TBytes b(64, 0);
    b[1] = 2;
    PutLE(b, 2, b.size(), 2);
    b[13] = aim.Found ? 0x05 : 0x00;
    PutFloat(b, 16, static_cast<float>(501 - aim.Xmm / kMMPerPixel));
    PutFloat(b, 20, static_cast<float>(240 + aim.Ymm / kMMPerPixel));
    PutLE(b, 26, index, 2);
    PutLE(b, 28, 5000 + uint32_t{index} * kStepMs, 4);
    PutLE(b, 34, aim.Shock ? 77 : 215, 4);
    PutLE(b, 42, 2048, 2);
    PutLE(b, 44, 2048, 2);
    PutLE(b, 46, 2560, 2);
    b[53] = aim.Shock ? 4 : 0;
    return b;
}

/// The header of a recording whose host computed its points around this centre at 10 m, as the
/// sensor's calibration gave them.
qv::TRecordHeader SensorHeader(double cx = 501, double cy = 240) {
    qv::TRecordHeader header;
    header.ProtocolMajor = 18;
    qv::TRecordAiming& aiming = header.Aiming.emplace();
    aiming.CenterSource = aiming.DistanceSource = qv::TRecordSource::Sensor;
    aiming.CenterX = cx;
    aiming.CenterY = cy;
    aiming.WorkingDistance = kDistanceM * 1000;
    aiming.LensDistance = 45;
    return header;
}

/// A recording with its header: the packets in driver records, a few to a read.
TBytes Recording(const std::vector<TAim>& aims, const qv::TRecordHeader& header = SensorHeader()) {
    TBytes file = qv::EncodeRecordHeader(header);
    TBytes read;
    const auto flush = [&] {
        const auto head = qv::EncodeReadRecordHeader(static_cast<uint32_t>(read.size()));
        file.insert(file.end(), head.begin(), head.end());
        file.insert(file.end(), read.begin(), read.end());
        read.clear();
    };
    for (size_t i = 0; i < aims.size(); ++i) {
        const TBytes p = PointPacket(aims[i], static_cast<uint16_t>(i));
        read.push_back(0x88);
        TBytes length(4);
        PutLE(length, 0, p.size(), 4);
        read.insert(read.end(), length.begin(), length.end());
        read.insert(read.end(), p.begin(), p.end());
        if (i % 7 == 6) flush();
    }
    if (!read.empty()) flush();
    return file;
}

/// Points every 2 mm from (x0, y0) to (x1, y1), both ends included.
void Line(std::vector<TAim>& aims, double x0, double y0, double x1, double y1) {
    const int n = static_cast<int>(std::round(std::hypot(x1 - x0, y1 - y0) / 2));
    for (int i = 0; i <= n; ++i) aims.push_back({x0 + (x1 - x0) * i / n, y0 + (y1 - y0) * i / n});
}

struct TSegment {
    double X0, Y0, X1, Y1;
};

/// The test pattern: along the bottom edge of a 40 mm square left to right, up its right edge (a shot
/// halfway up, where the aim is (20, 0)), then the target lost, then down the left edge's upper half.
/// The top edge is never aimed along: nothing may be drawn there.
struct TPattern {
    std::vector<TAim> Aims;
    size_t ShotIndex = 0;
    double ShotT = 0;     ///< seconds from the first point
    double BottomEndT = 0;
    std::vector<TSegment> Segments{{-20, -20, 20, -20}, {20, -20, 20, 20}, {-20, 20, -20, 0}};

    explicit TPattern(int shockPackets = 1) {
        Line(Aims, -20, -20, 20, -20);
        BottomEndT = (Aims.size() - 1) * kStepMs / 1000.0;
        Line(Aims, 20, -18, 20, 20);
        for (size_t i = 0; i < Aims.size(); ++i)
            if (Aims[i].Xmm == 20 && std::abs(Aims[i].Ymm) < 1e-9) ShotIndex = i;
        for (int i = 0; i < shockPackets; ++i) Aims[ShotIndex + i].Shock = true;
        ShotT = ShotIndex * kStepMs / 1000.0;
        Aims.push_back({0, 0, false});
        Line(Aims, -20, 20, -20, 0);
    }
};

struct TImage {
    int Width = 0;
    int Height = 0;
    std::vector<uint32_t> Pixels;  ///< 0xAARRGGBB

    int R(int x, int y) const { return (Pixels[y * Width + x] >> 16) & 0xFF; }
    int G(int x, int y) const { return (Pixels[y * Width + x] >> 8) & 0xFF; }
    int B(int x, int y) const { return Pixels[y * Width + x] & 0xFF; }
    /// The trace's colours: everything else in the plot (paper, grid, marks, text) is grey.
    bool Coloured(int x, int y) const {
        const int hi = std::max({R(x, y), G(x, y), B(x, y)});
        const int lo = std::min({R(x, y), G(x, y), B(x, y)});
        return hi - lo > 80;
    }
    bool Dark(int x, int y) const { return std::max({R(x, y), G(x, y), B(x, y)}) < 60; }
};

/// Reads a PNG back with cairo.
bool LoadPng(const fs::path& path, TImage& image) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        image.Width = cairo_image_surface_get_width(surface);
        image.Height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        image.Pixels.resize(static_cast<size_t>(image.Width) * image.Height);
        for (int y = 0; y < image.Height; ++y)
            std::memcpy(&image.Pixels[static_cast<size_t>(y) * image.Width], data + y * stride, image.Width * 4u);
    }
    cairo_surface_destroy(surface);
    return ok;
}

struct TPoint {
    int X, Y;
};

/// The coloured pixels of the plot area; the legend's colour bar lies in the picture's bottom tenth.
std::vector<TPoint> TracePixels(const TImage& image) {
    std::vector<TPoint> points;
    for (int y = 0; y < image.Height * 8 / 10; ++y)
        for (int x = 0; x < image.Width; ++x)
            if (image.Coloured(x, y)) points.push_back({x, y});
    return points;
}

/// Where millimetres land in the picture: found from the trace of the whole pattern, whose extreme
/// points are (-20, -20) and (20, 20).
struct TMapping {
    double CX = 0, CY = 0, K = 0;

    explicit TMapping(const std::vector<TPoint>& trace) {
        int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
        for (const TPoint& p : trace) {
            left = std::min(left, p.X);
            right = std::max(right, p.X);
            top = std::min(top, p.Y);
            bottom = std::max(bottom, p.Y);
        }
        CX = (left + right) / 2.0;
        CY = (top + bottom) / 2.0;
        K = (right - left) / 40.0;
        EXPECT_NEAR(bottom - top, right - left, 2) << "millimetres are square";
    }
    double X(double mm) const { return CX + mm * K; }
    double Y(double mm) const { return CY - mm * K; }
};

double DistanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / length2, 0.0, 1.0) : 0.0;
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

/// Every coloured pixel lies on one of the segments (mm), within tolerance pixels.
void ExpectOnSegments(const std::vector<TPoint>& trace, const TMapping& m, const std::vector<TSegment>& segments,
                      double tolerance = 3) {
    size_t stray = 0;
    for (const TPoint& p : trace) {
        double best = 1e9;
        for (const TSegment& s : segments)
            best = std::min(best, DistanceToSegment(p.X, p.Y, m.X(s.X0), m.Y(s.Y0), m.X(s.X1), m.Y(s.Y1)));
        if (best > tolerance) ++stray;
    }
    EXPECT_EQ(stray, 0u) << "of " << trace.size() << " coloured pixels";
}

/// Coloured pixels within radius pixels of the point at (x, y) mm.
size_t ColouredNear(const TImage& image, const TMapping& m, double x, double y, int radius) {
    size_t n = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (image.Coloured(static_cast<int>(std::round(m.X(x))) + dx, static_cast<int>(std::round(m.Y(y))) + dy))
                ++n;
    return n;
}

/// The most coloured pixel within 3 pixels of (x, y) mm: the middle of the trace there.
TPoint MostColoured(const TImage& image, const TMapping& m, double x, double y) {
    TPoint best{0, 0};
    int bestSpread = -1;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const int px = static_cast<int>(std::round(m.X(x))) + dx, py = static_cast<int>(std::round(m.Y(y))) + dy;
            const int spread = std::max({image.R(px, py), image.G(px, py), image.B(px, py)}) -
                               std::min({image.R(px, py), image.G(px, py), image.B(px, py)});
            if (spread > bestSpread) {
                bestSpread = spread;
                best = {px, py};
            }
        }
    return best;
}

class QvtoolPlot : public qv::test::TQvtoolTest {
protected:
    QvtoolPlot() : TQvtoolTest("qvtool-plot-test-") {}

    /// Plots recording with the options into a PNG and reads it back.
    TImage Plot(const std::string& recording, const std::string& options) {
        const std::string png = (fDir / "plot.png").string();
        fs::remove(png);
        const TRun run = Run("plot " + recording + " -o " + png + " " + options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        TImage image;
        EXPECT_TRUE(LoadPng(png, image)) << options;
        return image;
    }
};

constexpr const char* kView = "--size 400 --radius 30 --distance 10";

TEST_F(QvtoolPlot, TraceFallsWhereThePointsAreAndNotAcrossTheGap) {
    const TPattern pattern;
    const TImage image = Plot(Write("r.qvr", Recording(pattern.Aims)), kView);
    ASSERT_EQ(image.Width, 400);
    ASSERT_EQ(image.Height, 400);
    const std::vector<TPoint> trace = TracePixels(image);
    ASSERT_FALSE(trace.empty());
    const TMapping m(trace);
    EXPECT_NEAR(m.K, 400 * 0.7 / 60, 400 * 0.2 / 60) << "the view is about 60 mm wide";
    ExpectOnSegments(trace, m, pattern.Segments);
    // Each aimed segment is drawn along its length; the top edge, where the target was lost, is not.
    for (const TSegment& s : pattern.Segments)
        for (const double f : {0.1, 0.5, 0.9})
            EXPECT_GT(ColouredNear(image, m, s.X0 + (s.X1 - s.X0) * f, s.Y0 + (s.Y1 - s.Y0) * f, 2), 0u)
                << s.X0 << "," << s.Y0 << " to " << s.X1 << "," << s.Y1 << " at " << f;
    for (const double x : {-10.0, 0.0, 10.0}) EXPECT_EQ(ColouredNear(image, m, x, 20, 4), 0u) << x;
    // x grows to the right and y upwards: the trace begins bottom left (the ramp's blue end) and ends
    // on the left edge (its red end).
    const TPoint start = MostColoured(image, m, -19, -20);
    EXPECT_GT(image.B(start.X, start.Y), image.R(start.X, start.Y) + 100);
    const TPoint end = MostColoured(image, m, -20, 1);
    EXPECT_GT(image.R(end.X, end.Y), image.B(end.X, end.Y) + 100);
}

TEST_F(QvtoolPlot, DistanceSetsTheScaleAndCentreTheOrigin) {
    const std::string recording = Write("r.qvr", Recording(TPattern().Aims));
    const TMapping near(TracePixels(Plot(recording, "--size 400 --radius 50 --distance 10")));
    const TMapping far(TracePixels(Plot(recording, "--size 400 --radius 50 --distance 20")));
    EXPECT_NEAR(far.K / near.K, 2.0, 0.05) << "twice the distance, twice the millimetres";
    EXPECT_NEAR(far.CX, near.CX, 1.5);
    EXPECT_NEAR(far.CY, near.CY, 1.5);
    // Event 1's distance is 10 m: the same picture as --distance 10.
    const TMapping event(TracePixels(Plot(recording, "--size 400 --radius 50 --event 1")));
    EXPECT_NEAR(event.K, near.K, 0.05);
    // An aiming centre 15 pixels further right on the chip and 10 further down moves the trace 20 mm to
    // the right and 13.3 mm down at 10 m: the chip's columns run against the target's x, its rows along y.
    const TMapping moved(TracePixels(Plot(recording, "--size 400 --radius 50 --distance 10 --center 516,250")));
    EXPECT_NEAR(moved.CX - near.CX, 15 * kMMPerPixel * near.K, 1.5);
    EXPECT_NEAR(moved.CY - near.CY, 10 * kMMPerPixel * near.K, 1.5);
}

TEST_F(QvtoolPlot, TheRecordingsCalibrationPlacesThePointsUnlessTheOptionsSay) {
    const std::vector<TAim> aims = TPattern().Aims;
    const std::vector<TPoint> truth = TracePixels(Plot(Write("r.qvr", Recording(aims)), kView));
    ASSERT_FALSE(truth.empty());
    const auto same = [](const std::vector<TPoint>& a, const std::vector<TPoint>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](TPoint p, TPoint q) { return p.X == q.X && p.Y == q.Y; });
    };
    // With no option, the recording's centre and distance: the same picture as saying them.
    EXPECT_TRUE(same(TracePixels(Plot(Write("r.qvr", Recording(aims)), "--size 400 --radius 30")), truth));
    // A recording whose sensor has another centre: its points are placed around that one.
    const std::string moved = Write("m.qvr", Recording(aims, SensorHeader(516, 250)));
    const std::vector<TPoint> own = TracePixels(Plot(moved, "--size 400 --radius 30"));
    EXPECT_FALSE(same(own, truth));
    EXPECT_TRUE(same(own, TracePixels(Plot(moved, std::string(kView) + " --center 516,250"))));
    // --center and --distance override the recording's.
    EXPECT_TRUE(same(TracePixels(Plot(moved, std::string(kView) + " --center 501,240")), truth));
    // An older recording carries no calibration: the built-in centre stands in, and a note says so.
    qv::TRecordHeader old = SensorHeader();
    old.FormatVersion = 2;
    old.Aiming.reset();
    const std::string png = (fDir / "old.png").string();
    const TRun run = Run("plot " + Write("o.qvr", Recording(aims, old)).string() + " -o " + png + " " + kView);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("qvtool: note: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("aiming centre 501,240 (chip pixels) assumed"), std::string::npos) << run.err;
    TImage image;
    ASSERT_TRUE(LoadPng(png, image));
    EXPECT_TRUE(same(TracePixels(image), truth));
}

#ifdef QV_TOOLS_WITH_SIM
/// Sensors hosted in this process on a private device directory, which the qvtool runs use.
class QvtoolPlotSensor : public QvtoolPlot {
protected:
    void SetUp() override {
        QvtoolPlot::SetUp();
        if (IsSkipped()) return;
        fHost = std::make_unique<qv::sim::TSimHost>((fDir / "dev").string());
        ::setenv("QV_DEVICE_DIR", (fDir / "dev").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QV_DEVICE_DIR");
        fHost.reset();
        QvtoolPlot::TearDown();
    }
    void Plug(const std::string& spec) {
        std::string error;
        const auto config = qv::sim::ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fHost->Plug(*config, error)) << error;
    }
    std::unique_ptr<qv::sim::TSimHost> fHost;
};

// The sensor's flash record puts its optical centre at 300,200 and says it was calibrated at 10 m; the
// scene's mark sits at that centre, so the aim wanders around (0, 0) mm. Recorded with no option, the
// points decode and plot on the target, as with the centre and distance said; played back, the sensor
// presents its flash record again.
TEST_F(QvtoolPlotSensor, ARecordingOfASimulatedSensorLandsOnTheTarget) {
    Plug("name=qv0,center=300:200,fps=1000");
    const std::string file = (fDir / "stream.qvr").string();
    const TRun record = Run("record qv0 " + file + " --frames 60");
    ASSERT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(record.err.find("note"), std::string::npos) << record.err;

    const TRun decode = Run("decode " + file);
    ASSERT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    std::istringstream lines(decode.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const auto recording = nlohmann::json::parse(line);
    EXPECT_EQ(recording["centerX"], 300);
    EXPECT_EQ(recording["centerY"], 200);
    EXPECT_EQ(recording["workingDistance"], 10000);
    EXPECT_EQ(recording["centerSource"], "recording");
    size_t found = 0;
    while (std::getline(lines, line)) {
        const auto event = nlohmann::json::parse(line);
        if (event["event"] != "point" || event["xmm"].is_null()) continue;
        ++found;
        EXPECT_LT(std::hypot(event["xmm"].get<double>(), event["ymm"].get<double>()), 30.0) << line;
    }
    EXPECT_GT(found, 10u);

    const std::vector<TPoint> own = TracePixels(Plot(file, "--size 400 --radius 50 --event 1"));
    ASSERT_FALSE(own.empty());
    const std::vector<TPoint> told = TracePixels(Plot(file, "--size 400 --radius 50 --event 1 --center 300,200"));
    ASSERT_EQ(own.size(), told.size());
    EXPECT_TRUE(std::equal(own.begin(), own.end(), told.begin(),
                           [](TPoint p, TPoint q) { return p.X == q.X && p.Y == q.Y; }));

    fHost->UnplugAll();
    Plug("name=again,play=" + file);
    const TRun info = Run("info again --json");
    const auto flash = nlohmann::json::parse(info.out.empty() ? "{}" : info.out)["flash"];
    EXPECT_EQ(flash["opticalCenterX"], 300) << info.out;
    EXPECT_EQ(flash["opticalCenterY"], 200);
}
#endif

TEST_F(QvtoolPlot, ShotIsMarkedWhereTheAimWas) {
    const TPattern pattern;
    std::vector<TAim> quiet = pattern.Aims;
    for (TAim& aim : quiet) aim.Shock = false;
    const TImage withShot = Plot(Write("r.qvr", Recording(pattern.Aims)), kView);
    const TImage without = Plot(Write("q.qvr", Recording(quiet)), kView);
    const TMapping m(TracePixels(withShot));
    const auto darkNear = [&m](const TImage& image, double x, double y) {
        size_t n = 0;
        for (int dy = -14; dy <= 14; ++dy)
            for (int dx = -14; dx <= 14; ++dx)
                if (image.Dark(static_cast<int>(std::round(m.X(x))) + dx, static_cast<int>(std::round(m.Y(y))) + dy))
                    ++n;
        return n;
    };
    EXPECT_GT(darkNear(withShot, 20, 0), 20u);
    EXPECT_EQ(darkNear(without, 20, 0), 0u);
    EXPECT_EQ(darkNear(withShot, 20, -15), 0u) << "only at the shot";
}

TEST_F(QvtoolPlot, TimeWindowsDrawOnlyTheirPoints) {
    const TPattern pattern;
    const std::string recording = Write("r.qvr", Recording(pattern.Aims));
    const TMapping m(TracePixels(Plot(recording, kView)));
    const TSegment bottom = pattern.Segments[0];
    // The bottom edge only.
    const std::vector<TPoint> first =
        TracePixels(Plot(recording, std::string(kView) + " --from 0 --to " + std::to_string(pattern.BottomEndT)));
    ASSERT_FALSE(first.empty());
    ExpectOnSegments(first, m, {bottom});
    // The shot and the 50 ms before it: the right edge from -10 to 0 mm.
    const std::vector<TPoint> shot = TracePixels(Plot(recording, std::string(kView) + " --shot 1 --before 0.05"));
    ASSERT_FALSE(shot.empty());
    ExpectOnSegments(shot, m, {{20, -10, 20, 0}});
    // Standard input works as the file does.
    EXPECT_EQ(TracePixels(Plot("- <" + recording, kView)).size(), TracePixels(Plot(recording, kView)).size());
}

/// The element names of an XML text are balanced (every opened element closed, in order).
bool WellFormed(const std::string& xml, size_t& elements) {
    std::vector<std::string> open;
    elements = 0;
    for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
        const size_t end = xml.find('>', i);
        if (end == std::string::npos) return false;
        const std::string tag = xml.substr(i + 1, end - i - 1);
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        const std::string name = tag.substr(tag[0] == '/' ? 1 : 0, tag.find_first_of(" \t\n/", 1) - (tag[0] == '/'));
        if (tag[0] == '/') {
            if (open.empty() || open.back() != name) return false;
            open.pop_back();
        } else {
            ++elements;
            if (tag.back() != '/') open.push_back(name);
        }
    }
    return open.empty();
}

TEST_F(QvtoolPlot, SvgIsWellFormedWithTheTraceAndTheTarget) {
    const std::string recording = Write("r.qvr", Recording(TPattern().Aims));
    const std::string svg = (fDir / "plot.svg").string();
    const TRun run = Run("plot " + recording + " -o " + svg + " --event 1");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = ReadText(svg);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    size_t elements = 0;
    EXPECT_TRUE(WellFormed(text, elements));
    EXPECT_GT(elements, 20u);
    EXPECT_NE(text.find("<path"), std::string::npos);
    // The trace in many colours of time, and the black aiming mark.
    std::set<std::string> strokes;
    for (size_t at = text.find("stroke:rgb("); at != std::string::npos; at = text.find("stroke:rgb(", at + 1))
        strokes.insert(text.substr(at, text.find(')', at) - at));
    EXPECT_GT(strokes.size(), 30u);
    EXPECT_NE(text.find("fill:rgb(5%,5%,5%)"), std::string::npos);
    // To standard output, from standard input.
    const TRun piped = Run("plot - -o - --format svg --event 1 <" + recording);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, text);
}

TEST_F(QvtoolPlot, BadOptionsAreUsageErrors) {
    const std::string r = Write("r.qvr", Recording(TPattern().Aims));
    const std::string png = (fDir / "x.png").string();
    const struct {
        std::string arguments;
        std::string says;
    } cases[] = {
        {r + " -o " + (fDir / "x.gif").string(), ".png or .svg"},
        {r + " -o " + (fDir / "png").string(), ".png or .svg"},
        {r + " -o -", "--format"},
        {r + " -o " + png + " --from 2 --to 1", "--to"},
        {r + " -o " + png + " --from -1", "--from"},
        {r + " -o " + png + " --to nan", "--to"},
        {r + " -o " + png + " --shot 0", "--shot"},
        {r + " -o " + png + " --before 1", "--before"},
        {r + " -o " + png + " --shot 1 --from 1", "--shot"},
        {r + " -o " + png + " --shot 1 --before 0", "--before"},
        {r + " -o " + png + " --size 50", "--size"},
        {r + " -o " + png + " --event 4", "--event"},
        {r + " -o " + png + " --event 1 --black 30", "--black"},
        {r + " -o " + png + " --distance 0", "--distance"},
        {r + " -o " + png + " --format jpeg", "--format"},
        {r + " -o " + png + " --center 501", "--center"},
        {r + " -o " + png + " --center 501,x", "--center"},
        {r, "--output"},
        {r + " -o " + png + " --format svg", "--format svg does not match"},
        {r + " --report " + (fDir / "r.png").string(), "--report"},
        {r + " --report -", "--report"},
        {r + " -o - --format png --shots-json -", "standard output"},
        {r + " -o " + png + " --hold -1", "--hold"},
    };
    for (const auto& c : cases) {
        const TRun run = Run("plot " + c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_FALSE(fs::exists(png)) << c.arguments;
    }
}

TEST_F(QvtoolPlot, RecordingsWithoutPointsFail) {
    const std::string png = (fDir / "x.png").string();
    TPattern twoPacketShock(2);  // one shot that the sensor reports in two packets
    const struct {
        std::string arguments;
        std::string says;
    } cases[] = {
        {Write("empty.qvr", Recording({})), "no stream"},
        {Write("lost.qvr", Recording({{0, 0, false}, {0, 0, false}})), "no aiming point"},
        {(fDir / "missing.qvr").string(), "missing.qvr"},
        {Write("shots.qvr", Recording(twoPacketShock.Aims)).string() + " --shot 2", "holds 1 shot"},
        {Write("late.qvr", Recording(TPattern().Aims)).string() + " --from 100", "no aiming point between"},
    };
    for (const auto& c : cases) {
        const TRun run = Run("plot " + c.arguments + " -o " + png);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_FALSE(fs::exists(png)) << c.arguments;
    }
    const TRun run = Run("plot " + Write("r.qvr", Recording(TPattern().Aims)).string() + " -o " +
                         (fDir / "no-such-dir" / "x.png").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot create"), std::string::npos) << run.err;
}

// A recording cut inside its last read: what came before the cut is plotted, and a warning names it.
TEST_F(QvtoolPlot, ATruncatedRecordingIsPlottedAsFarAsItGoes) {
    TBytes cut = Recording(TPattern().Aims);
    cut.resize(cut.size() - 3);
    const std::string png = (fDir / "cut.png").string();
    const TRun run = Run("plot " + Write("cut.qvr", cut).string() + " -o " + png + " " + kView);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("qvtool: warning: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("truncated read at offset"), std::string::npos) << run.err;
    TImage image;
    ASSERT_TRUE(LoadPng(png, image));
    EXPECT_FALSE(TracePixels(image).empty());
}

TEST_F(QvtoolPlot, TheHoldBeforeAShotIsDrawnStronger) {
    const std::string recording = Write("r.qvr", Recording(TPattern().Aims));
    const size_t plain = TracePixels(Plot(recording, std::string(kView) + " --hold 0")).size();
    const size_t held = TracePixels(Plot(recording, std::string(kView) + " --hold 0.1")).size();
    EXPECT_GT(held, plain + 50);
}

/// The published ring sizes a target is scored by (diameters in mm): the 10 ring, the growth from one ring
/// to the next, and the hole a shot makes.
struct TRingSizes {
    double Ring10, Step, Calibre;
};
constexpr TRingSizes kAirRifle{0.5, 5, 4.5};     // 10 m air rifle: decimal scoring
constexpr TRingSizes kAirPistol{11.5, 16, 4.5};  // 10 m air pistol: whole rings

/// The best ring whose line a hole centred r mm from the middle touches; 0: a miss.
int RingAt(const TRingSizes& t, double r) {
    for (int ring = 10; ring >= 1; --ring)
        if (r - t.Calibre / 2 <= (t.Ring10 + (10 - ring) * t.Step) / 2) return ring;
    return 0;
}

/// In tenths: 10.0 where the hole touches the 10 ring's line, a tenth less for each tenth of a ring's
/// width (half the step) further out, truncated; 10.9 at most.
double DecimalAt(const TRingSizes& t, double r) {
    if (RingAt(t, r) == 0) return 0;
    const double tenths = (r - t.Calibre / 2 - t.Ring10 / 2) / (t.Step / 2) * 10;
    return std::min(109, 100 - static_cast<int>(std::ceil(tenths))) / 10.0;
}

/// Shots at known places (mm), none near a line of a ring or of a tenth: the aim rests on each place for
/// five packets, the last of which reports the shock.
const std::vector<std::pair<double, double>> kShots = {
    {0.3, 0.3}, {1.2, -0.5}, {3.0, -4.1}, {-7, 7}, {20, 12}, {-0.2, 9.6}, {60, 10}};

std::vector<TAim> ShotAims() {
    std::vector<TAim> aims;
    for (const auto& [x, y] : kShots)
        for (int i = 0; i < 5; ++i) aims.push_back({x, y, true, i == 4});
    return aims;
}

TEST_F(QvtoolPlot, ShotsAreScoredFromTheRingSizes) {
    const std::string recording = Write("shots.qvr", Recording(ShotAims())).string();
    const struct {
        std::string options;
        const TRingSizes* sizes;  ///< null: no ring values
        bool decimal;
        std::vector<size_t> shots;  ///< indices into kShots
    } cases[] = {
        {"--event 1", &kAirRifle, true, {0, 1, 2, 3, 4, 5, 6}},
        {"--event 3", &kAirPistol, false, {0, 1, 2, 3, 4, 5, 6}},
        {"--black 30 --distance 10", nullptr, false, {0, 1, 2, 3, 4, 5, 6}},
        {"--event 1 --shot 3 --before 0.02", &kAirRifle, true, {2}},
    };
    for (const auto& c : cases) {
        const fs::path file = fDir / "shots.json";
        fs::remove(file);
        const TRun run = Run("plot " + recording + " --shots-json " + file.string() + " " + c.options);
        ASSERT_EQ(run.status, 0) << c.options << ": " << run.err;
        EXPECT_EQ(run.err, "");
        const nlohmann::json j = nlohmann::json::parse(ReadText(file));
        EXPECT_EQ(j["schema"], 1);
        EXPECT_EQ(j["target"]["scored"], c.sizes != nullptr) << c.options;
        EXPECT_EQ(j["target"]["decimal"], c.decimal) << c.options;
        ASSERT_EQ(j["shots"].size(), c.shots.size()) << c.options;
        double sumX = 0, sumY = 0;
        int total = 0;
        for (size_t i = 0; i < c.shots.size(); ++i) {
            const nlohmann::json& shot = j["shots"][i];
            const auto [x, y] = kShots[c.shots[i]];
            sumX += x;
            sumY += y;
            EXPECT_EQ(shot["number"], c.shots[i] + 1);
            EXPECT_NEAR(shot["xMM"].get<double>(), x, 0.01) << c.options;
            EXPECT_NEAR(shot["yMM"].get<double>(), y, 0.01) << c.options;
            const double r = std::hypot(x, y);
            if (c.sizes == nullptr) {
                EXPECT_TRUE(shot["ring"].is_null()) << c.options;
                continue;
            }
            EXPECT_EQ(shot["ring"], RingAt(*c.sizes, r)) << c.options << " at " << x << "," << y;
            total += RingAt(*c.sizes, r);
            if (c.decimal)
                EXPECT_NEAR(shot["decimal"].get<double>(), DecimalAt(*c.sizes, r), 1e-9) << x << "," << y;
            else
                EXPECT_TRUE(shot["decimal"].is_null());
        }
        // The group: its centre, the widest pair, the mean distance from the centre.
        const double cx = sumX / c.shots.size(), cy = sumY / c.shots.size();
        double spread = 0, radius = 0;
        for (const size_t a : c.shots) {
            radius += std::hypot(kShots[a].first - cx, kShots[a].second - cy) / c.shots.size();
            for (const size_t b : c.shots)
                spread = std::max(spread, std::hypot(kShots[a].first - kShots[b].first,
                                                     kShots[a].second - kShots[b].second));
        }
        const nlohmann::json& group = j["group"];
        EXPECT_EQ(group["shots"], c.shots.size());
        EXPECT_NEAR(group["centerXMM"].get<double>(), cx, 0.01) << c.options;
        EXPECT_NEAR(group["centerYMM"].get<double>(), cy, 0.01);
        EXPECT_NEAR(group["extremeSpreadMM"].get<double>(), spread, 0.01);
        EXPECT_NEAR(group["meanRadiusMM"].get<double>(), radius, 0.01);
        if (c.sizes != nullptr)
            EXPECT_EQ(group["total"], total);
        else
            EXPECT_TRUE(group["total"].is_null());
    }
    // The rings the table is checked against cover every value from a centre shot to a miss.
    std::set<int> rings;
    for (const auto& [x, y] : kShots) rings.insert(RingAt(kAirRifle, std::hypot(x, y)));
    EXPECT_TRUE(rings.count(10) && rings.count(0) && rings.size() >= 5);
}

TEST_F(QvtoolPlot, ASessionReportOfTheDemoStreamRenders) {
    const std::string demo = (fs::path(QV_SOURCE_DIR) / "samples" / "demo-stream.bin").string();
    const std::string pdf = (fDir / "session.pdf").string();
    const std::string svg = (fDir / "session.svg").string();
    for (const std::string& report : {pdf, svg}) {
        const TRun run = Run("plot " + demo + " --event 1 --report " + report);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const std::string text = ReadText(pdf);
    EXPECT_EQ(text.rfind("%PDF-", 0), 0u);
    EXPECT_NE(text.find("%%EOF"), std::string::npos);
    EXPECT_NE(text.find("/Type /Page"), std::string::npos);
    size_t elements = 0;
    const std::string page = ReadText(svg);
    EXPECT_TRUE(WellFormed(page, elements));
    EXPECT_GT(elements, 50u);
    EXPECT_NE(page.find("595.28pt"), std::string::npos) << "an A4 page";
    // The plot of the report is the plot -o draws: its trace is there too.
    std::set<std::string> strokes;
    for (size_t at = page.find("stroke:rgb("); at != std::string::npos; at = page.find("stroke:rgb(", at + 1))
        strokes.insert(page.substr(at, page.find(')', at) - at));
    EXPECT_GT(strokes.size(), 5u);
}

}  // namespace

#endif  // QV_TOOLS_WITH_CAIRO
