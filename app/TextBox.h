// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Lines of text drawn into an opaque box (with cairo), for drawing over the window's pixels: the
/// preview's overlay of figures and its waiting message.
///
/// Thread contract: thread-bound to the main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "qvsensor/forms/Graphics.h"

namespace qv {

struct TTextBoxStyle {
    double FontSize = 12;       ///< pixels
    int32_t Padding = 5;        ///< pixels around the text
    TColor Background = 0x00302820;
    TColor Text = 0x00F0F0F0;
    int32_t MaxWidth = 0;       ///< the box is cut to this width (0: no limit)
    int32_t MinWidth = 0;       ///< the box is at least this wide (so that it need not shrink and grow)
};

/// The lines in a monospaced font (DejaVu Sans Mono, or what the system offers for it), left aligned,
/// on the style's background. An empty image when cairo cannot draw (out of memory).
TRgbImage RenderTextBox(const std::vector<std::string>& ALines, const TTextBoxStyle& AStyle = {});

}  // namespace qv
