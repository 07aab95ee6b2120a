// SPDX-License-Identifier: Apache-2.0
#include "qvsensor/usb/DeviceNotifier.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/usb/DeviceInterfaces.h"
#include "qvsensor/usb/UsbHotplug.h"
#include "qvsensor/transport/LibUsbDevice.h"

namespace qv {
namespace {

constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Room for sixteen events that each carry a name of the longest length plus its terminating NUL;
// with a 16-byte inotify_event and NAME_MAX 255 that is 16 * 272 = 4352 bytes, and one read may
// return fewer events when names are shorter.
constexpr size_t kEventBufferSize = 16 * (sizeof(inotify_event) + NAME_MAX + 1);

/// Clears a guard flag however the handler under it ends.
class TGuardFlag {
public:
    // The destructor runs on every exit from the scope that holds the guard, so a record's
    // Inserting or Removing flag never stays set after its handler ends.
    explicit TGuardFlag(bool& flag) : fFlag(flag) { fFlag = true; }
    ~TGuardFlag() { fFlag = false; }
    TGuardFlag(const TGuardFlag&) = delete;
    TGuardFlag& operator=(const TGuardFlag&) = delete;

private:
    bool& fFlag;
};

/// The entry name of path when it lies directly in directory; empty otherwise.
std::string EntryNameIn(const std::string& directory, const std::string& path) {
    // Worked cases with directory "/d": "/d/s1" gives "s1"; "/d" and "/d/" are too short and give
    // empty; "/dx/s" fails the '/' test and gives empty.
    if (path.size() <= directory.size() + 1 || path.compare(0, directory.size(), directory) != 0 ||
        path[directory.size()] != '/')
        return {};
    return path.substr(directory.size() + 1);
}

}  // namespace

TDeviceNotifier::TDeviceNotifier(TCreateKey key, TComponent* AOwner)
    : TComponent(key, AOwner), fLoop(TMessageLoop::Current()), fLossTarget(std::make_unique<TCallTarget>()) {
    // The lambda may run on any thread, so it only posts ConnectionLost through the target; the
    // call then runs on the loop thread, and posts still pending when fLossTarget is reset are not
    // run.
    const TCallTargetRef target = fLossTarget->Ref();
    fLossCookie = AddDeviceLossHandler(
        [this, target](const std::string& path) { target.Post([this, path] { ConnectionLost(path); }); });
}

// The order matters: the hotplug watcher goes first so it can no longer call Broadcast, the loss
// handler is removed before its target is freed, and only then is the inotify descriptor closed.
TDeviceNotifier::~TDeviceNotifier() {
    fUsb.reset();
    RemoveDeviceLossHandler(fLossCookie);  // waits for a report in progress
    fLossTarget.reset();                   // drops the reports not yet handled
    StopWatching();
    fNotifiers.clear();
}

bool TDeviceNotifier::AddInterface(const TGUID& guid) {
    auto record = std::make_unique<TNotifierRecord>();
    record->GUID = guid;
    record->fOnInsertObj = fOnInsertObj;
    record->fOnRemoveObj = fOnRemoveObj;
    return RegisterInterface(std::move(record));
}

bool TDeviceNotifier::AddInterface(const TGUID& guid, TDeviceNotifyObj OnInsertObj, TDeviceNotifyObj OnRemoveObj) {
    auto record = std::make_unique<TNotifierRecord>();
    record->GUID = guid;
    record->fOnInsertObj = std::move(OnInsertObj);
    record->fOnRemoveObj = std::move(OnRemoveObj);
    return RegisterInterface(std::move(record));
}

bool TDeviceNotifier::AddInterface(const TGUID& guid, TDeviceNotify OnInsert, TDeviceNotify OnRemove) {
    auto record = std::make_unique<TNotifierRecord>();
    record->GUID = guid;
    record->fOnInsert = OnInsert;
    record->fOnRemove = OnRemove;
    return RegisterInterface(std::move(record));
}

// When watching cannot start the record is discarded and fLastError keeps the reason, so
// InterfaceCount does not grow on failure.
bool TDeviceNotifier::RegisterInterface(std::unique_ptr<TNotifierRecord> record) {
    if (!StartWatching()) return false;
    fLastError = ERROR_SUCCESS;
    fNotifiers.push_back(std::move(record));  // duplicates of a GUID are kept, as registered
    return true;
}

bool TDeviceNotifier::StartWatching() {
    // A nonzero fWatch means the descriptor, the directory and fPresent are already set up, so
    // later registrations reuse them.
    if (fWatch != 0) return true;
    std::string directory = DeviceDirectoryForPaths();
    if (TPathCheck check = EnsureDeviceDirectory(directory); !check) {
        OutputDebugString(check.Message);
        fLastError = static_cast<int32_t>(check.Error);
        return false;
    }
    // Non-blocking is needed because ReadEvents reads until read returns no more data rather than
    // blocking.
    int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0 || inotify_add_watch(descriptor, directory.c_str(), kWatchedEvents) < 0) {
        fLastError = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        OutputDebugString("device notifier: cannot watch " + directory + ": " + std::strerror(errno));
        if (descriptor >= 0) close(descriptor);
        return false;
    }
    fWatch = fLoop.WatchFd(descriptor, EPOLLIN, [this](uint32_t) { ReadEvents(); });
    if (fWatch == 0) {
        fLastError = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        close(descriptor);
        return false;
    }
    // fInotify and fDirectory are set only once the loop has accepted the watch, so a failure
    // leaves both unchanged.
    fInotify = descriptor;
    fDirectory = directory;
    if (!fUsb)  // USB sensors beside the sockets, with the same GUID
        fUsb = std::make_unique<TUsbHotplug>(fLoop, [this](bool arrival, const std::string& path) { Broadcast(arrival, path); });
    // Read the directory only now that the watch is in place: what arrives meanwhile is in both, and
    // the set drops the second report.
    fPresent.clear();
    uint32_t status = 0;
    TDeviceInterfaceClass present(GUID_DEVINTERFACE_QVSENSOR, status);
    // USB device paths are left to the hotplug watcher; only entries of the directory go into
    // fPresent.
    for (const auto& path : present.InfoSet())
        if (!IsUsbDevicePath(path)) fPresent.insert(EntryNameIn(fDirectory, path));
    return true;
}

void TDeviceNotifier::StopWatching() {
    // StopWatching is idempotent; setting fInotify to -1 is what makes a running ReadEvents leave
    // its loops.
    if (fWatch != 0) fLoop.UnwatchFd(fWatch);
    fWatch = 0;
    if (fInotify >= 0) close(fInotify);
    fInotify = -1;
}

void TDeviceNotifier::ReadEvents() {
    alignas(inotify_event) char buffer[kEventBufferSize];
    const int source = fInotify;  // a lost directory replaces the descriptor: stop reading the old one
    while (fInotify == source && source >= 0) {
        ssize_t length = read(source, buffer, sizeof buffer);
        if (length <= 0) return;  // EAGAIN: all read
        // The check on fInotify stops processing the rest of a buffer once DirectoryLost has
        // replaced the descriptor.
        for (ssize_t offset = 0; offset < length && fInotify == source;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // event->len already counts the name with its NUL and padding, so header plus len
            // lands on the next event.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            std::string name = event->len ? std::string(event->name) : std::string();
            // The order of tests gives an overflow priority over everything else, then the loss of
            // the directory itself, which includes IN_IGNORED sent after the watch is removed.
            if (event->mask & IN_Q_OVERFLOW)
                Rescan();
            else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                DirectoryLost();
            else if (event->mask & (IN_CREATE | IN_MOVED_TO))
                DeviceArrived(name);
            else if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                DeviceRemoved(name);
        }
    }
}

void TDeviceNotifier::DeviceArrived(const std::string& name) {
    // Entries that are not device sockets are ignored; a name already in fPresent makes insert
    // return false, so a duplicate arrival is dropped.
    if (!IsDeviceSocket(fDirectory, name) || !fPresent.insert(name).second) return;
    Broadcast(true, fDirectory + "/" + name);
}

void TDeviceNotifier::DeviceRemoved(const std::string& name) {
    // Only names recorded as present are reported, so each removal is broadcast once whether it
    // comes from inotify, a rescan or a lost connection.
    if (fPresent.erase(name) == 0) return;
    Broadcast(false, fDirectory + "/" + name);
}

void TDeviceNotifier::ConnectionLost(const std::string& path) {
    const std::string name = EntryNameIn(fDirectory, path);
    // Paths outside fDirectory, such as USB device paths, give an empty name and are ignored.
    if (!name.empty()) DeviceRemoved(name);
}

void TDeviceNotifier::Rescan() {
    uint32_t status = 0;
    TDeviceInterfaceClass present(GUID_DEVINTERFACE_QVSENSOR, status);
    std::set<std::string> now;
    for (const auto& path : present.InfoSet())
        if (!IsUsbDevicePath(path)) now.insert(EntryNameIn(fDirectory, path));
    // Iterating over a copy is required because DeviceRemoved erases from fPresent. Example:
    // before {a,b} and now {b,c} reports a removed, then c arrived.
    std::set<std::string> before = fPresent;
    for (const auto& name : before)
        if (!now.count(name)) DeviceRemoved(name);
    for (const auto& name : now)
        if (!before.count(name)) DeviceArrived(name);
}

void TDeviceNotifier::DirectoryLost() {
    OutputDebugString("device notifier: the device directory " + fDirectory + " went away; making it again");
    StopWatching();
    std::set<std::string> gone;
    // fPresent is emptied before any broadcast, so a handler that triggers another removal finds
    // nothing left to report twice.
    gone.swap(fPresent);
    for (const auto& name : gone) Broadcast(false, fDirectory + "/" + name);
    // Devices of a later run of the device side appear in a new directory at the same path.
    if (!StartWatching()) return;
    // A copy is used because handlers may change fPresent while it is being walked.
    for (const auto& name : std::set<std::string>(fPresent)) Broadcast(true, fDirectory + "/" + name);
}

// The first record with a matching GUID wins; later duplicates of that GUID never receive
// broadcasts.
TNotifierRecord* TDeviceNotifier::FindNotifier(const TGUID& guid) {
    for (auto& record : fNotifiers)
        if (record->GUID == guid) return record.get();
    return nullptr;
}

void TDeviceNotifier::Broadcast(bool arrival, const std::string& path) {
    const TGUID& guid = GUID_DEVINTERFACE_QVSENSOR;  // the class every device of the directory exposes
    TNotifierRecord* record = FindNotifier(guid);
    // Events that arrive while either handler of the record is running are dropped, not queued.
    if (!record || record->Inserting || record->Removing) return;
    Notify(*record, arrival, guid, path);
}

void TDeviceNotifier::Notify(TNotifierRecord& record, bool arrival, const TGUID& guid, const std::string& path) {
    TGuardFlag guard(arrival ? record.Inserting : record.Removing);
    // Copies: a handler may replace the default handlers (or add records) while it runs.
    TDeviceNotifyObj method = arrival ? record.fOnInsertObj : record.fOnRemoveObj;
    TDeviceNotify plain = arrival ? record.fOnInsert : record.fOnRemove;
    TDeviceNotifyObj fallback = arrival ? fOnInsertObj : fOnRemoveObj;
    try {
        // Precedence: the record's object handler, then its plain handler, then the notifier's
        // current default of the same direction.
        if (method)
            method(this, guid, path);
        else if (plain)
            plain(this, guid, path);
        else if (fallback)
            fallback(this, guid, path);
    } catch (...) {
        LogHandlerException("device notifier (" + path + ")", arrival ? "OnInsert" : "OnRemove");
    }
}

void TDeviceNotifier::FindDevices() {
    // Records are reached by index because a handler may append to fNotifiers; the count is fixed
    // at entry.
    const size_t registered = fNotifiers.size();  // records added by a handler are not visited now
    for (size_t i = 0; i < registered; ++i) {
        TNotifierRecord& record = *fNotifiers[i];
        TUsbDeviceEnumerator devices(record.GUID);
        for (int32_t index = 0; index < devices.Count(); ++index) {
            // The flag test matters when FindDevices is called from inside one of this record's
            // handlers; Notify clears the flag again before it returns.
            if (record.Inserting || record.Removing) continue;
            const std::string& path = devices.DeviceInfo(index)->Path();
            if (IsUsbDevicePath(path) && fUsb) fUsb->MarkPresent(path);
            if (DeviceDirectoryExposes(record.GUID) && !IsUsbDevicePath(path)) {
                std::string name = EntryNameIn(fDirectory, path);
                // Entering the name here makes a queued inotify arrival for the same entry fail in
                // DeviceArrived.
                if (!name.empty()) fPresent.insert(name);  // its arrival event, if still queued, is a duplicate
            }
            // Every enumerated device is reported, even one already present in fPresent.
            Notify(record, true, record.GUID, path);
        }
    }
}

}  // namespace qv
