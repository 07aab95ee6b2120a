// SPDX-License-Identifier: Apache-2.0
#include "PreviewWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Snapshot.h"
#include "TextBox.h"
#include "qvsensor/core/Timer.h"

namespace qv {

const TPalette& GreyLevels() {
    static const TPalette palette = [] {
        TPalette levels{};
        for (size_t i = 0; i < levels.size(); ++i) {
            const auto level = static_cast<uint8_t>(i);
            levels[i] = TPaletteEntry{level, level, level, 0};
        }
        return levels;
    }();
    return palette;
}

bool SameSensorPath(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace exposure {
namespace {

/// Nearest integer, halves to the even neighbour (the default rounding mode).
double RoundHalfEven(double x) { return std::nearbyint(x); }

}  // namespace

int32_t PictureBrightness(const TBitmap& Bitmap) {
    const int32_t columns = std::min(Bitmap.Width(), kMeasureSize);
    const int32_t rows = std::min(Bitmap.Height(), kMeasureSize);
    const TPalette& palette = Bitmap.Palette();
    int32_t sum = 0;
    if (columns > 0) {
        for (int32_t y = 0; y < rows; ++y) {
            const uint8_t* line = Bitmap.ScanLine(y);
            for (int32_t x = 0; x < columns; ++x) sum += palette[line[x]].peRed;
        }
    }
    const int32_t inside = rows * std::max(columns, 0);
    sum += (kMeasurePixels - inside) * kOutsideGrey;
    return sum / kMeasurePixels;
}

int32_t NextShutterWidth(int32_t YSum, int32_t Width) {
    const auto average = static_cast<int32_t>(RoundHalfEven(static_cast<double>(YSum) / kPicturesPerCycle));
    double n = Width;
    if (average < kDarkBelow) {
        const float k = average <= 0 ? kBlackFactor : static_cast<float>(static_cast<double>(kTargetLevel) / average);
        n = RoundHalfEven(Width * static_cast<double>(k));
        if (n == Width) n = Width + 1.0;
    } else if (average > kBrightAbove) {
        const auto k = static_cast<float>(static_cast<double>(average) / kTargetLevel);
        n = RoundHalfEven(Width / static_cast<double>(k));
        if (n == Width) n = Width - 1.0;
    }
    if (n < kMinShutterWidth) return kMinShutterWidth;
    if (n > kMaxShutterWidth) return kMaxShutterWidth;
    return static_cast<int32_t>(n);
}

}  // namespace exposure

TRect PictureRect(const TRect& AClient, int32_t AWidth, int32_t AHeight, uint8_t ARowBin, TPictureShape AShape) {
    if (AShape == TPictureShape::Stretched || AWidth <= 0 || AHeight <= 0 || AClient.IsEmpty()) return AClient;
    // The picture's extent on the chip, in chip pixels: W wide, H * R tall.
    const int64_t w = AWidth;
    const int64_t h = int64_t{AHeight} * std::max<int64_t>(ARowBin, 1);
    const int64_t cw = AClient.Width(), ch = AClient.Height();
    int64_t width = cw, height = ch;
    if (w * ch >= h * cw)
        height = std::max<int64_t>((2 * h * cw + w) / (2 * w), 1);  // as wide as the client; rounded
    else
        width = std::max<int64_t>((2 * w * ch + h) / (2 * h), 1);  // as tall as the client; rounded
    const auto left = static_cast<int32_t>(AClient.Left + (cw - width) / 2);
    const auto top = static_cast<int32_t>(AClient.Top + (ch - height) / 2);
    return Rect(left, top, left + static_cast<int32_t>(width), top + static_cast<int32_t>(height));
}

const char* PictureShapeName(TPictureShape AShape) {
    return AShape == TPictureShape::Stretched ? "stretch" : "true";
}

namespace {

/// Row binning after a press of the space key: 1, 2, 4 in a ring; anything else starts again at 4.
uint8_t NextRowBin(uint8_t RowBin) {
    switch (RowBin) {
        case 1: return 2;
        case 2: return 4;
        case 4: return 1;
        default: return 4;
    }
}

// The fixed configuration sent at every arrival.
constexpr uint8_t kDataMode = 1;
constexpr bool kAdjustShutter = false;
constexpr uint8_t kMT9VrefADC = 0;
constexpr uint16_t kAnalogGain = 16;
constexpr uint8_t kRowBin = 4;
/// The "mode" setting's value of adjust mode (pictures).
constexpr uint32_t kAdjustModeValue = 1;

}  // namespace

TForm1::TForm1(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindowSystem, TPreviewOptions AOptions)
    : TForm(key, AOwner, AWindowSystem), fOptions(std::move(AOptions)), fShape(fOptions.Shape) {
    Position(0, 0);
    ClientWidth(kClientSize);
    ClientHeight(kClientSize);
    BorderStyle(TBorderStyle::bsDialog);
    Color(clBtnFace);
    Caption("QV Preview");
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnKeyPress = [this](TObject* Sender, char32_t& Key) { FormKeyPress(Sender, Key); };
}

void TForm1::FormCreate(TObject*) {
    Caption(kCaptionWaiting);
    // No event thread of its own: the context's work runs in this thread's message loop, between keys
    // and paints, so every handler of the window runs on this one thread.
    qv::context_options options;
    options.own_thread = false;
    if (auto made = qv::context::create(options)) {
        fContext.emplace(std::move(*made));
        // Watch first, then look: a sensor plugged in between is not missed.
        auto watched = fContext->on_hotplug([this](const qv::hotplug_event& e) {
            if (e.arrived)
                DeviceArrived(e.path);
            else
                DeviceRemoved(e.path);
        });
        if (watched)
            fHotplug = std::move(*watched);
        else
            std::fprintf(stderr, "qvpreview: plugging will not be followed: %s\n", watched.error().message().c_str());
        if (!fOptions.Sensor.empty()) {
            TakeSensor(fOptions.Sensor);
        } else if (auto present = fContext->present_sensors()) {
            for (const qv::sensor_info& info : *present)
                if (TakeSensor(info.path)) break;  // the first one that opens wins
        }
    } else {
        std::fprintf(stderr, "qvpreview: %s\n", made.error().message().c_str());
    }
    if (!fQV) {
        std::fprintf(stderr, "qvpreview: %s\n", WaitingText().c_str());
        PaintWaiting();
    }
    if (fOptions.Overlay) ToggleOverlay();
}

std::string TForm1::WaitingText() const {
    const std::string what =
        fOptions.Sensor.empty() ? "no sensor present" : "sensor " + fOptions.Sensor + " not present";
    const std::string directory = fContext ? fContext->device_directory() : std::string("(none)");
    return what + ": looked in the device directory " + directory + " and on USB; waiting for " +
           (fOptions.Sensor.empty() ? "one" : "it") +
           " to be plugged in (run `qvtool doctor` to see why a sensor is not taken)";
}

void TForm1::PaintWaiting() {
    const std::string what =
        fOptions.Sensor.empty() ? "Waiting for a QV sensor" : "Waiting for sensor " + fOptions.Sensor;
    TTextBoxStyle style;
    style.Background = Color();
    style.Text = clBlack;
    style.MaxWidth = ClientWidth() - 20;
    const std::string directory = fContext ? fContext->device_directory() : std::string("(none)");
    const TRgbImage text = RenderTextBox({what, "", "Looking in the device directory", directory, "and on USB.", "",
                                          "Plugged in but not shown?", "Run: qvtool doctor"},
                                         style);
    fLastPicture.SetSize(0, 0);  // nothing on show to save
    fLastRowBin = 0;
    fPictureArea = {};
    TCanvasUpdate update(Canvas());
    Canvas().FillRect(ClientRect(), Color());
    Canvas().Draw((ClientWidth() - text.Width) / 2, (ClientHeight() - text.Height) / 2, text);
    if (fOverlayShown) DrawOverlay();
}

void TForm1::DeviceArrived(const std::string& APath) {
    if (fQV || !fContext) return;  // one sensor at a time: the first one wins
    // A sensor asked for by path or name opens only when it is that one; one asked for by serial is
    // found by the library, which asks each present sensor who it is (and configures none of them).
    TakeSensor(fOptions.Sensor.empty() ? APath : fOptions.Sensor);
}

bool TForm1::TakeSensor(const std::string& ANameOrPath) {
    auto opened = fContext->open(ANameOrPath);
    if (!opened) return false;  // absent, busy, or not answering: the window keeps waiting
    fQV = std::make_unique<qv::sensor>(std::move(*opened));
    qv::sensor& sensor = *fQV;
    const auto identity = sensor.identity();
    fSerialText = identity ? identity->serial : std::string();
    fFirmware = identity ? identity->firmware : 0;
    fOverlay.Reset(TPreviewOverlay::TClock::now());
    fCounter = exposure::kPicturesPerCycle;
    fYValue = 0;
    fDesiredShutter = exposure::kInitialShutterWidth;
    Caption(kCaptionPrefix + fSerialText);

    // Only the callback takes the frames: no queue, no copy of the pictures for next().
    sensor.set_queue_capacity(0);
    sensor.on_frame([this](const qv::frame& f) {
        if (f.picture) SensorImage(f);
    });
    // The fixed configuration; a setting the firmware cannot take is left as it is.
    sensor.reset_settings();
    sensor.set("data-mode", kDataMode);
    sensor.set("adjust-shutter", kAdjustShutter ? 1u : 0u);
    sensor.set("vref-adc", kMT9VrefADC);
    sensor.set("analog-gain", kAnalogGain);
    sensor.set("shutter-width", static_cast<uint32_t>(exposure::kInitialShutterWidth));
    sensor.set("row-bin", kRowBin);
    sensor.set("mode", kAdjustModeValue);
    StartStream();
    return true;
}

uint32_t TForm1::Cached(const char* AName) const {
    if (!fQV) return 0;
    const auto value = fQV->cached(AName);
    return value && !value->elements.empty() ? value->elements.front() : 0;
}

void TForm1::StartStream() {
    if (fFirmware >= kStartAtOnceFirmware)
        fQV->start();
    else
        ArmStartTimer();
}

void TForm1::ArmStartTimer() {
    if (!fTimer) fTimer = TComponent::Create<TTimer>(this);
    fTimer->Enabled(false);
    fTimer->OnTimer = [this](TObject* Sender) { StartTimerTimer(Sender); };
    fTimer->Interval(kDelayedStartMs);
    fTimer->Enabled(true);
}

// The timer is taken out of the window and stopped before the start, so that it can never tick again,
// and freed from inside its own tick, which the timer allows (it touches nothing of itself afterwards).
void TForm1::StartTimerTimer(TObject*) {
    TTimer* timer = fTimer;
    fTimer = nullptr;
    if (timer) timer->Enabled(false);
    if (fQV) fQV->start();
    TComponent::Free(timer);
}

void TForm1::ReleaseStartTimer() {
    TTimer* timer = fTimer;
    fTimer = nullptr;
    TComponent::Free(timer);
}

void TForm1::DeviceRemoved(const std::string& APath) {
    if (!fQV || !SameSensorPath(APath, fQV->path())) return;
    ReleaseStartTimer();
    ReleaseSensor();
    Caption(kCaptionWaiting);
    std::fprintf(stderr, "qvpreview: %s was unplugged; %s\n", APath.c_str(), WaitingText().c_str());
    if (fOverlayShown) RefreshOverlay();
    PaintWaiting();
}

void TForm1::ReleaseSensor() {
    std::unique_ptr<qv::sensor> sensor = std::move(fQV);
    if (!sensor) return;
    sensor->on_frame(nullptr);
    sensor->close();
}

void TForm1::FormKeyPress(TObject*, char32_t& Key) {
    if (Key == kKeyEscape || Key == kKeyCtrlQ) {
        Close();  // as closing the window does
        return;
    }
    if (Key == kOverlayKey || Key == U'O') {
        ToggleOverlay();
        return;
    }
    if (Key == kSaveKey || Key == U'S') {
        SavePicture(".");
        return;
    }
    if (Key == kShapeKey || Key == U'A') {
        ToggleShape();
        return;
    }
    if (Key != kRowBinKey || !fQV) return;
    fQV->set("row-bin", NextRowBin(static_cast<uint8_t>(Cached("row-bin"))));
    if (fOverlayShown) {
        RefreshOverlay();
        DrawOverlay();
    }
}

void TForm1::SensorImage(const qv::frame& AFrame) {
    if (!AFrame.picture) return;
    const qv::picture_view& picture = *AFrame.picture;
    const bool shown = picture.width > 0 && picture.height > 0;
    if (shown) {
        {
            TCanvasUpdate update(Canvas());  // the picture and the overlay over it show as one change
            const uint8_t rowBin = PictureRowBin(picture.row_binning);
            KeepPicture(picture, rowBin);
            PaintPicture(fLastPicture, rowBin);
            if (fQV) fOverlay.Picture(AFrame.packet_number);
            if (fOverlayShown) DrawOverlay();
        }
        if (OnPicturePainted) OnPicturePainted(AFrame);
    }
    if (!fQV) return;  // the sensor is being released: paint only
    static const TBitmap kNoPicture;
    MeasureAndSteer(shown ? fLastPicture : kNoPicture);
}

uint8_t TForm1::PictureRowBin(uint8_t APacketRowBin) const {
    if (APacketRowBin >= 1 && APacketRowBin <= kMaxRowBin) return APacketRowBin;
    const uint32_t cached = Cached("row-bin");
    if (cached >= 1 && cached <= kMaxRowBin) return static_cast<uint8_t>(cached);
    return 1;
}

// The geometry is a few multiplications; the stretch itself reuses its map while the geometry stays, and
// the margins are filled only when the place changes, so a steady stream costs what the stretch costs.
void TForm1::PaintPicture(const TBitmap& Bitmap, uint8_t ARowBin) {
    const TRect client = ClientRect();
    const TRect area = PictureRect(client, Bitmap.Width(), Bitmap.Height(), ARowBin, fShape);
    if (area != fPictureArea && area != client) {
        // The margins around the picture: above and below, then left and right of it.
        Canvas().FillRect(Rect(client.Left, client.Top, client.Right, area.Top), Color());
        Canvas().FillRect(Rect(client.Left, area.Bottom, client.Right, client.Bottom), Color());
        Canvas().FillRect(Rect(client.Left, area.Top, area.Left, area.Bottom), Color());
        Canvas().FillRect(Rect(area.Right, area.Top, client.Right, area.Bottom), Color());
    }
    Canvas().StretchDraw(area, Bitmap);
    fPictureArea = area;
}

void TForm1::RepaintPicture() {
    fPictureArea = {};
    if (fLastPicture.Width() > 0 && fLastPicture.Height() > 0)
        PaintPicture(fLastPicture, fLastRowBin);
    else if (!fQV)
        PaintWaiting();
    else
        Canvas().FillRect(ClientRect(), Color());
}

void TForm1::ToggleShape() {
    fShape = fShape == TPictureShape::TrueShape ? TPictureShape::Stretched : TPictureShape::TrueShape;
    if (fLastPicture.Width() <= 0 || fLastPicture.Height() <= 0) {
        if (fOverlayShown) RefreshOverlay();
        return;  // the waiting message stays; the next picture takes the new shape
    }
    TCanvasUpdate update(Canvas());
    RepaintPicture();
    if (fOverlayShown) {
        RefreshOverlay();
        DrawOverlay();
    }
}

// One copy of a small picture per picture: what is painted and measured, what the save key writes, and
// what shows again when the overlay is hidden or the shape changes (the frame's bytes are only lent).
void TForm1::KeepPicture(const qv::picture_view& APicture, uint8_t ARowBin) {
    fLastRowBin = ARowBin;
    fLastPicture.Reshape(APicture.width, APicture.height);
    fLastPicture.Palette(GreyLevels());
    for (int32_t y = 0; y < APicture.height; ++y)
        std::memcpy(fLastPicture.ScanLine(y), APicture.bytes.data() + static_cast<size_t>(y) * APicture.stride,
                    APicture.width);
}

void TForm1::ToggleOverlay() {
    fOverlayShown = !fOverlayShown;
    if (fOverlayShown) {
        if (!fOverlayTimer) {
            fOverlayTimer = TComponent::Create<TTimer>(this);
            fOverlayTimer->Enabled(false);
            fOverlayTimer->Interval(kOverlayRefreshMs);
            fOverlayTimer->OnTimer = [this](TObject*) {
                RefreshOverlay();
                DrawOverlay();
            };
        }
        fOverlayTimer->Enabled(true);
        RefreshOverlay();
        DrawOverlay();
        return;
    }
    if (fOverlayTimer) fOverlayTimer->Enabled(false);
    // What was under the box shows again.
    TCanvasUpdate update(Canvas());
    RepaintPicture();
}

void TForm1::RefreshOverlay() {
    TOverlayFigures figures;
    if (fQV) {
        figures.HasSensor = true;
        figures.Serial = fSerialText;
        figures.ShutterWidth = static_cast<int32_t>(Cached("shutter-width"));
        figures.AnalogGain = static_cast<int32_t>(Cached("analog-gain"));
        figures.RowBin = fLastRowBin > 0 ? fLastRowBin : static_cast<int32_t>(Cached("row-bin"));
    }
    figures.Shape = fShape == TPictureShape::TrueShape ? "true shape" : "stretched";
    fOverlay.Refresh(figures, TPreviewOverlay::TClock::now());
}

void TForm1::DrawOverlay() {
    Canvas().Draw(TPreviewOverlay::kMargin, TPreviewOverlay::kMargin, fOverlay.Image());
}

std::string TForm1::SavePicture(const std::string& ADirectory) {
    if (fLastPicture.Width() <= 0 || fLastPicture.Height() <= 0) {
        std::fprintf(stderr, "qvpreview: no picture to save: %s\n",
                     fQV ? "the sensor has sent none yet" : "no sensor is streaming");
        return {};
    }
    std::string directory = ADirectory;
    std::error_code error;
    if (const auto absolute = std::filesystem::absolute(directory, error); !error)
        directory = absolute.lexically_normal().string();
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    std::string path, why;
    if (!SaveSnapshot(fLastPicture, directory, fSerialText, std::time(nullptr), path, why)) {
        std::fprintf(stderr, "qvpreview: the picture was not saved: %s\n", why.c_str());
        return {};
    }
    std::fprintf(stdout, "qvpreview: saved the picture (%d x %d) to %s\n", fLastPicture.Width(),
                 fLastPicture.Height(), path.c_str());
    std::fflush(stdout);
    return path;
}

void TForm1::MeasureAndSteer(const TBitmap& Bitmap) {
    fYValue += exposure::PictureBrightness(Bitmap);
    --fCounter;
    if (fCounter <= 0) {
        fDesiredShutter = exposure::NextShutterWidth(fYValue, static_cast<int32_t>(Cached("shutter-width")));
        fCounter = exposure::kPicturesPerCycle;
        fYValue = 0;
    }
    if (static_cast<uint32_t>(fDesiredShutter) != Cached("shutter-width"))
        fQV->set("shutter-width", static_cast<uint32_t>(fDesiredShutter));
}

// Closing: the sensor goes first, exactly as an unplug takes it, so that a picture it delivers while it
// closes finds no window reference and no timer or notifier can act on a sensor in destruction.
void TForm1::BeforeDestruction() {
    TTimer* overlayTimer = fOverlayTimer;
    fOverlayTimer = nullptr;
    TComponent::Free(overlayTimer);
    ReleaseStartTimer();
    fHotplug.reset();
    ReleaseSensor();
    fContext.reset();
    TForm::BeforeDestruction();
}

}  // namespace qv
