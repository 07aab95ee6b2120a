// SPDX-License-Identifier: Apache-2.0
// Painting cost of the preview: an 80 x 80 grey picture stretched over a 400 x 400 window, by expanding
// it straight into the window surface (what the forms' SDL canvas does) against SDL's renderer
// stretching a streaming texture; and the same picture in its true proportions at row binning 2 and 4
// (the window's default: 200 x 400 and 100 x 400 in the middle, not whole enlargements; at binning 1 it
// is BM_PaintIntoMemory). Needs a display: run under `xvfb-run -a qv_bench_paint`.
//
// Times are the process's CPU time per painted picture (every thread; the X server's own work is not
// in it). After the runs it prints each method's share of one core at 100 pictures per second and the
// ratio of each way through SDL's renderer to the surface painting.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qvsensor/core/Bitmap.h"
#include "qvsensor/forms/Application.h"
#include "qvsensor/forms/SdlWindowSystem.h"

namespace {

using namespace qv;

constexpr int kPictureSize = 80;
constexpr int kClientSize = 400;
constexpr double kPicturesPerSecond = 100.0;

/// Two grey pictures that differ in every pixel, painted in turn.
std::vector<TBitmap> MakePictures() {
    std::vector<TBitmap> pictures(2);
    TPalette grey{};
    for (int i = 0; i < 256; ++i) grey[i] = TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    for (size_t n = 0; n < pictures.size(); ++n) {
        pictures[n].SetSize(kPictureSize, kPictureSize);
        pictures[n].Palette(grey);
        for (int y = 0; y < kPictureSize; ++y)
            for (int x = 0; x < kPictureSize; ++x)
                pictures[n].ScanLine(y)[x] = uint8_t((x * 3 + y * 5 + int(n) * 128) & 0xFF);
    }
    return pictures;
}

class TBenchForm : public TForm {
public:
    TBenchForm(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindows) : TForm(key, AOwner, AWindows) {
        ClientWidth(kClientSize);
        ClientHeight(kClientSize);
        BorderStyle(TBorderStyle::bsDialog);
        Caption("paint benchmark: window surface");
    }
};

void BM_PaintIntoMemory(benchmark::State& state) {
    auto pictures = MakePictures();
    TMemoryCanvas canvas(kClientSize, kClientSize);
    size_t n = 0;
    for (auto _ : state) canvas.StretchDraw(Rect(0, 0, kClientSize, kClientSize), pictures[n++ & 1]);
    state.SetItemsProcessed(state.iterations());
}

/// Where the window draws an 80 x 80 picture in its true proportions (80 x 80 * R chip pixels).
TRect TrueShapeRect(int ARowBin) {
    const int width = kClientSize / ARowBin;
    return Rect((kClientSize - width) / 2, 0, (kClientSize + width) / 2, kClientSize);
}

void BM_PaintIntoMemoryTrueShape(benchmark::State& state, int ARowBin) {
    auto pictures = MakePictures();
    TMemoryCanvas canvas(kClientSize, kClientSize);
    const TRect area = TrueShapeRect(ARowBin);
    size_t n = 0;
    for (auto _ : state) canvas.StretchDraw(area, pictures[n++ & 1]);
    state.SetItemsProcessed(state.iterations());
}

void BM_PaintWindowSurface(benchmark::State& state) {
    auto application = TComponent::Make<TApplication>(CreateSdlWindowSystem());
    TBenchForm* form = nullptr;
    if (!application->CreateForm(form)) {
        state.SkipWithError(application->ErrorText().c_str());
        return;
    }
    application->ProcessMessages();
    auto pictures = MakePictures();
    size_t n = 0;
    for (auto _ : state) form->Canvas().StretchDraw(form->ClientRect(), pictures[n++ & 1]);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(SDL_GetCurrentVideoDriver());
}

/// SDL's renderer: grey expanded into a streaming 80 x 80 texture, stretched by the renderer.
/// With ownFramebuffer the window's framebuffer is the display's own (as the forms' SDL window system
/// sets it); otherwise SDL's defaults, which put it behind an OpenGL texture when OpenGL is there.
void PaintWithRenderer(benchmark::State& state, Uint32 rendererFlags, bool ownFramebuffer) {
    if (ownFramebuffer)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    else
        SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_Window* window = SDL_CreateWindow("paint benchmark: renderer", 0, 0, kClientSize, kClientSize, SDL_WINDOW_SHOWN);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, rendererFlags) : nullptr;
    SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_XRGB8888, SDL_TEXTUREACCESS_STREAMING,
                                                        kPictureSize, kPictureSize)
                                    : nullptr;
    if (texture) {
        SDL_RendererInfo info{};
        SDL_GetRendererInfo(renderer, &info);
        state.SetLabel(std::string(SDL_GetCurrentVideoDriver()) + ", renderer " + info.name);
        auto pictures = MakePictures();
        uint32_t lookup[256];
        for (uint32_t i = 0; i < 256; ++i) lookup[i] = i << 16 | i << 8 | i;
        const SDL_Rect client{0, 0, kClientSize, kClientSize};
        size_t n = 0;
        for (auto _ : state) {
            const TBitmap& picture = pictures[n++ & 1];
            void* pixels = nullptr;
            int pitch = 0;
            SDL_LockTexture(texture, nullptr, &pixels, &pitch);
            for (int y = 0; y < kPictureSize; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
                const uint8_t* source = picture.ScanLine(y);
                for (int x = 0; x < kPictureSize; ++x) row[x] = lookup[source[x]];
            }
            SDL_UnlockTexture(texture);
            SDL_RenderCopy(renderer, texture, nullptr, &client);
            SDL_RenderPresent(renderer);
        }
        state.SetItemsProcessed(state.iterations());
    } else {
        state.SkipWithError(SDL_GetError());
    }
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

/// SDL's renderer as SDL sets it up by default: the best renderer, default framebuffer.
void BM_PaintRendererSdlDefaults(benchmark::State& state) { PaintWithRenderer(state, 0, false); }
void BM_PaintSoftwareRendererSdlDefaults(benchmark::State& state) {
    PaintWithRenderer(state, SDL_RENDERER_SOFTWARE, false);
}
/// The software renderer on the display's own framebuffer: the best SDL's renderer does here.
void BM_PaintSoftwareRendererOwnFramebuffer(benchmark::State& state) {
    PaintWithRenderer(state, SDL_RENDERER_SOFTWARE, true);
}

BENCHMARK(BM_PaintIntoMemory)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PaintIntoMemoryTrueShape, rowbin2, 2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PaintIntoMemoryTrueShape, rowbin4, 4)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintWindowSurface)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintRendererSdlDefaults)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintSoftwareRendererSdlDefaults)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintSoftwareRendererOwnFramebuffer)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

/// Prints as usual and keeps each benchmark's CPU time per picture for the summary.
class TSummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                fCpuSeconds[run.run_name.function_name] = run.cpu_accumulated_time / double(run.iterations);
    }

    void PrintSummary() const {
        std::printf("\nCPU time per painted %dx%d picture over %dx%d, share of one core at %.0f pictures/s:\n",
                    kPictureSize, kPictureSize, kClientSize, kClientSize, kPicturesPerSecond);
        for (const auto& [name, seconds] : fCpuSeconds)
            std::printf("  %-40s %9.1f us  %6.2f %%\n", name.c_str(), seconds * 1e6, seconds * kPicturesPerSecond * 100);
        auto surface = fCpuSeconds.find("BM_PaintWindowSurface");
        if (surface == fCpuSeconds.end() || surface->second <= 0) return;
        for (const auto& [name, seconds] : fCpuSeconds)
            if (name.find("Renderer") != std::string::npos)
                std::printf("  %s / BM_PaintWindowSurface = %.1f\n", name.c_str(), seconds / surface->second);
    }

private:
    std::map<std::string, double> fCpuSeconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
