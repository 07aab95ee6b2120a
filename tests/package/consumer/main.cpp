// SPDX-License-Identifier: Apache-2.0
// An outside program using the installed library through its one header: errors, results, a context,
// and the answers it gives without a sensor present.
#include <qvsensor/qvsensor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const std::error_code busy = qv::errc::busy;
    Check(busy.category().name() == std::string("qvsensor") && !busy.message().empty(), "error category");
    qv::result<int> answer = 42;
    Check(answer && *answer == 42, "result");
    Check(std::strlen(qv::version()) > 0, "version");

    // An empty device directory of our own: no sensor, and an open that says so.
    char dir[] = "/tmp/qv-consumer-XXXXXX";
    Check(::mkdtemp(dir) != nullptr, "mkdtemp");
    qv::context_options options;
    options.device_dir = dir;
    auto ctx = qv::context::create(options);
    Check(ctx.has_value(), "context::create");
    if (ctx) {
        auto list = ctx->sensors();
        Check(list && list->empty(), "sensors() of an empty directory");
        auto missing = ctx->open("qv0");
        Check(!missing && missing.error().code == qv::errc::not_found, "open of a missing sensor");
    }
    std::remove(dir);

    if (failures == 0) std::puts("consumer: ok");
    return failures == 0 ? 0 : 1;
}
