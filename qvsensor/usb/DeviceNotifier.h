// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// TDeviceNotifier: tells its owner when a device of a registered interface class arrives or is
/// removed, and on request reports the devices already present as if they had just arrived.
///
/// The device directory is watched with inotify through the owning thread's message loop; the watch is
/// set up (and the directory created, private, when missing) by the first AddInterface, before the
/// directory is first read, so that a device arriving meanwhile is not missed. The notifier remembers
/// which devices it has seen, so an arrival already reported (by FindDevices or an earlier event) is
/// dropped, and a removal is reported once. An overflow of the watch's queue is mended by reading the
/// directory again and reporting the difference. When the directory itself goes away, its devices are
/// reported removed and a new private directory is made and watched at the same path.
///
/// Thread contract: thread-bound: create, use and free the notifier on one thread, which runs its message loop;
/// every handler runs there. Handlers of one registration never nest: while one runs, further events
/// for that registration are dropped (the guard flags). A handler may call AddInterface. An exception
/// thrown by a handler is discarded, and the guard is cleared all the same.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "qvsensor/core/CallTarget.h"
#include "qvsensor/core/Component.h"
#include "qvsensor/core/Guid.h"
#include "qvsensor/core/MessageLoop.h"

namespace qv {

class TUsbHotplug;

/// Handler bound to an object: Sender is the notifier, Name the device path.
using TDeviceNotifyObj = std::function<void(TObject* Sender, const TGUID& GUID, const std::string& Name)>;
/// Plain handler with the same parameters.
using TDeviceNotify = void (*)(TObject* Sender, const TGUID& GUID, const std::string& Name);

/// One registration.
struct TNotifierRecord {
    TGUID GUID;
    TDeviceNotifyObj fOnInsertObj;
    TDeviceNotifyObj fOnRemoveObj;
    TDeviceNotify fOnInsert = nullptr;
    TDeviceNotify fOnRemove = nullptr;
    bool Removing = false;   ///< a remove handler of this record is running
    bool Inserting = false;  ///< an insert handler of this record is running
};

class TDeviceNotifier : public TComponent {
public:
    TDeviceNotifier(TCreateKey key, TComponent* AOwner);
    ~TDeviceNotifier() override;

    /// Registers guid with the current default handlers (copied now).
    bool AddInterface(const TGUID& guid);
    /// Registers guid with handlers bound to objects.
    bool AddInterface(const TGUID& guid, TDeviceNotifyObj OnInsertObj, TDeviceNotifyObj OnRemoveObj);
    /// Registers guid with plain handlers.
    bool AddInterface(const TGUID& guid, TDeviceNotify OnInsert, TDeviceNotify OnRemove);
    /// Lambdas and other callables (and nullptr) go to the form bound to objects.
    template <class FInsert, class FRemove>
        requires(std::is_constructible_v<TDeviceNotifyObj, FInsert &&> &&
                 std::is_constructible_v<TDeviceNotifyObj, FRemove &&>)
    bool AddInterface(const TGUID& guid, FInsert&& OnInsertObj, FRemove&& OnRemoveObj) {
        return AddInterface(guid, TDeviceNotifyObj(std::forward<FInsert>(OnInsertObj)),
                            TDeviceNotifyObj(std::forward<FRemove>(OnRemoveObj)));
    }

    /// Reports every present device of every registration (in registration order, each in enumeration
    /// order) to the registration's insert handler; a registration whose handler is running is skipped.
    void FindDevices();

    const TDeviceNotifyObj& OnInsertDefault() const { return fOnInsertObj; }
    void OnInsertDefault(TDeviceNotifyObj handler) { fOnInsertObj = std::move(handler); }
    const TDeviceNotifyObj& OnRemoveDefault() const { return fOnRemoveObj; }
    void OnRemoveDefault(TDeviceNotifyObj handler) { fOnRemoveObj = std::move(handler); }

    /// 0 after a successful registration; otherwise why the most recent one failed.
    int32_t LastError() const { return fLastError; }
    int32_t InterfaceCount() const { return static_cast<int32_t>(fNotifiers.size()); }

private:
    bool RegisterInterface(std::unique_ptr<TNotifierRecord> record);
    bool StartWatching();
    void StopWatching();
    void ReadEvents();
    void Rescan();
    void DeviceArrived(const std::string& name);
    void DeviceRemoved(const std::string& name);
    void DirectoryLost();
    /// A connection to the device at path ended (DeviceFile's loss report): the device is removed even
    /// when its socket file stays behind.
    void ConnectionLost(const std::string& path);
    /// A broadcast: the first registration of guid gets it, unless one of its handlers is running.
    void Broadcast(bool arrival, const std::string& path);
    /// Runs the insert or remove handler of record under its guard flag.
    void Notify(TNotifierRecord& record, bool arrival, const TGUID& guid, const std::string& path);
    TNotifierRecord* FindNotifier(const TGUID& guid);

    TMessageLoop& fLoop;
    TDeviceNotifyObj fOnInsertObj;
    TDeviceNotifyObj fOnRemoveObj;
    std::vector<std::unique_ptr<TNotifierRecord>> fNotifiers;  ///< records never move
    int32_t fLastError = 0;

    std::string fDirectory;          ///< the watched directory, as device paths begin
    int fInotify = -1;
    TLoopHandle fWatch = 0;
    std::set<std::string> fPresent;  ///< entry names of the devices seen present
    /// Loss reports come from whichever thread noticed them and are posted here.
    std::unique_ptr<TCallTarget> fLossTarget;
    uint64_t fLossCookie = 0;
    std::unique_ptr<TUsbHotplug> fUsb;  ///< USB sensors: watched from the first registration on
};

}  // namespace qv
