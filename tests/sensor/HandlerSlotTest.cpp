// SPDX-License-Identifier: Apache-2.0
// An event handler called in place may replace, clear or call itself while it runs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "qvsensor/sensor/HandlerSlot.h"

namespace qv {
namespace {

using THandler = std::function<void()>;

struct TContext {
    THandlerSlot<THandler> slot;
    std::function<void(TContext&, int)> act;  // what a handler does before it logs its tag
    std::vector<int> log;
    int depth = 0;
};

// Small enough to live inside its std::function: after acting, it reads its tag from there, so a handler
// whose storage was overwritten by its replacement would log the replacement's tag.
THandler Handler(TContext* context, int tag) {
    return [context, tag] {
        context->act(*context, tag);
        context->log.push_back(tag);
    };
}

TEST(HandlerSlot, HandlerMayReplaceClearOrCallItselfWhileItRuns) {
    struct TCase {
        const char* name;
        std::function<void(TContext&, int)> act;
        std::vector<int> log;  // after two calls
        bool setAfter;
    };
    const TCase cases[] = {
        {"replaces itself", [](TContext& c, int tag) { if (tag == 1) c.slot.Set(Handler(&c, 2)); }, {1, 2}, true},
        {"clears itself", [](TContext& c, int tag) { if (tag == 1) c.slot.Set(nullptr); }, {1}, false},
        {"is replaced twice",
         [](TContext& c, int tag) {
             if (tag != 1) return;
             c.slot.Set(Handler(&c, 2));
             c.slot.Set(Handler(&c, 3));
         },
         {1, 3}, true},
        {"fires itself, and the inner call replaces it",
         [](TContext& c, int tag) {
             if (tag != 1) return;
             if (c.depth++ == 0)
                 c.slot.Call();
             else
                 c.slot.Set(Handler(&c, 2));
         },
         {1, 1, 2}, true},
        {"replaces itself and throws",
         [](TContext& c, int tag) {
             if (tag != 1) return;
             c.slot.Set(Handler(&c, 2));
             throw 7;
         },
         {2}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TContext context;
        context.act = c.act;
        context.slot.Set(Handler(&context, 1));
        for (int call = 0; call < 2; ++call) {
            try {
                context.slot.Call();
            } catch (int) {
            }
        }
        EXPECT_EQ(context.log, c.log);
        EXPECT_EQ(static_cast<bool>(context.slot), c.setAfter);
        EXPECT_EQ(static_cast<bool>(context.slot.Get()), c.setAfter);
    }
}

// The replaced handler (and what it holds) lives until its call has returned, and no longer.
TEST(HandlerSlot, ReplacedHandlerIsReleasedWhenItsCallReturns) {
    THandlerSlot<THandler> slot;
    const auto token = std::make_shared<int>(0);
    long heldDuringCall = 0;
    slot.Set([&slot, &heldDuringCall, token] {
        slot.Set([] {});
        heldDuringCall = token.use_count();
    });
    slot.Call();
    EXPECT_EQ(heldDuringCall, 2);
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace qv
