// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/core/OwnerThread.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

void TOwnerThread::Violated(const char* function, const char* rule) {
    std::fprintf(stderr, "qvsensor: thread contract broken: %s was called on a thread that does not own the object; %s\n",
                 function, rule);
    // abort need not flush open streams, so the message is flushed first to make sure it reaches
    // the terminal or log before the program stops.
    std::fflush(stderr);
    std::abort();
}

}  // namespace qv
