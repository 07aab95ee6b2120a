// SPDX-License-Identifier: Apache-2.0
// Error codes by name and in words, and the codes that mean the device is gone.
#include <gtest/gtest.h>

#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

// Each row checks a code's name, its message and whether it counts as device gone. Only the
// invalid handle, not connected and removed codes are gone. An unlisted code such as 4242 gets the
// name "ERROR_UNKNOWN" and a message that carries its number.
TEST(ErrorText, EveryCodeHasItsNameAndAMessage) {
    struct TCase {
        uint32_t Code;
        const char* Name;
        const char* Message;
        bool Gone;
    } cases[] = {
        {ERROR_SUCCESS, "ERROR_SUCCESS", "no error", false},
        {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND", "the sensor refused the request", false},
        {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", "the sensor did not answer in time", false},
        {ERROR_BUSY, "ERROR_BUSY", "in use by another program", false},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the device is not open", true},
        {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected", true},
        {ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED", "the device was removed", true},
        {4242, "ERROR_UNKNOWN", "error 4242", false},
    };
    for (const TCase& c : cases) {
        EXPECT_STREQ(ErrorName(c.Code), c.Name);
        EXPECT_EQ(ErrorMessage(c.Code), c.Message);
        // The name is streamed into the failure output, so a failed check shows which code was
        // wrong.
        EXPECT_EQ(IsDeviceGoneError(c.Code), c.Gone) << c.Name;
    }
}

}  // namespace
}  // namespace qv
