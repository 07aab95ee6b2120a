// SPDX-License-Identifier: Apache-2.0
// Names and messages of the error codes, one row per code.
#include "qvsensor/core/ErrorText.h"

#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

// One code, its constant's name and a sentence for people.
struct TErrorRow {
    uint32_t Code;
    const char* Name;
    const char* Message;
};

// The codes are distinct, so the order of rows does not matter to Find; ERROR_BAD_COMMAND and
// ERROR_GEN_FAILURE share one message.
constexpr TErrorRow kErrors[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS", "no error"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "no such device"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "permission denied"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "the device is not open"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    {ERROR_INVALID_DATA, "ERROR_INVALID_DATA", "the sensor answered with fewer bytes than asked"},
    {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND", "the sensor refused the request"},
    {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", "the sensor refused the request"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", "the answer did not fit"},
    {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", "the sensor did not answer in time"},
    {ERROR_BUSY, "ERROR_BUSY", "in use by another program"},
    {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", "no more items"},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED", "the request was cancelled"},
    {ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE", "the transfer has not finished"},
    {ERROR_IO_PENDING, "ERROR_IO_PENDING", "the transfer is under way"},
    {ERROR_NOT_FOUND, "ERROR_NOT_FOUND", "not found"},
    {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED", "the device is not connected"},
    {ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED", "the device was removed"},
};

// A linear scan over the table; null when no row has the code.
const TErrorRow* Find(uint32_t code) {
    for (const TErrorRow& row : kErrors)
        if (row.Code == code) return &row;
    return nullptr;
}

}  // namespace

const char* ErrorName(uint32_t code) {
    const TErrorRow* row = Find(code);
    // A code without a row gets the fixed name "ERROR_UNKNOWN".
    return row != nullptr ? row->Name : "ERROR_UNKNOWN";
}

std::string ErrorMessage(uint32_t code) {
    const TErrorRow* row = Find(code);
    // A code without a row is shown by number: 42 gives "error 42".
    return row != nullptr ? std::string(row->Message) : "error " + std::to_string(code);
}

bool IsDeviceGoneError(uint32_t code) {
    // A closed or never-valid handle counts as a gone device too, along with removed and
    // disconnected.
    return code == ERROR_DEVICE_REMOVED || code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_INVALID_HANDLE;
}

}  // namespace qv
