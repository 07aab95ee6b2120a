// SPDX-License-Identifier: Apache-2.0
// A truthful open: a sensor that lets a request of the open run out of time, or whose connection ends
// during the open, fails the open with that error, and no request of the open is sent after it.
#include "ControlFixture.h"
#include "qvsensor/core/Errors.h"

namespace qv::test {
namespace {

class OpenFailure : public ControlTest {};

TEST_P(OpenFailure, ATimedOutOrBrokenRequestEndsTheOpen) {
    struct TCase {
        const char* Spec;
        uint32_t Error;
        uint8_t LastSent;  ///< the request after which nothing more went out
    };
    const TCase cases[] = {
        {"stall=0x40", ERROR_SEM_TIMEOUT, 0x40},                // the first identity read
        {"stall=0x9C", ERROR_SEM_TIMEOUT, 0x9C},                // a setting read
        {"disconnect=request:0x44", ERROR_DEVICE_REMOVED, 0x44},  // the device goes mid-open
        {"disconnect=request:0xD4", ERROR_DEVICE_REMOVED, 0xD4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        Plug(std::string("fw=33,") + c.Spec);
        ClearLog();
        auto sensor = TComponent::Make<TOrlixUsbQVSensor>(fHost->DevicePath("qv"));
        sensor->RequestTimeout(200);
        EXPECT_FALSE(sensor->Open());
        EXPECT_EQ(sensor->LastError(), c.Error);
        EXPECT_FALSE(sensor->Opened());
        const std::vector<TSent> sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().Request, c.LastSent);
        size_t times = 0;
        for (const TSent& s : sent) times += s.Request == c.LastSent;
        EXPECT_EQ(times, 1u) << "the failed request was sent again";
    }
}

TEST_P(OpenFailure, RefusedReadsDoNotFailTheOpenAndLaterTimeoutsDoNotEndTheConnection) {
    fRequestTimeout = 200;
    Open("fw=33,refuse=0x9C,stall=0x85");
    EXPECT_FALSE(S().Readjust());  // after the open a timed-out request fails alone
    EXPECT_EQ(S().LastError(), ERROR_SEM_TIMEOUT);
    uint16_t w = 0;
    EXPECT_TRUE(S().GetShutterWidth(w));
}

QV_BOTH_TRANSPORTS(OpenFailure);

}  // namespace
}  // namespace qv::test
