// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/forms/Headless.h"

namespace qv {

// The canvas takes its size and background from AParams. AEvents is held by reference, so it must
// outlive the window.
THeadlessWindow::THeadlessWindow(const TWindowParams& AParams, TWindowEvents& AEvents)
    : fParams(AParams),
      fEvents(AEvents),
      fCaption(AParams.Caption),
      fCanvas(AParams.ClientWidth, AParams.ClientHeight, AParams.Color) {}

char32_t THeadlessWindow::PressKey(char32_t AKey) {
    // The handlers run first. AKey is then returned as given, because nothing here lets a handler
    // change it.
    fEvents.WindowKeyPress(AKey);
    return AKey;
}

void THeadlessWindow::RequestClose() { fEvents.WindowCloseRequest(); }

std::unique_ptr<TFormWindow> THeadlessWindowSystem::CreateWindow(const TWindowParams& AParams,
                                                                 TWindowEvents& AEvents) {
    // After Fail with non-empty text, every call answers null and fLastWindow keeps its previous
    // value.
    if (!fErrorText.empty()) return nullptr;
    auto window = std::make_unique<THeadlessWindow>(AParams, AEvents);
    // The caller owns the window. fLastWindow only points at it and is not cleared when the window
    // goes.
    fLastWindow = window.get();
    return window;
}

}  // namespace qv
