// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/Component.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace qv {
namespace {

// Records the order of lifetime steps into a shared journal.
class TJournaled : public TComponent {
public:
    // The journal pointer is kept and written to by the destructor, so the vector must outlive
    // every component that uses it.
    TJournaled(TCreateKey key, TComponent* AOwner, std::vector<std::string>* journal, std::string name)
        : TComponent(key, AOwner), fJournal(journal), fName(std::move(name)) {}
    // Runs after BeforeDestruction, so each name's ".before" entry comes ahead of its ".dtor"
    // entry in the journal.
    ~TJournaled() override { fJournal->push_back(fName + ".dtor"); }

protected:
    void AfterConstruction() override { fJournal->push_back(fName + ".after"); }
    void BeforeDestruction() override { fJournal->push_back(fName + ".before"); }

private:
    std::vector<std::string>* fJournal;
    std::string fName;
};

// Freeing the owner logs "owner.before" first. Its children then go newest first ("b" before "a"),
// and each child's before and dtor run before the next child starts. "owner.dtor" comes last, so
// the owner still exists while its children are freed.
TEST(Component, OwnerFreesChildrenNewestFirstWhileItStillExists) {
    std::vector<std::string> journal;
    auto* owner = TComponent::Create<TJournaled>(nullptr, &journal, "owner");
    TComponent::Create<TJournaled>(owner, &journal, "a");
    TComponent::Create<TJournaled>(owner, &journal, "b");
    EXPECT_EQ(owner->ComponentCount(), 2);
    TComponent::Free(owner);
    EXPECT_EQ(journal, (std::vector<std::string>{"owner.after", "a.after", "b.after", "owner.before", "b.before",
                                                 "b.dtor", "a.before", "a.dtor", "owner.dtor"}));
}

TEST(Component, ChildFreedFirstLeavesItsOwner) {
    std::vector<std::string> journal;
    auto owner = TComponent::Make<TJournaled>(&journal, "owner");
    auto* child = TComponent::Create<TJournaled>(owner.get(), &journal, "child");
    // Freeing the child takes it out of its owner's list. The owner's count drops to 0, and
    // Components(0) yields nullptr for an index that is no longer present.
    TComponent::Free(child);
    EXPECT_EQ(owner->ComponentCount(), 0);
    EXPECT_EQ(owner->Components(0), nullptr);
    owner.reset();
    EXPECT_EQ(journal.back(), "owner.dtor");
    // Resetting the owner must not free the child a second time: exactly one "child.dtor" entry is
    // expected.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "child.dtor"), 1);
}

}  // namespace
}  // namespace qv
