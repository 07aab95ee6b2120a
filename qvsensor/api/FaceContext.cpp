// SPDX-License-Identifier: Apache-2.0
// qv::context: the event thread, discovery, hot-plug and opening by path, name or serial.
#include "qvsensor/api/FaceEngine.h"

#include <poll.h>

#include <algorithm>
#include <future>
#include <set>

#include "qvsensor/core/DebugOutput.h"
#include "qvsensor/transport/DeviceDirectory.h"
#include "qvsensor/transport/DeviceFile.h"
#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"
#include "qvsensor/transport/LibUsbDevice.h"
#include "qvsensor/sensor/OrlixSerials.h"
#include "qvsensor/sensor/SensorNames.h"
#include "qvsensor/usb/DeviceInterfaces.h"

namespace qv {
namespace {

/// How often the open sensors are looked for, beside the notifier's removals: a socket whose
/// connection broke without a removal is found within this time.
constexpr uint32_t kPresenceCheckMs = 250;

/// The sensors open through any context of this process: a second open of one is busy, whatever the
/// transport lets through.
TMutex gOpenMutex;
// Holds paths as given to ClaimPath, compared as exact strings. It is shared by every context of
// the process and touched only under gOpenMutex.
std::set<std::string> gOpenPaths QV_GUARDED_BY(gOpenMutex);

// True only for the first claim of a path; later claims get false until ReleasePath, and open
// turns that false into busy.
bool ClaimPath(const std::string& path) {
    TMutexLock lock(gOpenMutex);
    return gOpenPaths.insert(path).second;
}

void ReleasePath(const std::string& path) {
    TMutexLock lock(gOpenMutex);
    gOpenPaths.erase(path);
}

/// The device paths present, in enumeration order; an error when the device directory is refused.
result<std::vector<std::string>> PresentPaths() {
    std::vector<std::string> paths;
    const std::string directory = DeviceDirectoryForPaths();
    // A missing device directory is accepted; any other refusal of it is returned with its mapped
    // code.
    if (const TPathCheck check = CheckDeviceDirectory(directory); !check && check.Error != ERROR_FILE_NOT_FOUND)
        return error{ErrcOfEngineError(check.Error), check.Message};
    TUsbDeviceEnumerator enumerator(GUID_DEVINTERFACE_QVSENSOR);
    // A failed enumeration is an error only when it found nothing and the directory itself checks
    // out; if some devices were found, the partial list is used.
    if (!enumerator.EnumDevices() && enumerator.Count() == 0 && CheckDeviceDirectory(directory))
        return error{errc::io_error, "cannot read the device directory " + directory};
    for (int32_t i = 0; i < enumerator.Count(); ++i) paths.push_back(enumerator.DeviceInfo(i)->Path());
    return paths;
}

// USB paths have no name; other paths are named by their last component. "/dev/qv/left" gives
// "left", and a path without a slash is its own name.
std::string NameOfPath(const std::string& path) {
    if (IsUsbDevicePath(path)) return {};
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace detail {

// fState is shared so the event thread's lambda holds its own reference and still finds it after
// the thread is detached.
context_impl::context_impl(bool ownThread) : fOwnThread(ownThread), fState(std::make_shared<TLoopState>()) {}

bool context_impl::Start() {
    // Without a thread of its own, the calling thread's message loop becomes the event loop, and
    // that thread must then run it through dispatch().
    if (!fOwnThread) {
        fState->Loop = &TMessageLoop::Current();
        fAppTarget = std::make_unique<TCallTarget>();
        fState->Target = fAppTarget->Ref();
        fState->ThreadId = std::this_thread::get_id();
        return true;
    }
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    try {
        // The thread publishes its loop, call target and id in fState and only then signals ready.
        // Capturing ready by reference holds because Start waits below until set_value has run.
        fThread = std::thread([state = fState, &ready] {
            TMessageLoop& loop = TMessageLoop::Current();
            TCallTarget target;
            state->Loop = &loop;
            state->Target = target.Ref();
            state->ThreadId = std::this_thread::get_id();
            ready.set_value();
            loop.RunUntil([&state] { return state->Stop.load(); });
        });
    } catch (const std::system_error&) {
        // A thread that cannot be made leaves Start returning false, which create reports as
        // io_error.
        return false;
    }
    // No Call may run before Loop, Target and ThreadId are set, so Start returns only after the
    // thread has set them.
    started.wait();
    return true;
}

context_impl::~context_impl() {
    // The engine's objects end on the event thread; then the thread itself.
    Call([this] {
        // The cleanup runs on the event thread, where the timer, notifier and callbacks live; Stop
        // is set last so the loop ends after the cleanup.
        if (fPresenceTimer != 0 && fState->Loop != nullptr) fState->Loop->KillTimer(fPresenceTimer);
        fPresenceTimer = 0;
        fNotifier.reset();
        fHotplug.clear();
        fState->Stop = true;
    });
    if (fThread.joinable()) {
        // Wakes the loop so that RunUntil re-reads Stop without waiting for other work.
        fState->Target.Nudge();
        // Joining from the event thread itself would never return, so when the last reference goes
        // inside one of its callbacks, the thread is detached. fState stays alive through the
        // lambda's copy.
        if (fThread.get_id() == std::this_thread::get_id())
            fThread.detach();  // dropped by its own callback: the thread ends when the callback returns
        else
            fThread.join();
    }
}

// On the event thread the call runs inline, because sending to its own queue and waiting would
// never return. Elsewhere it goes through the target, and callers treat false as the context
// having ended. Callers read what the call wrote right after it returns.
bool context_impl::Call(const std::function<void()>& call) const {
    if (OnEventThread()) {
        call();
        return true;
    }
    return fState->Target.Send(call);
}

bool context_impl::EnsureNotifier() {
    // One notifier serves the whole context; a failed AddInterface drops it so that a later call
    // tries again.
    if (fNotifier) return true;
    fNotifier = TComponent::Make<TDeviceNotifier>();
    const bool ok = fNotifier->AddInterface(
        GUID_DEVINTERFACE_QVSENSOR,
        [this](TObject*, const TGUID&, const std::string& path) { DeviceChanged(true, path); },
        [this](TObject*, const TGUID&, const std::string& path) { DeviceChanged(false, path); });
    if (!ok) fNotifier.reset();
    return ok;
}

void context_impl::DeviceChanged(bool arrived, const std::string& path) {
    // Removals mark matching open sensors before any callback runs, so a callback finds them
    // already marked.
    if (!arrived)
        for (sensor_impl* sensor : fOpen)
            if (SameDevicePath(sensor->Path, path)) sensor->MarkRemoved();
    // A copy: a callback may subscribe or unsubscribe.
    std::vector<std::shared_ptr<hotplug_callback>> callbacks;
    // Shared pointers are copied, so a callback that unsubscribes erases only the map entry, while
    // its own function object stays alive until this loop ends.
    for (const auto& [id, callback] : fHotplug) callbacks.push_back(callback);
    const hotplug_event event{arrived, path};
    for (const auto& callback : callbacks) {
        try {
            (*callback)(event);
        } catch (...) {
            // A failing callback does not stop the others.
            LogHandlerException(path, arrived ? "hot-plug (arrival)" : "hot-plug (removal)");
        }
    }
}

void context_impl::CheckPresence() {
    // Walks a copy of fOpen, so the list may change while sensors are being marked removed.
    for (sensor_impl* sensor : std::vector<sensor_impl*>(fOpen)) {
        // A socket sensor whose connection is up is there without a probe (a probe is a connection the
        // device must accept, four times a second per sensor); a connection that ended, or a USB
        // sensor, is looked for as usual.
        if (sensor->Engine && !IsUsbDevicePath(sensor->Path) && DeviceConnectionError(sensor->Engine->Handle()) == 0)
            continue;
        // Every sensor not skipped above is looked for by its path. An absent one gets the same
        // removal mark that a notifier removal gives.
        if (!FaceDevicePresent(sensor->Path)) sensor->MarkRemoved();
    }
}

void context_impl::SensorOpened(sensor_impl* sensor) {
    // The first open starts one repeating 250 ms presence timer for the whole context. A failure
    // of EnsureNotifier is ignored, since that timer still finds removals.
    fOpen.push_back(sensor);
    EnsureNotifier();  // removals reach the sensor at once; the presence check is the fallback
    if (fPresenceTimer == 0)
        fPresenceTimer = fState->Loop->StartTimer(kPresenceCheckMs, true, [this] { CheckPresence(); });
}

void context_impl::SensorClosed(sensor_impl* sensor) {
    // Removes every entry for this sensor. The timer stops with the last open sensor and starts
    // again with the next open.
    fOpen.erase(std::remove(fOpen.begin(), fOpen.end(), sensor), fOpen.end());
    if (fOpen.empty() && fPresenceTimer != 0) {
        fState->Loop->KillTimer(fPresenceTimer);
        fPresenceTimer = 0;
    }
}

uint64_t context_impl::AddHotplug(hotplug_callback callback) {
    // Ids only grow, so the id of a removed callback is never given to a new one.
    const uint64_t id = fNextHotplugId++;
    fHotplug.emplace(id, std::make_shared<hotplug_callback>(std::move(callback)));
    return id;
}

// Erasing an absent id does nothing, so a second removal is harmless.
void context_impl::RemoveHotplug(uint64_t id) { fHotplug.erase(id); }

}  // namespace detail

// subscription

subscription::subscription() noexcept = default;
subscription::subscription(std::weak_ptr<detail::context_impl> owner, std::uint64_t id) noexcept
    : fOwner(std::move(owner)), fId(id) {}
// The moved-from handle keeps id 0, so its destructor and reset do nothing.
subscription::subscription(subscription&& other) noexcept
    : fOwner(std::move(other.fOwner)), fId(std::exchange(other.fId, 0)) {}
// Any callback this handle held is removed before it takes over the other's.
subscription& subscription::operator=(subscription&& other) noexcept {
    if (this != &other) {
        reset();
        fOwner = std::move(other.fOwner);
        fId = std::exchange(other.fId, 0);
    }
    return *this;
}
subscription::~subscription() { reset(); }

void subscription::reset() {
    // fId is zeroed first, so a removal runs at most once. A context that has already ended has
    // nothing left to remove.
    const uint64_t id = std::exchange(fId, 0);
    if (id == 0) return;
    if (std::shared_ptr<detail::context_impl> owner = fOwner.lock()) {
        detail::context_impl* c = owner.get();
        // The removal runs on the event thread, where fHotplug is kept; c stays valid because
        // owner holds the context for the whole Call.
        c->Call([c, id] { c->RemoveHotplug(id); });
    }
    fOwner.reset();
}

// False after reset, after a move away, or once the context is gone, even though no removal ran in
// that last case.
bool subscription::active() const noexcept { return fId != 0 && !fOwner.expired(); }

// context

context::context(std::shared_ptr<detail::context_impl> impl) noexcept : fImpl(std::move(impl)) {}

result<context> context::create(const context_options& options) {
    // A non-empty device_dir is checked first. A missing directory is accepted; any other refusal
    // ends create before the override is set.
    if (!options.device_dir.empty()) {
        if (const TPathCheck check = CheckDeviceDirectory(options.device_dir);
            !check && check.Error != ERROR_FILE_NOT_FOUND)
            return error{ErrcOfEngineError(check.Error), check.Message};
        SetDeviceDirectoryOverride(options.device_dir);
    }
    auto impl = std::make_shared<detail::context_impl>(options.own_thread);
    if (!impl->Start()) return error{errc::io_error, "cannot start the event thread"};
    return context(std::move(impl));
}

bool context::owns_thread() const noexcept { return fImpl && fImpl->OwnsThread(); }

int context::fd() const {
    // Only a context without its own thread has a descriptor to wait on, and only its creating
    // thread gets it; every other case gives -1.
    if (!fImpl || fImpl->OwnsThread() || !fImpl->OnEventThread()) return -1;
    return fImpl->Loop()->Fd();
}

result<void> context::dispatch(std::chrono::milliseconds timeout) {
    if (!fImpl) return error{errc::closed, "an empty context"};
    if (fImpl->OwnsThread()) return error{errc::invalid_argument, "the context runs an event thread of its own"};
    if (!fImpl->OnEventThread())
        return error{errc::invalid_argument, "dispatch() runs on the thread that made the context"};
    TMessageLoop& loop = *fImpl->Loop();
    // Wait for the loop's descriptor (work, a due timer) at most timeout, then run what is ready.
    int wait = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
    const int next = loop.NextTimeoutMs();
    if (next >= 0) wait = std::min(wait, next);
    pollfd p{loop.Fd(), POLLIN, 0};
    ::poll(&p, 1, wait);
    // Pending work runs whether poll woke for the descriptor, timed out or was interrupted.
    loop.ProcessPending();
    return {};
}

namespace {

/// Sensors open through this context are not asked again: their handle knows who they are. False when
/// the context has ended.
bool FillOpenHere(detail::context_impl& context, std::vector<sensor_info>& infos) {
    detail::context_impl* c = &context;
    // fOpen belongs to the event thread, so the match runs there. An open sensor's identity fills
    // its entry, matched with SameDevicePath rather than by exact text.
    return c->Call([c, &infos] {
        for (detail::sensor_impl* open : c->OpenSensors())
            for (sensor_info& info : infos)
                if (SameDevicePath(info.path, open->Path)) {
                    info.open_here = true;
                    info.transport = open->Identity.transport;
                    info.serial = open->Identity.serial;
                    info.serial_bytes = open->Identity.serial_bytes;
                    info.model = open->Identity.model;
                    info.model_type = open->Identity.model_type;
                    info.firmware = open->Identity.firmware;
                    info.hardware = open->Identity.hardware;
                    info.protocol_major = open->Identity.protocol_major;
                    info.protocol_minor = open->Identity.protocol_minor;
                }
    });
}

}  // namespace

result<std::vector<sensor_info>> context::sensors(std::chrono::milliseconds probe_timeout) const {
    result<std::vector<sensor_info>> infos = present_sensors();
    if (!infos) return infos.error();
    // The probe time-out is held to 1 ms .. 60 s: 0 ms probes with 1 ms, and 120 s with 60 s.
    const int64_t ms = std::clamp<int64_t>(probe_timeout.count(), 1, 60000);
    ProbeSensors(*infos, static_cast<uint32_t>(ms));
    return infos;
}

result<std::vector<sensor_info>> context::present_sensors() const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    result<std::vector<std::string>> paths = PresentPaths();
    if (!paths) return paths.error();
    std::vector<sensor_info> infos;
    for (const std::string& path : *paths) {
        sensor_info info;
        info.path = path;
        info.name = NameOfPath(path);
        // Device paths on USB are bus usb; all others are socket.
        info.bus = IsUsbDevicePath(path) ? bus::usb : bus::socket;
        infos.push_back(std::move(info));
    }
    if (!FillOpenHere(*fImpl, infos)) return error{errc::closed, "the context has ended"};
    return infos;
}

std::string context::device_directory() const { return fImpl ? DeviceDirectoryForPaths() : std::string(); }

void cancel_waits() noexcept { AbortDeviceWaits(); }

result<sensor> context::open(std::string_view name) const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    const std::string text(name);
    // Resolution order: text that reads as a device path is used as is; then the first present
    // path whose name matches; then a serial, asked of every present sensor.
    if (text.empty()) return error{errc::invalid_argument, "no sensor named: give a device path, a name or a serial"};
    std::string path;
    if (IsDevicePathText(text)) {
        path = text;
    } else {
        result<std::vector<std::string>> paths = PresentPaths();
        if (!paths) return paths.error();
        for (const std::string& p : *paths)
            if (DeviceNameMatches(p, text)) {
                path = p;
                break;
            }
        if (path.empty()) {
            // A serial: only the identity of each sensor is asked, each request bounded.
            std::vector<sensor_info> infos;
            for (const std::string& p : *paths) {
                sensor_info info;
                info.path = p;
                infos.push_back(std::move(info));
            }
            // A sensor open here already answers by its handle's identity (and is busy below); one held
            // by another program cannot be asked, so a serial that matches nothing may be one of those.
            if (!FillOpenHere(*fImpl, infos)) return error{errc::closed, "the context has ended"};
            // Each sensor not open here is asked for its identity, with a 1500 ms bound.
            ProbeSensors(infos, 1500);
            std::vector<std::string> matches;
            size_t busyElsewhere = 0;
            // A sensor that answered and matches is a candidate. One that could not be asked
            // because it is busy is counted, so a miss can say why: two such sensors give "2
            // sensors are in use by another program".
            for (const sensor_info& info : infos) {
                if (!info.problem && SerialMatches(info.serial_bytes, text))
                    matches.push_back(info.path);
                else if (info.problem && info.problem->code == errc::busy)
                    ++busyElsewhere;
            }
            if (matches.size() > 1)
                return error{errc::invalid_argument, "serial " + text + " is not unique: choose by path"};
            if (matches.empty() && busyElsewhere > 0)
                return error{errc::busy, "no free sensor has serial " + text + "; " +
                                             std::to_string(busyElsewhere) +
                                             (busyElsewhere == 1 ? " sensor is" : " sensors are") +
                                             " in use by another program and could not be asked"};
            if (matches.empty())
                return error{errc::not_found, "no sensor named " + text + " in " + DeviceDirectoryForPaths() +
                                                  " or on USB (" + std::to_string(paths->size()) +
                                                  " sensor(s) present)"};
            path = matches.front();
        }
    }
    // Claimed before opening, so a second open of the same path in this process is busy at once;
    // every failure after this point releases the claim.
    if (!ClaimPath(path)) return error{errc::busy, path + " is open already in this program"};
    auto impl = std::make_shared<detail::sensor_impl>(fImpl, path);
    // Starts as closed, so if Call cannot run the open on the event thread, that error is what is
    // returned.
    result<void> opened = error{errc::closed, "the context has ended"};
    if (!fImpl->Call([&] { opened = impl->Open(); }) || !opened) {
        ReleasePath(path);
        return opened.error();
    }
    return sensor(std::move(impl));
}

result<subscription> context::on_hotplug(hotplug_callback callback) const {
    if (!fImpl) return error{errc::closed, "an empty context"};
    if (!callback) return error{errc::invalid_argument, "no callback"};
    detail::context_impl* c = fImpl.get();
    bool watching = false;
    uint64_t id = 0;
    // The notifier is started and the callback added in one event-thread call. If watching fails,
    // the callback is never added and no subscription is made.
    if (!c->Call([&] {
            watching = c->EnsureNotifier();
            if (watching) id = c->AddHotplug(std::move(callback));
        }))
        return error{errc::closed, "the context has ended"};
    if (!watching) return error{errc::io_error, "cannot watch the device directory " + DeviceDirectoryForPaths()};
    return subscription(fImpl, id);
}

// Released by the sensor handle when it closes.
void ReleaseOpenPath(const std::string& path) { ReleasePath(path); }

}  // namespace qv
