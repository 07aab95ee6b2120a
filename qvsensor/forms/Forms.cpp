// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/forms/Forms.h"

#include "qvsensor/core/DebugOutput.h"

namespace qv {
namespace {

/// What a form without a window paints on.
class TNullCanvas final : public TCanvas {
public:
    // Every drawing call does nothing and Pixels always answers clInvalid, so code that paints on
    // a windowless form needs no checks of its own.
    void StretchDraw(const TRect&, const TBitmap&) override {}
    void Draw(int32_t, int32_t, const TRgbImage&) override {}
    void FillRect(const TRect&, TColor) override {}
    TColor Pixels(int32_t, int32_t) const override { return clInvalid; }
};

/// Runs a handler of the window (name: "OnKeyPress", ...); what it throws is logged, and ends where the
/// event is dispatched.
template <class F, class... Args>
void CallDiscardingExceptions(const char* name, const F& handler, Args&&... args) noexcept {
    // An empty std::function is skipped without being called.
    if (!handler) return;
    try {
        handler(std::forward<Args>(args)...);
    } catch (...) {
        // The logging call is guarded too, because an exception escaping this noexcept function
        // would end the program through std::terminate.
        try {
            LogHandlerException("form", name);
        } catch (...) {
        }
    }
}

}  // namespace

TForm::TForm(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindowSystem)
    : TComponent(key, AOwner), fWindowSystem(AWindowSystem) {
    // These defaults hold unless a subclass constructor sets its own size before AfterConstruction
    // makes the window.
    fParams.ClientWidth = kDefaultClientWidth;
    fParams.ClientHeight = kDefaultClientHeight;
}

TForm::~TForm() = default;

void TForm::AfterConstruction() {
    // This runs after the whole subclass constructor, so the window is built from the design
    // properties the subclass set. When the window system returns null, fParams remains the source
    // for Caption and the client size.
    fWindow = fWindowSystem.CreateWindow(fParams, *this);
    if (!fWindow) return;
    // A copy: the handler may reassign OnCreate.
    TNotifyEvent handler = OnCreate;
    CallDiscardingExceptions("OnCreate", handler, this);
}

void TForm::BeforeDestruction() {
    // Unlike OnCreate, this runs even when the window was never made.
    TNotifyEvent handler = OnDestroy;
    CallDiscardingExceptions("OnDestroy", handler, this);
}

std::string TForm::Caption() const { return fWindow ? fWindow->Caption() : fParams.Caption; }

void TForm::Caption(const std::string& ACaption) {
    // The caption is kept in fParams as well, so it survives for a form without a window.
    fParams.Caption = ACaption;
    if (fWindow) fWindow->Caption(ACaption);
}

int32_t TForm::ClientWidth() const { return fWindow ? fWindow->ClientWidth() : fParams.ClientWidth; }
int32_t TForm::ClientHeight() const { return fWindow ? fWindow->ClientHeight() : fParams.ClientHeight; }

TCanvas& TForm::Canvas() {
    // One null canvas is shared by every windowless form.
    static TNullCanvas nowhere;
    return fWindow ? fWindow->Canvas() : nowhere;
}

void TForm::Close() {
    // Once a form is closed, later Close calls return here, so OnClose is not asked again.
    if (fClosed) return;
    // caHide is the default, and the handler may change it through the reference. An answer of
    // caNone leaves the form open, so the next close request asks OnClose again.
    TCloseAction action = TCloseAction::caHide;
    TCloseEvent handler = OnClose;
    CallDiscardingExceptions("OnClose", handler, this, action);
    if (action == TCloseAction::caNone) return;
    fClosed = true;
    // fClosed is set even when there is no window, so closing a windowless main form still ends
    // TApplication::Run.
    if (fWindow) fWindow->Hide();
}

void TForm::WindowKeyPress(char32_t& Key) {
    TKeyPressEvent handler = OnKeyPress;
    // Key is passed by reference, so a handler's change to it reaches the window that reported the
    // key.
    CallDiscardingExceptions("OnKeyPress", handler, this, Key);
}

void TForm::WindowCloseRequest() { Close(); }

}  // namespace qv
