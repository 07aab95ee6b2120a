#include "qvsensor/platform/DeviceDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvsensor/platform/Errors.h"

namespace qv {
namespace {

constexpr const char* kDirectoryVariable = "QV_DEVICE_DIR";
constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
constexpr const char* kRuntimeSubdirectory = "/qv";
constexpr const char* kTemporaryPrefix = "/tmp/qv-";
constexpr mode_t kDirectoryMode = 0700;

TPathCheck Refused(uint32_t error, const std::string& path, const std::string& reason) {
    return TPathCheck{error, "device path " + path + ": " + reason};
}

TPathCheck FromErrno(int code, const std::string& path) {
    uint32_t error = (code == ENOENT || code == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return Refused(error, path, std::strerror(code));
}

/// Owner and write bits: the rules shared by the directory and its sockets.
TPathCheck CheckOwner(const struct stat& info, const std::string& path) {
    if (info.st_uid != geteuid())
        return Refused(ERROR_ACCESS_DENIED, path,
                       "owned by user " + std::to_string(info.st_uid) + ", not by the current user");
    return {};
}

std::string ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string DeviceDirectoryPath() {
    const char* configured = std::getenv(kDirectoryVariable);
    if (configured && *configured) return configured;
    const char* runtime = std::getenv(kRuntimeVariable);
    if (runtime && *runtime) return std::string(runtime) + kRuntimeSubdirectory;
    return kTemporaryPrefix + std::to_string(geteuid());
}

TPathCheck CheckDeviceDirectory(const std::string& directory) {
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) return FromErrno(errno, directory);
    if (!S_ISDIR(info.st_mode)) return Refused(ERROR_ACCESS_DENIED, directory, "not a directory");
    if (auto owner = CheckOwner(info, directory); !owner) return owner;
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return Refused(ERROR_ACCESS_DENIED, directory, "writable by group or others (use mode 0700)");
    return {};
}

TPathCheck EnsureDeviceDirectory(const std::string& directory) {
    if (directory.empty()) return Refused(ERROR_FILE_NOT_FOUND, directory, "empty path");
    if (mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return FromErrno(errno, directory);
    return CheckDeviceDirectory(directory);
}

TPathCheck CheckDeviceSocket(const std::string& path) {
    if (auto folder = CheckDeviceDirectory(ParentOf(path)); !folder) return folder;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return FromErrno(errno, path);
    if (!S_ISSOCK(info.st_mode)) return Refused(ERROR_FILE_NOT_FOUND, path, "not a device socket");
    return CheckOwner(info, path);
}

}  // namespace qv
