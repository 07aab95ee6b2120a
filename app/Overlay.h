// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The preview's overlay: a small box over the live picture with what a user looks for first (the
/// sensor's serial, pictures per second, pictures lost, shutter width, gain, the row binning of the
/// picture on show and how the picture fills the window).
///
/// Cost: counting a picture is a few additions; the text is drawn (with cairo) only when Refresh is
/// called, which the window does a few times a second, and the box is then copied over each picture.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qvsensor/forms/Graphics.h"
#include "PictureGaps.h"

namespace qv {

/// What the overlay shows.
struct TOverlayFigures {
    bool HasSensor = false;
    std::string Serial;
    double PicturesPerSecond = 0;
    uint64_t PicturesLost = 0;
    uint16_t ShutterWidth = 0;
    uint16_t AnalogGain = 0;
    /// The row binning of the picture on show (the sensor's, before the first picture); 0: unknown.
    uint8_t RowBin = 0;
    /// How the picture fills the window ("true shape", "stretched"); empty: not said.
    std::string Shape;
};

/// The overlay's lines for these figures.
std::vector<std::string> OverlayLines(const TOverlayFigures& AFigures);

/// Counts a sensor's pictures and draws the overlay box.
///
/// Thread contract: thread-bound to the main thread.
class TPreviewOverlay {
public:
    using TClock = std::chrono::steady_clock;

    /// Where the box goes on the window (from the top left corner).
    static constexpr int32_t kMargin = 6;
    /// Pictures per second are taken over at least this span.
    static constexpr std::chrono::milliseconds kRateSpan{500};

    /// A new sensor: counts start afresh.
    void Reset(TClock::time_point ANow);
    /// A picture arrived with packet number AIndex (the sensor numbers its packets, 16 bits, wrapping).
    void Picture(uint16_t AIndex);

    /// Takes the rate of the pictures counted since the last span (once kRateSpan has passed) and draws
    /// the box anew from AFigures (whose rate and losses it fills in).
    void Refresh(TOverlayFigures AFigures, TClock::time_point ANow);

    /// The box as last drawn (empty before the first Refresh).
    const TRgbImage& Image() const { return fImage; }
    double PicturesPerSecond() const { return fRate; }
    uint64_t PicturesLost() const { return fGaps.Lost(); }

private:
    TPictureGaps fGaps;
    uint64_t fPictures = 0;
    uint64_t fPicturesAtSpan = 0;
    TClock::time_point fSpanStart{};
    double fRate = 0;
    TRgbImage fImage;
};

}  // namespace qv
