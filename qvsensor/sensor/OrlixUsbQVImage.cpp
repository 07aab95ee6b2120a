// Picture packets of the QV sensor become 8-bit grey bitmaps handed to OnImage.
#include <algorithm>
#include <cstring>
#include <new>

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

std::unique_ptr<TBitmap> BuildGreyBitmap(const uint8_t* Data, size_t DataSize, uint16_t Width, uint16_t Height) {
    const size_t width = Width;
    if (width * Height > TOrlixUsbQVSensor::kMaxPictureBytes) return nullptr;
    try {
        auto bitmap = std::make_unique<TBitmap>();
        bitmap->PixelFormat(TPixelFormat::pf8bit);
        bitmap->SetSize(Width, Height);  // every pixel starts black
        bitmap->Palette(GreyPalette());
        for (size_t row = 0; row < Height; ++row) {
            const size_t start = row * width;
            if (start >= DataSize) break;
            std::memcpy(bitmap->ScanLine(static_cast<int32_t>(row)), Data + start, std::min(width, DataSize - start));
        }
        return bitmap;
    } catch (...) {
        return nullptr;
    }
}

// The bitmap lives only for the handler's call; a handler that keeps the picture copies it.
void TOrlixUsbQVSensor::ProceedImagePacket(PQVDataPacket APacket, const uint8_t* Data, size_t DataSize) {
    if (!fOnImage) return;
    const std::unique_ptr<TBitmap> bitmap = BuildGreyBitmap(Data, DataSize, APacket->wImageWidth, APacket->wImageHeight);
    if (!bitmap) return;
    try {
        const TQVImageEvent handler = fOnImage;  // the handler may replace itself
        handler(this, APacket, bitmap.get());
    } catch (...) {
        // A failing handler costs its own picture only.
    }
}

}  // namespace qv
