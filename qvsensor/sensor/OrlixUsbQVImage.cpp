// SPDX-License-Identifier: Apache-2.0
// Picture packets of the QV sensor become 8-bit grey bitmaps handed to OnImage.
#include <algorithm>
#include <cstring>
#include <new>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/sensor/OrlixUsbQV.h"

namespace qv {

const TPalette& GreyPalette() {
    static const TPalette palette = [] {
        TPalette p{};
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<uint8_t>(i);
            p[i] = {v, v, v, 0};
        }
        return p;
    }();
    return palette;
}

bool PaintGreyBitmap(TBitmap& Bitmap, const uint8_t* Data, size_t DataSize, uint16_t Width, uint16_t Height) {
    const size_t width = Width;
    const size_t pixels = width * Height;
    try {
        if (pixels > TOrlixUsbQVSensor::kMaxPictureBytes) throw std::bad_alloc();
        Bitmap.PixelFormat(TPixelFormat::pf8bit);
        Bitmap.Reshape(Width, Height);  // every byte of every row is written below
        Bitmap.Palette(GreyPalette());
        const auto pitch = static_cast<size_t>(Bitmap.RowPitch());
        if (pitch == width && DataSize >= pixels) {
            if (pixels > 0) std::memcpy(Bitmap.Bits(), Data, pixels);  // rows without padding: one block
            return true;
        }
        for (size_t row = 0; row < Height; ++row) {
            uint8_t* line = Bitmap.ScanLine(static_cast<int32_t>(row));
            const size_t start = row * width;
            const size_t present = start < DataSize ? std::min(width, DataSize - start) : 0;
            if (present > 0) std::memcpy(line, Data + start, present);
            std::memset(line + present, 0, pitch - present);  // missing bytes are black, padding 0
        }
        return true;
    } catch (...) {
        Bitmap.SetSize(0, 0);
        return false;
    }
}

std::unique_ptr<TBitmap> BuildGreyBitmap(const uint8_t* Data, size_t DataSize, uint16_t Width, uint16_t Height) {
    std::unique_ptr<TBitmap> bitmap(new (std::nothrow) TBitmap);
    if (!bitmap || !PaintGreyBitmap(*bitmap, Data, DataSize, Width, Height)) return nullptr;
    return bitmap;
}

// The bitmap is lent for the handler's call only; a handler that keeps the picture copies it. The sensor
// reuses its storage for the next picture.
void TOrlixUsbQVSensor::ProceedImagePacket(PQVDataPacket APacket, const uint8_t* Data, size_t DataSize) {
    if (!fOnImage) return;
    // Collected in the picture itself (ExpectExtraData): it is finished already.
    const bool inPlace = fAssemblyInPicture && Data == fPicture.Bits();
    if (!inPlace && !PaintGreyBitmap(fPicture, Data, DataSize, APacket->wImageWidth, APacket->wImageHeight)) return;
    try {
        fOnImage.Call(this, APacket, &fPicture);  // the handler may replace itself (THandlerSlot)
    } catch (...) {
        // A failing handler costs its own picture only.
        LogHandlerException(DevicePath(), "OnImage");
    }
}

}  // namespace qv
