// SPDX-License-Identifier: Apache-2.0
// qv_bench_bridge_png: what a picture costs qvbridge as PNG, against zlib's level 1 with its search for
// repeated strings (compress at Z_BEST_SPEED, the usual fast choice), on the simulated sensor's
// pictures (80 x 80 around the aiming mark, with its noise). Each prints its CPU time per picture
// and the bytes of the compressed picture data.
#include "Png.h"

#include <sim/SimScene.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kSide = 80;
constexpr int kPictures = 16;

/// Pictures as the simulated sensor renders them, the aim wandering from one to the next.
const std::vector<std::vector<std::uint8_t>>& Pictures() {
    static const std::vector<std::vector<std::uint8_t>> pictures = [] {
        qv::sim::TSimScene scene(7, qv::sim::TSimScene::kChipWidth / 2.0, qv::sim::TSimScene::kChipHeight / 2.0);
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < kPictures; ++i) {
            scene.Advance(0.01);
            std::vector<std::uint8_t> p(kSide * kSide);
            const int x = static_cast<int>(scene.AimX()) - kSide / 2, y = static_cast<int>(scene.AimY()) - kSide / 2;
            scene.Render(p.data(), x, y, kSide, kSide, 1, 32, 64);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return pictures;
}

void BridgePng(benchmark::State& state) {
    const auto& pictures = Pictures();
    std::size_t i = 0, bytes = 0, count = 0;
    for (auto _ : state) {
        const std::string png = qv::bridge::EncodeGreyPng(pictures[i].data(), kSide, kSide, kSide);
        benchmark::DoNotOptimize(png.data());
        bytes += png.size();
        ++count;
        i = (i + 1) % pictures.size();
    }
    state.counters["pngBytes"] = static_cast<double>(bytes) / static_cast<double>(count);
}
BENCHMARK(BridgePng);

/// The reference: the same rows (filter byte 0) through a kept compressor at level 1, strings searched.
void ZlibLevel1(benchmark::State& state) {
    const auto& pictures = Pictures();
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    std::vector<std::uint8_t> raw(kSide * (kSide + 1)), packed(deflateBound(&z, raw.size()));
    std::size_t i = 0, bytes = 0, count = 0;
    for (auto _ : state) {
        for (int row = 0; row < kSide; ++row) {
            raw[static_cast<std::size_t>(row) * (kSide + 1)] = 0;
            std::copy_n(pictures[i].data() + row * kSide, kSide, raw.data() + row * (kSide + 1) + 1);
        }
        deflateReset(&z);
        z.next_in = raw.data();
        z.avail_in = static_cast<uInt>(raw.size());
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(crc32(0, packed.data(), static_cast<uInt>(z.total_out)));
        bytes += z.total_out + 57;  // the PNG's signature and chunks around it
        ++count;
        i = (i + 1) % pictures.size();
    }
    deflateEnd(&z);
    state.counters["pngBytes"] = static_cast<double>(bytes) / static_cast<double>(count);
}
BENCHMARK(ZlibLevel1);

}  // namespace

BENCHMARK_MAIN();
