// SPDX-License-Identifier: Apache-2.0
#pragma once
// A form as programs write them: design properties and handlers set in the constructor.

#include <string>
#include <vector>

#include "qvsensor/forms/Forms.h"

namespace qv::test {

// The fields record what the handlers saw, for tests to check after driving the window.
class TTestForm : public TForm {
public:
    // The 400x400 client size set here is the ClientRect the form tests expect.
    TTestForm(TCreateKey key, TComponent* AOwner, TWindowSystem& AWindows) : TForm(key, AOwner, AWindows) {
        ClientWidth(400);
        ClientHeight(400);
        BorderStyle(TBorderStyle::bsDialog);
        // Created is true only when the sender is this form and its window already exists.
        OnCreate = [this](TObject* Sender) {
            Created = Sender == this && HasWindow();
            Caption("Created");
        };
        // The key arrives by reference: it is recorded first, then 'a' is changed to 'b' for the
        // caller.
        OnKeyPress = [this](TObject*, char32_t& Key) {
            Keys.push_back(Key);
            if (Key == U'a') Key = U'b';
        };
        // Every close request is counted, and KeepOpen vetoes each one by setting caNone.
        OnClose = [this](TObject*, TCloseAction& Action) {
            ++CloseAsked;
            if (KeepOpen) Action = TCloseAction::caNone;
        };
    }

    bool Created = false;
    std::vector<char32_t> Keys;
    int CloseAsked = 0;
    bool KeepOpen = false;
};

}  // namespace qv::test
