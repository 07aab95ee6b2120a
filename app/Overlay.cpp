// SPDX-License-Identifier: Apache-2.0
#include "Overlay.h"

#include <cstdio>

#include "TextBox.h"

namespace qv {

namespace {

/// Wide enough for the longest line of usual figures, so that the box keeps its size as they change.
constexpr int32_t kMinBoxWidth = 150;

// Pads the label on the right to 11 columns and appends the value, so values line up; for example
// Row("gain", "16") gives "gain" followed by 7 spaces and "16". A line longer than 63 characters
// is cut off.
std::string Row(const char* ALabel, const std::string& AValue) {
    char line[64];
    std::snprintf(line, sizeof line, "%-11s%s", ALabel, AValue.c_str());
    return line;
}

}  // namespace

std::vector<std::string> OverlayLines(const TOverlayFigures& AFigures) {
    // Without a sensor the box shows this single line, and every other figure is ignored.
    if (!AFigures.HasSensor) return {"no sensor"};
    char rate[32];
    // One decimal place, so 24.96 pictures per second shows as "25.0".
    std::snprintf(rate, sizeof rate, "%.1f", AFigures.PicturesPerSecond);
    // The serial line comes first. A row binning of 0 shows as "?", and a non-empty shape is
    // appended after a comma; for example RowBin 4 with "true shape" gives "4, true shape".
    return {
        AFigures.Serial.empty() ? std::string("serial unknown") : AFigures.Serial,
        Row("pictures/s", rate),
        Row("lost", std::to_string(AFigures.PicturesLost)),
        Row("shutter", std::to_string(AFigures.ShutterWidth)),
        Row("gain", std::to_string(AFigures.AnalogGain)),
        Row("row bin", (AFigures.RowBin > 0 ? std::to_string(AFigures.RowBin) : std::string("?")) +
                           (AFigures.Shape.empty() ? std::string() : ", " + AFigures.Shape)),
    };
}

void TPreviewOverlay::Reset(TClock::time_point ANow) {
    fGaps.Reset();
    fPictures = 0;
    fPicturesAtSpan = 0;
    fSpanStart = ANow;
    fRate = 0;
}

void TPreviewOverlay::Picture(uint16_t AIndex) {
    ++fPictures;
    fGaps.Count(AIndex);
}

void TPreviewOverlay::Refresh(TOverlayFigures AFigures, TClock::time_point ANow) {
    const auto span = ANow - fSpanStart;
    // The rate is worked out again only once at least kRateSpan has passed; between spans the last
    // rate is shown. For example, 12 pictures over 0.5 s gives 24.0.
    if (span >= kRateSpan) {
        fRate = static_cast<double>(fPictures - fPicturesAtSpan) / std::chrono::duration<double>(span).count();
        fPicturesAtSpan = fPictures;
        fSpanStart = ANow;
    }
    // AFigures is taken by value, so filling in the rate and losses leaves the caller's figures as
    // they were.
    AFigures.PicturesPerSecond = fRate;
    AFigures.PicturesLost = fGaps.Lost();
    TTextBoxStyle style;
    style.MinWidth = kMinBoxWidth;
    fImage = RenderTextBox(OverlayLines(AFigures), style);
}

}  // namespace qv
