// SPDX-License-Identifier: Apache-2.0
#include "Png.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace qv::bridge {
namespace {

void PutBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

/// A chunk: its length, type, data and the CRC of type and data.
void PutChunk(std::string& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    PutBigEndian(out, static_cast<std::uint32_t>(size));
    const std::size_t typeAt = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), size);
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(out.data() + typeAt), static_cast<uInt>(size + 4));
    PutBigEndian(out, static_cast<std::uint32_t>(crc));
}

/// A compressor kept for the next picture: deflateReset() keeps its tables, where compress2() makes
/// and frees them (hundreds of kilobytes) for every call.
///
/// Huffman coding alone, without the search for repeated strings: the sensor's pictures are small and
/// noisy, so that search finds little to repeat and costs most of the time. Measured on the simulated
/// sensor's 80 x 80 pictures: about 30 % less CPU than level 1 with its string search, and a smaller
/// file (about 2.2 KB instead of 2.6 KB).
class TDeflater {
public:
    TDeflater() {
        fReady = ::deflateInit2(&fStream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_HUFFMAN_ONLY) == Z_OK;
    }
    ~TDeflater() {
        if (fReady) ::deflateEnd(&fStream);
    }
    TDeflater(const TDeflater&) = delete;
    TDeflater& operator=(const TDeflater&) = delete;

    /// raw packed into packed; false when zlib fails.
    bool Pack(std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& packed) {
        if (!fReady || ::deflateReset(&fStream) != Z_OK) return false;
        packed.resize(::deflateBound(&fStream, static_cast<uLong>(raw.size())));
        fStream.next_in = raw.data();
        fStream.avail_in = static_cast<uInt>(raw.size());
        fStream.next_out = packed.data();
        fStream.avail_out = static_cast<uInt>(packed.size());
        if (::deflate(&fStream, Z_FINISH) != Z_STREAM_END) return false;
        packed.resize(fStream.total_out);
        return true;
    }

private:
    z_stream fStream{};
    bool fReady = false;
};

struct TPngScratch {
    TDeflater Deflater;
    std::vector<std::uint8_t> Raw, Packed;
};

}  // namespace

std::string EncodeGreyPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride) {
    if (width == 0 || height == 0 || stride < width) return {};
    thread_local TPngScratch scratch;
    // Each row behind filter byte 0 (none): the pictures are small and the speed matters more.
    std::vector<std::uint8_t>& raw = scratch.Raw;
    raw.resize(static_cast<std::size_t>(height) * (width + 1));
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* to = raw.data() + static_cast<std::size_t>(row) * (width + 1);
        to[0] = 0;
        const std::uint8_t* from = pixels + static_cast<std::size_t>(row) * stride;
        std::copy(from, from + width, to + 1);
    }
    std::vector<std::uint8_t>& packed = scratch.Packed;
    if (!scratch.Deflater.Pack(raw, packed)) return {};
    const uLong packedSize = static_cast<uLong>(packed.size());

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per sample
    header[9] = 0;  // greyscale
    PutChunk(out, "IHDR", header, sizeof header);
    PutChunk(out, "IDAT", packed.data(), packedSize);
    PutChunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace qv::bridge
