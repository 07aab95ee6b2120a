// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/Component.h"

#include "qvsensor/core/DebugOutput.h"

#include <algorithm>

namespace qv {

TComponent::TComponent(TCreateKey, TComponent* AOwner) : fOwner(AOwner) {
    if (fOwner != nullptr) fOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    DestroyComponents();  // only those a derived destructor may have created after Free() started
    if (fOwner != nullptr) fOwner->RemoveComponent(this);
}

void TComponent::Free(TComponent* component) noexcept {
    if (component == nullptr || component->fDestroying) return;
    component->fDestroying = true;
    try {
        component->BeforeDestruction();
    } catch (...) {
        // A destruction step never throws past Free: the object goes in any case.
        try {
            LogHandlerException("a component being freed", "BeforeDestruction");
        } catch (...) {
        }
    }
    component->DestroyComponents();
    delete component;
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount()) return nullptr;
    return fComponents[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) { fComponents.push_back(component); }

void TComponent::RemoveComponent(TComponent* component) noexcept {
    auto it = std::find(fComponents.begin(), fComponents.end(), component);
    if (it != fComponents.end()) fComponents.erase(it);
}

void TComponent::DestroyComponents() noexcept {
    // Newest first; each Free removes the child from fComponents through its destructor.
    while (!fComponents.empty()) Free(fComponents.back());
}

}  // namespace qv
