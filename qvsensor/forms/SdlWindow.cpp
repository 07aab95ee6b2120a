// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstring>
#include <utility>

#include "qvsensor/forms/SdlInternal.h"

namespace qv::sdl {
namespace {

/// The smallest rectangle holding both; an empty one adds nothing.
TRect Union(const TRect& A, const TRect& B) {
    // The empty checks keep a default {0,0,0,0} from pulling the origin in. Empty A with {2,3,5,7}
    // gives {2,3,5,7}, not {0,0,5,7}.
    if (A.IsEmpty()) return B;
    if (B.IsEmpty()) return A;
    return TRect{std::min(A.Left, B.Left), std::min(A.Top, B.Top), std::max(A.Right, B.Right),
                 std::max(A.Bottom, B.Bottom)};
}

}  // namespace

// ---- canvas

TSdlCanvas::~TSdlCanvas() {
    if (fShadow) SDL_FreeSurface(fShadow);
}

// A 4-byte window surface is painted directly. Any other size gets an XRGB8888 shadow of the same
// dimensions, rebuilt when the window size changes.
SDL_Surface* TSdlCanvas::PaintSurface(SDL_Surface* AWindowSurface) {
    if (AWindowSurface->format->BytesPerPixel == 4) return AWindowSurface;
    if (!fShadow || fShadow->w != AWindowSurface->w || fShadow->h != AWindowSurface->h) {
        if (fShadow) SDL_FreeSurface(fShadow);
        fShadow = SDL_CreateRGBSurfaceWithFormat(0, AWindowSurface->w, AWindowSurface->h, 32, SDL_PIXELFORMAT_XRGB8888);
    }
    return fShadow;
}

TPixelTarget TSdlCanvas::BeginPaint() {
    fWindowSurface = SDL_GetWindowSurface(fWindow);
    fTarget = fWindowSurface ? PaintSurface(fWindowSurface) : nullptr;
    // A missing surface, a failed shadow or a failed lock gives Pixels null. fTarget is then null,
    // so EndPaint does nothing and MapColor answers 0.
    if (!fTarget || (SDL_MUSTLOCK(fTarget) && SDL_LockSurface(fTarget) != 0)) {
        fTarget = nullptr;
        return {};
    }
    // Format carries SDL's pixel-format code. Switching between the window surface and the shadow
    // therefore rebuilds the palette lookup.
    return TPixelTarget{static_cast<uint8_t*>(fTarget->pixels), fTarget->w, fTarget->h, fTarget->pitch,
                        fTarget->format->format};
}

void TSdlCanvas::EndPaint(const TRect& AArea) {
    if (!fTarget) return;
    // The surface is unlocked before the blit because SDL refuses to blit a locked surface.
    if (SDL_MUSTLOCK(fTarget)) SDL_UnlockSurface(fTarget);
    if (!AArea.IsEmpty()) {
        SDL_Rect area{AArea.Left, AArea.Top, AArea.Width(), AArea.Height()};
        // The shadow's area is blitted to the same position in the window surface, and SDL
        // converts the format on the way.
        if (fTarget != fWindowSurface) {
            SDL_Rect into = area;
            SDL_BlitSurface(fTarget, &area, fWindowSurface, &into);
        }
        // While held, areas accumulate. Paints {0,0,10,10} and {20,5,30,15} are shown once, as
        // {0,0,30,15}, by the last EndUpdate.
        if (fHeld > 0)
            fHeldArea = Union(fHeldArea, AArea);
        else
            Show(AArea);
    }
    // Clearing both ends the paint, so MapColor answers 0 until the next BeginPaint.
    fTarget = nullptr;
    fWindowSurface = nullptr;
}

void TSdlCanvas::Show(const TRect& AArea) {
    SDL_Rect area{AArea.Left, AArea.Top, AArea.Width(), AArea.Height()};
    SDL_UpdateWindowSurfaceRects(fWindow, &area, 1);
}

void TSdlCanvas::EndUpdate() {
    // An unmatched EndUpdate is ignored. With two BeginUpdate calls, the first EndUpdate leaves
    // fHeld at 1 and shows nothing.
    if (fHeld == 0 || --fHeld > 0) return;
    // fHeldArea is reset, so the next held period starts from an empty area.
    const TRect area = std::exchange(fHeldArea, TRect{});
    if (!area.IsEmpty()) Show(area);
}

uint32_t TSdlCanvas::MapColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) const {
    return fTarget ? SDL_MapRGB(fTarget->format, ARed, AGreen, ABlue) : 0;
}

// This reads the window surface, not the shadow, which matches the shadow only after EndPaint's
// blit. The result is reassembled as 0x00BBGGRR.
TColor TSdlCanvas::Pixels(int32_t X, int32_t Y) const {
    SDL_Surface* surface = SDL_GetWindowSurface(fWindow);
    if (!surface || X < 0 || Y < 0 || X >= surface->w || Y >= surface->h) return clInvalid;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return clInvalid;
    const int bytes = surface->format->BytesPerPixel;
    Uint32 value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(surface->pixels) + Y * surface->pitch + X * bytes,
                static_cast<size_t>(std::min(bytes, 4)));
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    Uint8 red = 0, green = 0, blue = 0;
    SDL_GetRGB(value, surface->format, &red, &green, &blue);
    return TColor{red} | (TColor{green} << 8) | (TColor{blue} << 16);
}

// The whole surface is shown at once, even between BeginUpdate and EndUpdate.
void TSdlCanvas::Fill(TColor AColor) {
    SDL_Surface* surface = SDL_GetWindowSurface(fWindow);
    if (!surface) return;
    SDL_FillRect(surface, nullptr,
                 SDL_MapRGB(surface->format, AColor & 0xFF, (AColor >> 8) & 0xFF, (AColor >> 16) & 0xFF));
    SDL_UpdateWindowSurface(fWindow);
}

void TSdlCanvas::Present() {
    if (SDL_GetWindowSurface(fWindow)) SDL_UpdateWindowSurface(fWindow);
}

// ---- window

TSdlWindow::TSdlWindow(TSdlWindowSystem& ASystem, SDL_Window* AWindow, const TWindowParams& AParams,
                       TWindowEvents& AEvents)
    : fSystem(ASystem), fWindow(AWindow), fId(SDL_GetWindowID(AWindow)), fEvents(AEvents), fCanvas(AWindow) {
    // Registering lets the system route this window's events here.
    fSystem.Register(fId, this);
    fCanvas.Fill(AParams.Color);
}

TSdlWindow::~TSdlWindow() {
    // The window is unregistered before SDL_DestroyWindow, so the map never holds the id of a
    // destroyed window.
    fSystem.Unregister(fId);
    SDL_DestroyWindow(fWindow);
}

std::string TSdlWindow::Caption() const { return SDL_GetWindowTitle(fWindow); }

void TSdlWindow::Caption(const std::string& ACaption) { SDL_SetWindowTitle(fWindow, ACaption.c_str()); }

int32_t TSdlWindow::ClientWidth() const {
    int width = 0;
    SDL_GetWindowSize(fWindow, &width, nullptr);
    return width;
}

int32_t TSdlWindow::ClientHeight() const {
    int height = 0;
    SDL_GetWindowSize(fWindow, nullptr, &height);
    return height;
}

// Visibility is read from SDL's SDL_WINDOW_SHOWN flag, which Hide clears through SDL_HideWindow.
bool TSdlWindow::Visible() const { return (SDL_GetWindowFlags(fWindow) & SDL_WINDOW_SHOWN) != 0; }

void TSdlWindow::Hide() { SDL_HideWindow(fWindow); }

}  // namespace qv::sdl
