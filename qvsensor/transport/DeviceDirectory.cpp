// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/transport/DeviceDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qvsensor/core/Errors.h"
#include "qvsensor/core/ThreadAnnotations.h"

namespace qv {
namespace {

// Read first by DeviceDirectoryPath after the override. A variable that is set but empty is
// skipped, as is an empty XDG_RUNTIME_DIR.
constexpr const char* kDirectoryVariable = "QV_DEVICE_DIR";
constexpr const char* kRuntimeVariable = "XDG_RUNTIME_DIR";
constexpr const char* kRuntimeSubdirectory = "/qv";
constexpr const char* kTemporaryPrefix = "/tmp/qv-";
constexpr mode_t kDirectoryMode = 0700;

// The message has the form "device path <path>: <reason>", so each refusal names the path it is
// about.
TPathCheck Refused(uint32_t error, const std::string& path, const std::string& reason) {
    return TPathCheck{error, "device path " + path + ": " + reason};
}

// Only ENOENT and ENOTDIR count as "nothing there". Any other errno, such as EACCES or ELOOP, is
// reported as access denied.
TPathCheck FromErrno(int code, const std::string& path) {
    uint32_t error = (code == ENOENT || code == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return Refused(error, path, std::strerror(code));
}

/// Owner and write bits: the rules shared by the directory and its sockets.
TPathCheck CheckOwner(const struct stat& info, const std::string& path) {
    // Compared with the effective user id, the same id that PeerIsUs and the /tmp fallback use.
    if (info.st_uid != geteuid())
        return Refused(ERROR_ACCESS_DENIED, path,
                       "owned by user " + std::to_string(info.st_uid) + ", not by the current user");
    return {};
}

// Examples: "a" gives ".", "/a" gives "/", and "/x/y/z" gives "/x/y". A trailing slash is cut off,
// so "d/" gives "d", and OpenDeviceSocket then finds an empty name.
std::string ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

namespace {

// Guards gOverride, because any thread may set it or read it.
TMutex gOverrideMutex;
std::string gOverride QV_GUARDED_BY(gOverrideMutex);

}  // namespace

void SetDeviceDirectoryOverride(const std::string& directory) {
    TMutexLock lock(gOverrideMutex);
    gOverride = directory;
}

// Resolution order: the override, then QV_DEVICE_DIR, then XDG_RUNTIME_DIR plus "/qv", then
// "/tmp/qv-" plus the effective uid (for example "/tmp/qv-1000" for euid 1000).
std::string DeviceDirectoryPath() {
    {
        TMutexLock lock(gOverrideMutex);
        if (!gOverride.empty()) return gOverride;
    }
    const char* configured = std::getenv(kDirectoryVariable);
    if (configured && *configured) return configured;
    const char* runtime = std::getenv(kRuntimeVariable);
    if (runtime && *runtime) return std::string(runtime) + kRuntimeSubdirectory;
    return kTemporaryPrefix + std::to_string(geteuid());
}

int OpenDeviceDirectory(const std::string& directory, TPathCheck& check) {
    check = {};
    // The directory itself is opened without following a link and checked through its descriptor, so
    // nothing can be swapped in between the check and the use of the descriptor.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        struct stat link {};
        // With O_NOFOLLOW, a link as the last component fails with ELOOP, or with ENOTDIR when
        // O_DIRECTORY is tested first. lstat then tells a link apart from an ordinary file so that
        // the message names the real cause.
        if (code == ELOOP || (code == ENOTDIR && ::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
            check = Refused(ERROR_ACCESS_DENIED, directory,
                            "a symbolic link (name the directory it points to, if it is yours, in QV_DEVICE_DIR)");
        else if (code == ENOTDIR && ::lstat(directory.c_str(), &link) == 0)
            check = Refused(ERROR_ACCESS_DENIED, directory, "not a directory");
        else
            check = FromErrno(code, directory);
        return -1;
    }
    struct stat info {};
    // Every check reads the opened descriptor rather than the path, so the owner and mode that are
    // judged belong to the directory that will be used.
    if (::fstat(fd, &info) != 0) check = FromErrno(errno, directory);
    else if (!S_ISDIR(info.st_mode)) check = Refused(ERROR_ACCESS_DENIED, directory, "not a directory");
    else if (auto owner = CheckOwner(info, directory); !owner) check = owner;
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        check = Refused(ERROR_ACCESS_DENIED, directory, "writable by group or others (use mode 0700)");
    // The descriptor is handed back only when every check passed. On any refusal it is closed here
    // and -1 is returned with check set.
    if (check) return fd;
    ::close(fd);
    return -1;
}

TPathCheck CheckDeviceDirectory(const std::string& directory) {
    TPathCheck check;
    const int fd = OpenDeviceDirectory(directory, check);
    if (fd >= 0) ::close(fd);
    return check;
}

TPathCheck EnsureDeviceDirectory(const std::string& directory) {
    if (directory.empty()) return Refused(ERROR_FILE_NOT_FOUND, directory, "empty path");
    // EEXIST is not an error here: whatever already exists at the path goes through the full
    // check, so a file or a group-writable directory is refused. The umask can only clear bits of
    // 0700, never add group or other write.
    if (mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return FromErrno(errno, directory);
    return CheckDeviceDirectory(directory);
}

TPathCheck CheckDeviceSocket(const std::string& path) {
    TPathCheck check;
    const int directory = OpenDeviceSocket(path, check);
    if (directory >= 0) ::close(directory);
    return check;
}

// The descriptor answered is the checked parent directory's, not the socket's. The caller reaches
// the socket through PathThroughDirectory.
int OpenDeviceSocket(const std::string& path, TPathCheck& check) {
    const int directory = OpenDeviceDirectory(ParentOf(path), check);
    if (directory < 0) return -1;
    // When the path has no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // path is the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    struct stat info {};
    // fstatat is relative to the checked directory and uses AT_SYMLINK_NOFOLLOW, so a link is
    // examined itself and then refused as "not a device socket".
    if (name.empty() || ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        check = FromErrno(name.empty() ? ENOENT : errno, path);
    else if (!S_ISSOCK(info.st_mode))
        check = Refused(ERROR_FILE_NOT_FOUND, path, "not a device socket");
    else
        check = CheckOwner(info, path);
    if (check) return directory;
    ::close(directory);
    return -1;
}

// For example, descriptor 7 and name "dev" give "/proc/self/fd/7/dev". Resolving it needs /proc to
// be mounted, and the descriptor must stay open until the connect or bind.
std::string PathThroughDirectory(int directory, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

}  // namespace qv
