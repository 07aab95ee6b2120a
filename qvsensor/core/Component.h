// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Components: objects with an owner that frees them, and a two-phase lifetime that lets the
/// most-derived class take part in its own construction and destruction.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

class TComponent;

/// Root of the objects that events name as their Sender. Not deletable through this base.
class TObject {
protected:
    TObject() = default;
    virtual ~TObject() = default;
};

/// Handler with only the sender (a notify event).
using TNotifyEvent = std::function<void(TObject* Sender)>;

/// Deleter for components held without an owner: frees through TComponent::Free.
struct TComponentDeleter {
    void operator()(TComponent* component) const noexcept;
};

/// A component held by its creator rather than by an owner.
template <class T>
using TOwned = std::unique_ptr<T, TComponentDeleter>;

/// Base of every object that may be owned by another component.
///
/// Lifetime. A component is made only by Create() or Make(), never by a bare `new`, and freed only by
/// Free() (or by its owner, or by the TOwned that holds it). Create() runs the virtual
/// AfterConstruction() once the whole object exists, and Free() runs the virtual BeforeDestruction()
/// while it still exists; so, unlike calls from C++ constructors and destructors, these two reach the
/// most-derived overrides with every member alive. Devices use them to run InitFields and
/// Close/DoneFields.
///
/// Ownership. The owner frees the components it owns when it is itself freed, after its own
/// BeforeDestruction() and before any of its destructors run, newest first. A component freed
/// earlier leaves its owner's list at once.
///
/// Thread contract: thread-bound: a component and its owner are used on one thread.
class TComponent : public TObject {
public:
    /// Only Create() can make one: constructors of components take it as their first argument.
    class TCreateKey {
        friend class TComponent;
        TCreateKey() = default;
    };

    TComponent(TCreateKey, TComponent* AOwner);
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    /// Makes a T owned by AOwner (which may be null: then the caller frees it with Free()).
    template <class T, class... Args>
    static T* Create(TComponent* AOwner, Args&&... args) {
        T* component = new T(TCreateKey{}, AOwner, std::forward<Args>(args)...);
        static_cast<TComponent*>(component)->AfterConstruction();
        return component;
    }

    /// Makes a T without an owner, held by the returned pointer.
    template <class T, class... Args>
    static TOwned<T> Make(Args&&... args) {
        return TOwned<T>(Create<T>(nullptr, std::forward<Args>(args)...));
    }

    /// Frees a component (null is allowed): BeforeDestruction(), the owned components, then the destructors.
    static void Free(TComponent* component) noexcept;

    TComponent* Owner() const { return fOwner; }
    int ComponentCount() const { return static_cast<int>(fComponents.size()); }
    TComponent* Components(int index) const;

protected:
    ~TComponent() override;

    /// Runs once, right after the most-derived constructor. The base does nothing.
    virtual void AfterConstruction() {}
    /// Runs once, before the owned components are freed and before any destructor. The base does nothing.
    virtual void BeforeDestruction() {}

private:
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component) noexcept;
    void DestroyComponents() noexcept;

    TComponent* fOwner = nullptr;
    std::vector<TComponent*> fComponents;
    bool fDestroying = false;
};

inline void TComponentDeleter::operator()(TComponent* component) const noexcept { TComponent::Free(component); }

}  // namespace qv
