// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/forms/Application.h"

namespace qv {

TApplication::TApplication(TCreateKey key, TComponent* AOwner, std::unique_ptr<TWindowSystem> AWindowSystem)
    : TComponent(key, AOwner), fWindowSystem(std::move(AWindowSystem)), fLoop(TMessageLoop::Current()) {}

TApplication::~TApplication() {
    // The forms are gone by now (owned components are freed before destructors run).
    if (fWaiterInstalled) fLoop.SetWaiter(nullptr);
    // The OnQuit lambda captures this, so it is cleared before fWindowSystem is destroyed after
    // this body.
    fWindowSystem->OnQuit = nullptr;
}

bool TApplication::Initialize() {
    // Initialize is never retried after a failure. Later calls, including the one inside each
    // CreateForm, return the first result without touching the window system again.
    if (fInitializeTried) return fInitialized;
    fInitializeTried = true;
    fInitialized = fWindowSystem->Initialize();
    if (!fInitialized) {
        fErrorText = fWindowSystem->ErrorText();
        return false;
    }
    // The handler is set only after success. A session's quit request then ends Run through
    // fTerminated at the loop's next check.
    fWindowSystem->OnQuit = [this] { Terminate(); };
    // A window system that gives no waiter keeps the loop's own wait. fWaiterInstalled then stays
    // false, so the destructor leaves the loop alone.
    if (auto waiter = fWindowSystem->CreateWaiter()) {
        fLoop.SetWaiter(std::move(waiter));
        fWaiterInstalled = true;
    }
    return true;
}

bool TApplication::Adopt(TForm* AForm) {
    if (!AForm->HasWindow()) {
        fErrorText = fWindowSystem->ErrorText();
        TComponent::Free(AForm);
        return false;
    }
    // Only the first adopted form becomes the main form. A form whose window failed was already
    // freed above and never becomes main.
    if (!fMainForm) fMainForm = AForm;
    return true;
}

void TApplication::Run() {
    if (!fInitialized) return;
    fLoop.RunUntil([this] { return fTerminated || (fMainForm && fMainForm->Closed()); });
}

void TApplication::ProcessMessages() {
    // Pending calls and timers run even without a successful Initialize; window events are
    // dispatched only after one.
    if (fInitialized) fWindowSystem->ProcessEvents();
    fLoop.ProcessPending();
}

}  // namespace qv
