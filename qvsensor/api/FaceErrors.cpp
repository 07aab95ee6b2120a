// SPDX-License-Identifier: Apache-2.0
// The API's error category and the mapping of the engine's error codes onto it.
#include "qvsensor/api/FaceEngine.h"

#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"

namespace qv {
namespace {

class TSensorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qvsensor"; }
    // Maps a numeric errc value to its text. A value outside the listed enumerators falls out of
    // the switch and gets the generic form, so 99 gives "error 99".
    std::string message(int code) const override {
        // The engine's texts (core/ErrorText) where one says it, else the API's own.
        switch (static_cast<errc>(code)) {
            case errc::not_found: return "no such sensor or setting";
            case errc::busy: return ErrorMessage(ERROR_BUSY);
            case errc::removed: return ErrorMessage(ERROR_DEVICE_REMOVED);
            case errc::timeout: return ErrorMessage(ERROR_SEM_TIMEOUT);
            case errc::refused: return ErrorMessage(ERROR_BAD_COMMAND);
            case errc::not_supported: return "this sensor's firmware cannot do it (nothing was sent)";
            case errc::invalid_argument: return "invalid argument";
            case errc::access_denied: return ErrorMessage(ERROR_ACCESS_DENIED);
            case errc::bad_file: return "the file cannot be used";
            case errc::closed: return "the sensor is closed";
            case errc::io_error: return "input/output error";
            case errc::cancelled: return ErrorMessage(ERROR_OPERATION_ABORTED);
            case errc::end_of_stream: return "the recording has no more frames";
        }
        return "error " + std::to_string(code);
    }
};

}  // namespace

// The function-local static is built once, on first use, with thread-safe initialisation from the
// language. Every caller gets the same object, and std::error_code compares categories by address,
// so codes made anywhere in the library compare equal.
const std::error_category& sensor_category() noexcept {
    static const TSensorCategory category;
    return category;
}

// Pairs the enumerator's integer value with the single category object above.
std::error_code make_error_code(errc code) noexcept { return {static_cast<int>(code), sensor_category()}; }

// Folds the engine's error numbers onto the API's coarser errc, so several engine codes can share
// one errc. ERROR_INVALID_HANDLE, ERROR_DEVICE_NOT_CONNECTED and ERROR_DEVICE_REMOVED all become
// removed. Any code not listed, including an unknown one, becomes io_error.
errc ErrcOfEngineError(uint32_t code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_NOT_FOUND: return errc::not_found;
        case ERROR_ACCESS_DENIED: return errc::access_denied;
        case ERROR_BUSY: return errc::busy;
        case ERROR_INVALID_HANDLE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED: return errc::removed;
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE: return errc::refused;
        case ERROR_INVALID_PARAMETER: return errc::invalid_argument;
        case ERROR_SEM_TIMEOUT: return errc::timeout;
        case ERROR_OPERATION_ABORTED: return errc::cancelled;
        default: return errc::io_error;
    }
}

// The errc comes from the mapping, while the text is the caller's context followed by the engine's
// own message for the raw code. For example, what "cannot open" with ERROR_BUSY gives "cannot
// open: " followed by ERROR_BUSY's text.
error EngineError(uint32_t code, const std::string& what) {
    return error{ErrcOfEngineError(code), what + ": " + ErrorMessage(code)};
}

const char* version() noexcept { return QV_VERSION; }

}  // namespace qv
