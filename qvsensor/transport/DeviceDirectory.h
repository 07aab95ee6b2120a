// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The device directory: the folder whose Unix-domain sockets are the present devices.
///
/// Where it is: `$QV_DEVICE_DIR`, else `$XDG_RUNTIME_DIR/qv`, else `/tmp/qv-<uid>`. Whoever can
/// create or replace a socket in it can pose as a device and feed the host anything, so the folder
/// must belong to the current user and be writable by nobody else, and a socket is used only when
/// the current user owns it. These checks read the file system and hold no state; they are safe from
/// any thread.
///
/// Thread contract: thread-safe (no state).

#include <cstdint>
#include <string>

namespace qv {

/// Outcome of a check: ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND (nothing there) or
/// ERROR_ACCESS_DENIED (there, but not safe to use), with a sentence that names the path and the reason.
struct TPathCheck {
    uint32_t Error = 0;
    std::string Message;

    explicit operator bool() const { return Error == 0; }
};

/// The device directory's path: the override when one is set, else as the environment says; touches
/// nothing on disk.
std::string DeviceDirectoryPath();

/// Sets the directory DeviceDirectoryPath answers for the whole process (empty: the environment's
/// again). Unlike setting the environment variable, this is safe while other threads look it up.
void SetDeviceDirectoryOverride(const std::string& directory);

/// Checks an existing directory: a directory (not a symbolic link to one: a link planted in a shared
/// folder would lead us into someone else's directory) that the current user owns and that neither
/// group nor others may write.
TPathCheck CheckDeviceDirectory(const std::string& directory);
/// Opens the directory without following a link and checks it as CheckDeviceDirectory does, through
/// the descriptor: answers it (the caller closes it) or -1 with check telling why.
int OpenDeviceDirectory(const std::string& directory, TPathCheck& check);

/// Creates the directory with mode 0700 when it is missing (its parent must exist), then checks it as
/// CheckDeviceDirectory does. An existing directory keeps its mode: a wrong one is refused, not repaired.
TPathCheck EnsureDeviceDirectory(const std::string& directory);

/// Checks a device path before connecting to it: a socket (not a link to one) that the current user
/// owns, inside a directory that passes CheckDeviceDirectory.
TPathCheck CheckDeviceSocket(const std::string& path);
/// As CheckDeviceSocket, answering the checked directory's descriptor (the caller closes it) or -1.
int OpenDeviceSocket(const std::string& path, TPathCheck& check);

/// A path that reaches name inside the directory open as descriptor directory (through /proc), so
/// that a connect or bind lands in the directory that was checked, whatever its path now names.
std::string PathThroughDirectory(int directory, const std::string& name);

}  // namespace qv
