// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// A window system without a display: windows paint into memory that tests read back pixel by pixel,
/// their caption is readable, and keys and close requests are injected. The message loop keeps its
/// own wait.
///
/// Thread contract: thread-bound to the main thread, like the windows of a display.

#include <memory>
#include <string>
#include <vector>

#include "qvsensor/forms/Forms.h"

namespace qv {

/// A window in memory.
class THeadlessWindow final : public TFormWindow {
public:
    THeadlessWindow(const TWindowParams& AParams, TWindowEvents& AEvents);
    THeadlessWindow(const THeadlessWindow&) = delete;
    THeadlessWindow& operator=(const THeadlessWindow&) = delete;

    std::string Caption() const override { return fCaption; }
    void Caption(const std::string& ACaption) override { fCaption = ACaption; }
    int32_t ClientWidth() const override { return fCanvas.Width(); }
    int32_t ClientHeight() const override { return fCanvas.Height(); }
    TMemoryCanvas& Canvas() override { return fCanvas; }
    bool Visible() const override { return fVisible; }
    void Hide() override { fVisible = false; }

    const TWindowParams& Params() const { return fParams; }
    /// Delivers a typed character as the window system would; answers the key after the handlers.
    char32_t PressKey(char32_t AKey);
    /// The close box was clicked.
    void RequestClose();

private:
    TWindowParams fParams;
    TWindowEvents& fEvents;
    std::string fCaption;
    TMemoryCanvas fCanvas;
    bool fVisible = true;
};

/// Makes headless windows. Initialize always succeeds; a failure can be staged for tests of the
/// callers' error paths.
class THeadlessWindowSystem final : public TWindowSystem {
public:
    bool Initialize() override { return fErrorText.empty(); }
    const std::string& ErrorText() const override { return fErrorText; }
    std::unique_ptr<TFormWindow> CreateWindow(const TWindowParams& AParams, TWindowEvents& AEvents) override;
    std::unique_ptr<TLoopWaiter> CreateWaiter() override { return nullptr; }
    void ProcessEvents() override {}

    /// Makes Initialize and CreateWindow fail with this text (empty: succeed again).
    void Fail(const std::string& AErrorText) { fErrorText = AErrorText; }
    /// The window made last, or null; valid while its form lives.
    THeadlessWindow* LastWindow() const { return fLastWindow; }

private:
    std::string fErrorText;
    THeadlessWindow* fLastWindow = nullptr;
};

}  // namespace qv
