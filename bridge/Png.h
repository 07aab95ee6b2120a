// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// A grey picture as a PNG file in memory (8-bit greyscale, no interlace), made with zlib alone.
///
/// Thread contract: thread-safe; each thread keeps its own compressor and row buffer, made at its
/// first picture and reused for the next (a fresh compressor costs far more than a small picture).

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::bridge {

/// The PNG file of width x height grey pixels, rows stride bytes apart. An empty string when zlib
/// fails (no memory) or the size is 0.
std::string EncodeGreyPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride);

}  // namespace qv::bridge
