// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TForm1: the preview's only window and its whole application logic. It waits for a QV sensor, opens
/// the first one reported, configures and starts it, paints every picture over its 400 x 400 client area
/// and steers the shutter width towards a mid-grey picture; the space key cycles the row binning, the
/// caption shows the serial number, and an unplugged sensor is released until the next one comes.
///
/// States: waiting (caption "QV Preview", no sensor), start pending (firmware 32 and below: the one-shot
/// start timer runs), streaming. Only one sensor is held at a time; the first reported wins.
///
/// The logic knows nothing of SDL: it paints on the form's canvas and reads keys from the form, so it
/// runs the same in a headless window (tests) as in the SDL one (the program).
///
/// Lifetime: at close the sensor is released first, as an unplug would release it (start timer gone,
/// hot-plug subscription ended, frame callback cleared, the handle closed, which stops the stream), and
/// only then is the rest of the window freed; so a last picture delivered while the sensor closes never
/// reaches a window half destroyed.
///
/// Beyond that default look, keys a user needs: o shows or hides a small overlay of figures (serial,
/// pictures per second, pictures lost, shutter width, gain, row binning), s saves the picture on show as
/// a PNG file in the current directory, a switches between the picture's true proportions and the
/// stretch over the whole window, Esc and Ctrl-Q close the window as closing it does.
///
/// Proportions: each row of a picture stands for RowBin rows of the image chip, whose pixels are
/// square, so a picture stretched over the square window shows a round mark as a RowBin:1 ellipse. By
/// default the window shows the picture as the chip saw it (TPictureShape::TrueShape): as large as fits,
/// centred, the rest in the window's colour; a person aiming at a round target expects a round mark. A sensor can be chosen
/// (TPreviewOptions::Sensor) instead of the first one; while none is held the window says what it
/// waits for and where it looks.
///
/// The sensors are reached through the library's public API alone (<qvsensor/qvsensor.h>): a context
/// without an event thread of its own, bound to the window's thread, so that its hot-plug events and
/// the sensor's frames arrive through the same message loop as keys and paints.
///
/// Thread contract: thread-bound to the main thread, which runs the message loop; every handler runs
/// there.

#include <qvsensor/qvsensor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Overlay.h"

#include "qvsensor/core/Bitmap.h"
#include "qvsensor/forms/Forms.h"

namespace qv {

class TTimer;

/// The 256 grey levels, level i shown as (i, i, i): the palette of the sensor's pictures.
const TPalette& GreyLevels();

/// True when a and b name the same device path; paths are compared without regard to case.
bool SameSensorPath(const std::string& a, const std::string& b);

/// The exposure loop's arithmetic, apart from the window so that it can be checked case by case.
namespace exposure {

/// The measured corner: columns and rows 0 to 79 of every picture.
inline constexpr int32_t kMeasureSize = 80;
inline constexpr int32_t kMeasurePixels = kMeasureSize * kMeasureSize;
/// What a measured position outside the picture reads as.
inline constexpr int32_t kOutsideGrey = 255;
inline constexpr int32_t kPicturesPerCycle = 4;
inline constexpr int32_t kDarkBelow = 112;
inline constexpr int32_t kBrightAbove = 144;
inline constexpr int32_t kTargetLevel = 128;
inline constexpr float kBlackFactor = 1.5f;
inline constexpr int32_t kMinShutterWidth = 1;
inline constexpr int32_t kMaxShutterWidth = 2047;
/// The width configured at arrival, and so the one the loop starts from.
inline constexpr int32_t kInitialShutterWidth = 100;

/// Brightness of one picture: the sum of the red components of the 80 x 80 corner (positions outside the
/// picture count as 255) divided by 6400, remainder dropped.
int32_t PictureBrightness(const TBitmap& Bitmap);

/// The width the loop wants after a cycle whose brightness values add up to YSum, at the current width
/// Width: towards the target level, always moving when outside the dead band, limited to 1 ... 2047.
int32_t NextShutterWidth(int32_t YSum, int32_t Width);

}  // namespace exposure

/// How a picture fills the window.
enum class TPictureShape {
    /// As the image chip saw it: a picture of W x H at row binning R has the proportions W : H * R; it
    /// is drawn as large as the window holds, centred. A round mark is round at every binning.
    TrueShape,
    /// Over the whole client area, whatever the picture's proportions (the first design's look).
    Stretched,
};

/// Where a AWidth x AHeight picture taken at row binning ARowBin is drawn in AClient. Stretched: the
/// whole client. TrueShape: the largest rectangle of the picture's true proportions inside AClient,
/// centred, each side rounded to the nearest pixel and at least 1. A row binning of 0 counts as 1.
TRect PictureRect(const TRect& AClient, int32_t AWidth, int32_t AHeight, uint8_t ARowBin, TPictureShape AShape);

/// The shape's name, as the option and the overlay say it ("true" or "stretch").
const char* PictureShapeName(TPictureShape AShape);

/// How the window was asked to run.
struct TPreviewOptions {
    /// The sensor to take (empty: the first one reported): a device path, a name in the device
    /// directory, or a serial (text or 16 hex digits); see SensorNames.h. Others are left alone.
    std::string Sensor;
    /// Start with the overlay shown (as after the o key).
    bool Overlay = false;
    /// How pictures fill the window at start (the a key switches).
    TPictureShape Shape = TPictureShape::TrueShape;
};

class TForm1 : public TForm {
public:
    static constexpr const char* kCaptionWaiting = "QV Preview";
    static constexpr const char* kCaptionPrefix = "QV Preview - ";
    static constexpr int32_t kClientSize = 400;
    /// Firmware from which the stream is started at once; older firmware waits for the start timer.
    static constexpr uint16_t kStartAtOnceFirmware = 33;
    static constexpr uint32_t kDelayedStartMs = 300;
    static constexpr char32_t kRowBinKey = 32;  ///< the space character
    static constexpr char32_t kOverlayKey = U'o';  ///< also O
    static constexpr char32_t kSaveKey = U's';     ///< also S
    static constexpr char32_t kShapeKey = U'a';    ///< also A
    /// The largest row binning taken from a packet header as it stands; any other value is not a
    /// binning the sensor uses, and the sensor's cached one is taken instead.
    static constexpr uint8_t kMaxRowBin = 8;
    /// How often the overlay's text is drawn anew while it is shown.
    static constexpr uint32_t kOverlayRefreshMs = 250;

    TForm1(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindowSystem, TPreviewOptions AOptions = {});

    // Handlers, as bound at creation.
    void FormCreate(TObject* Sender);
    void FormKeyPress(TObject* Sender, char32_t& Key);
    /// A sensor at APath arrived (hot-plug): taken when none is held and it is the one asked for.
    void DeviceArrived(const std::string& APath);
    /// A sensor at APath went away: released when it is the one held.
    void DeviceRemoved(const std::string& APath);
    void StartTimerTimer(TObject* Sender);
    /// A frame of the held sensor (lent for the call): a picture is painted, kept and measured.
    void SensorImage(const qv::frame& AFrame);

    /// Called after every picture SensorImage painted (statistics of the program); not part of the logic.
    std::function<void(const qv::frame&)> OnPicturePainted;

    // State, for diagnostics and tests.
    /// The sensor held, or none.
    qv::sensor* Sensor() const { return fQV.get(); }
    /// True while the window follows arrivals and removals.
    bool Watching() const { return fHotplug.active(); }
    TTimer* StartTimer() const { return fTimer; }
    int32_t Counter() const { return fCounter; }
    int32_t DesiredShutter() const { return fDesiredShutter; }
    int32_t YValue() const { return fYValue; }
    bool OverlayShown() const { return fOverlayShown; }
    const TPreviewOverlay& Overlay() const { return fOverlay; }
    /// A copy of the picture on show (empty while none is).
    const TBitmap& LastPicture() const { return fLastPicture; }
    /// The row binning of the picture on show (0 while none is).
    uint8_t LastRowBin() const { return fLastRowBin; }
    /// How pictures fill the window now.
    TPictureShape Shape() const { return fShape; }
    /// Where the picture on show was drawn (empty while none is).
    const TRect& PictureArea() const { return fPictureArea; }

    /// Saves the picture on show as a PNG file in ADirectory (the s key: the current directory); says
    /// where it went on standard output, or why not on standard error. Answers the path, or empty.
    std::string SavePicture(const std::string& ADirectory);
    /// Shows or hides the overlay (the o key).
    void ToggleOverlay();
    /// Switches between true proportions and the stretch (the a key); the picture on show is drawn
    /// again at once.
    void ToggleShape();

protected:
    void BeforeDestruction() override;

private:
    void StartStream();
    void ArmStartTimer();
    void ReleaseStartTimer();
    /// Opens the sensor named ANameOrPath (path, name or serial) and configures and starts it; false,
    /// holding nothing, when it cannot be opened.
    bool TakeSensor(const std::string& ANameOrPath);
    /// Lets go of the held sensor: fQV none first, then the sensor is closed.
    void ReleaseSensor();
    /// A setting of the held sensor as the library holds it (no request); 0 without one.
    uint32_t Cached(const char* AName) const;
    void MeasureAndSteer(const TBitmap& Bitmap);
    /// The row binning a picture was taken at: its packet's, else the sensor's cached one, else 1.
    uint8_t PictureRowBin(uint8_t APacketRowBin) const;
    /// Copies a lent picture into fLastPicture.
    void KeepPicture(const qv::picture_view& APicture, uint8_t ARowBin);
    /// Paints Bitmap in its place; the rest of the client area gets the window's colour when the
    /// place differs from the last picture's (so a steady stream fills nothing but the picture).
    void PaintPicture(const TBitmap& Bitmap, uint8_t ARowBin);
    /// Draws the picture on show again from scratch (after the overlay is hidden or the shape changes).
    void RepaintPicture();
    void RefreshOverlay();
    void DrawOverlay();
    /// The window's look while it holds no sensor: what it waits for and where it looks.
    void PaintWaiting();
    std::string WaitingText() const;

    std::optional<qv::context> fContext;  ///< made at creation, bound to this thread's loop
    qv::subscription fHotplug;
    std::unique_ptr<qv::sensor> fQV;
    uint16_t fFirmware = 0;  ///< of the sensor held
    int32_t fCounter = 0;
    int32_t fDesiredShutter = 0;
    int32_t fYValue = 0;
    TTimer* fTimer = nullptr;

    TPreviewOptions fOptions;
    std::string fSerialText;  ///< of the sensor held, or of the last one
    TBitmap fLastPicture;
    uint8_t fLastRowBin = 0;
    TPictureShape fShape = TPictureShape::TrueShape;
    /// Where the last picture went; empty when the window shows anything else, so that the next
    /// picture fills around itself.
    TRect fPictureArea;
    bool fOverlayShown = false;
    TPreviewOverlay fOverlay;
    TTimer* fOverlayTimer = nullptr;  ///< runs while the overlay is shown
};

}  // namespace qv
