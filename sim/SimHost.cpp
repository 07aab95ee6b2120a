// SPDX-License-Identifier: Apache-2.0
#include "sim/SimHost.h"

#include "qvsensor/platform/DeviceHost.h"
#include "qvsensor/platform/ErrorText.h"
#include "qvsensor/platform/Errors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace qv::sim {

namespace {

using TClock = std::chrono::steady_clock;

/// Queue levels of the pacing. Real time: a sensor whose host does not read drops packets, as the
/// firmware's buffer would overflow. Full rate: the next packet is made when the queue runs low.
constexpr size_t kRealTimeDriverBacklog = 256 * 1024;
constexpr size_t kRealTimeTransferBacklog = 4096;
constexpr size_t kMaxRateTransferLowWater = 64;
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kDrainWait = std::chrono::milliseconds(1000);

uint64_t NameHash(const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

TDeviceAnswer FromReply(const TSimReply& reply, bool in) {
    switch (reply.Outcome) {
        case TSimOutcome::Stalled: return TDeviceAnswer::Stall();
        case TSimOutcome::Refused: return TDeviceAnswer::Refuse(ERROR_GEN_FAILURE);
        default: return in ? TDeviceAnswer::Ok(reply.Data) : TDeviceAnswer::Written(reply.Transferred);
    }
}

}  // namespace

/// One plugged sensor: its firmware model, the device host that makes it present, and the thread that
/// paces its stream. A replug makes a new sensor (a freshly powered firmware) and a new device host.
class TSimDevice {
public:
    TSimDevice(std::string directory, const TSimSensorConfig& config, const TSimHostOptions& options)
        : fDirectory(std::move(directory)), fConfig(config), fOptions(options) {}
    TSimDevice(const TSimDevice&) = delete;
    TSimDevice& operator=(const TSimDevice&) = delete;
    ~TSimDevice() { Stop(); }

    bool Start(std::string& error) {
        if (!Present(error)) return false;
        fThread = std::thread([this] { Pace(); });
        return true;
    }

    void Stop() {
        {
            std::lock_guard lock(fMutex);
            fStop = true;
        }
        fWake.notify_all();
        if (fThread.joinable()) fThread.join();
        Absent();
    }

    TSimHostedSensor Describe() {
        std::lock_guard lock(fMutex);
        return TSimHostedSensor{fConfig, fHost ? fHost->Path() : std::string(), fHost && !fHost->Removed()};
    }

    std::shared_ptr<TSimSensor> Sensor() {
        std::lock_guard lock(fMutex);
        return fSensor;
    }

private:
    /// Powers up a fresh sensor and makes it present.
    bool Present(std::string& error) {
        auto sensor = std::make_shared<TSimSensor>(fConfig, fOptions.Seed ^ NameHash(fConfig.Name) ^ fPowerCycles);
        if (fOptions.Log) sensor->OnLog(fOptions.Log);
        TDeviceHostConfig hostConfig;
        hostConfig.Directory = fDirectory;
        hostConfig.Name = fConfig.Name;
        if (fConfig.Binding == TSimBinding::WinUsb) {
            hostConfig.Binding = TDeviceBinding::WinUsb;
            // No descriptor for the device host to answer by itself: GET_DESCRIPTOR comes to the sensor,
            // which answers it and logs it with the other control transfers.
            const TSimWinUsbResult iface = sensor->InterfaceDescriptor(0);
            std::copy_n(iface.Data.begin(), hostConfig.InterfaceDescriptor.size(), hostConfig.InterfaceDescriptor.begin());
            for (uint8_t i = 0; auto pipe = sensor->QueryPipe(0, i); ++i)
                hostConfig.Pipes.push_back({pipe->PipeType, pipe->PipeId, pipe->MaximumPacketSize, pipe->Interval});
        }
        auto host = std::make_shared<TDeviceHost>(hostConfig);
        std::weak_ptr<TSimSensor> weak = sensor;
        host->OnIoControl([this, weak](const TIoControlRequest& r) {
            auto s = weak.lock();
            if (!s) return TDeviceAnswer::Refuse(ERROR_DEVICE_REMOVED);
            const TSimIoctlReply reply = s->IoControl(r.Code, r.Input, r.OutputSize);
            Kick();
            switch (reply.Outcome) {
                case TSimOutcome::Stalled: return TDeviceAnswer::Stall();
                case TSimOutcome::Refused: return TDeviceAnswer::Refuse(reply.Error ? reply.Error : ERROR_GEN_FAILURE);
                default: return TDeviceAnswer::Ok(reply.Output);
            }
        });
        host->OnControlTransfer([this, weak](const TControlRequest& r) {
            auto s = weak.lock();
            if (!s) return TDeviceAnswer::Refuse(ERROR_DEVICE_REMOVED);
            TSimControlRequest request;
            request.RequestType = r.Setup.bmRequestType;
            request.Request = r.Setup.bRequest;
            request.Value = r.Setup.wValue;
            request.Index = r.Setup.wIndex;
            request.Length = r.Setup.wLength;
            request.Data = r.Data;
            const TSimReply reply = s->Control(request);
            Kick();
            return FromReply(reply, request.IsIn());
        });
        // A read with nothing queued for it matters only to a sensor that sends as fast as the host reads;
        // paced in real time, the next packet is due at its time anyway (a wake-up per read saved).
        if (fOptions.MaxRate) host->OnDemand([this](uint8_t) { Kick(); });
        if (!host->Start()) {
            error = "cannot make device " + fConfig.Name + " present in " + fDirectory + ": " +
                    ErrorMessage(host->LastError());
            return false;
        }
        std::lock_guard lock(fMutex);
        fSensor = std::move(sensor);
        fHost = std::move(host);
        ++fPowerCycles;
        return true;
    }

    /// Removes the device; its host is destroyed here, never on the host's own thread.
    void Absent() {
        std::shared_ptr<TDeviceHost> host;
        {
            std::lock_guard lock(fMutex);
            host = std::move(fHost);
        }
        if (host) host->Remove();
    }

    void Kick() {
        {
            std::lock_guard lock(fMutex);
            fKicked = true;
        }
        fWake.notify_all();
    }

    /// Waits until the deadline, a kick or the stop; answers false on stop.
    bool WaitUntil(TClock::time_point deadline) {
        std::unique_lock lock(fMutex);
        fWake.wait_until(lock, deadline, [this] { return fStop || fKicked; });
        fKicked = false;
        return !fStop;
    }

    size_t Queued(TDeviceHost& host) const {
        return host.Queued(fConfig.Binding == TSimBinding::WinUsb ? kBulkInPipe : DRIVER_STREAM_PIPE);
    }

    void Push(TDeviceHost& host, const TSimStreamChunk& chunk) {
        if (fConfig.Binding == TSimBinding::WinUsb)
            for (const TBytes& payload : chunk.Payloads) host.PipeTransfer(kBulkInPipe, payload);
        else
            host.Stream(chunk.DriverBytes);
    }

    /// A disconnect fault: let the host read what was sent, then vanish for good.
    void Disconnect(TDeviceHost& host) {
        const auto until = TClock::now() + kDrainWait;
        while (Queued(host) > 0 && TClock::now() < until)
            if (!WaitUntil(std::min(until, TClock::now() + std::chrono::milliseconds(5)))) break;
        Absent();
    }

    void Pace() {
        auto deadline = TClock::now();
        auto nextReplug = TClock::now() + std::chrono::milliseconds(fConfig.Faults.ReplugEveryMs);
        bool gone = false;
        while (true) {
            std::shared_ptr<TSimSensor> sensor;
            std::shared_ptr<TDeviceHost> host;
            {
                std::lock_guard lock(fMutex);
                if (fStop) return;
                sensor = fSensor;
                host = fHost;
            }
            const auto now = TClock::now();
            if (fConfig.Faults.ReplugEveryMs && now >= nextReplug && !gone) {
                Absent();
                if (!WaitUntil(now + std::chrono::milliseconds(fConfig.Faults.ReplugGapMs))) return;
                std::string error;
                if (!Present(error)) gone = true;
                nextReplug = TClock::now() + std::chrono::milliseconds(fConfig.Faults.ReplugEveryMs);
                continue;
            }
            if (gone || !host || !sensor) {
                if (!WaitUntil(now + kIdleWait)) return;
                continue;
            }
            if (sensor->DisconnectPending()) {
                Disconnect(*host);
                gone = true;
                continue;
            }
            if (!sensor->Streaming()) {
                deadline = now;
                if (!WaitUntil(now + kIdleWait)) return;
                continue;
            }
            if (fOptions.MaxRate) {
                const size_t lowWater = fConfig.Binding == TSimBinding::WinUsb ? kMaxRateTransferLowWater : 0;
                if (Queued(*host) > lowWater) {
                    if (!WaitUntil(now + kIdleWait)) return;
                    continue;
                }
                Push(*host, sensor->NextStream());
                continue;
            }
            if (now < deadline) {
                if (!WaitUntil(deadline)) return;
                continue;
            }
            const TSimStreamChunk chunk = sensor->NextStream();
            const size_t backlog =
                fConfig.Binding == TSimBinding::WinUsb ? kRealTimeTransferBacklog : kRealTimeDriverBacklog;
            if (Queued(*host) < backlog || chunk.Disconnect) Push(*host, chunk);
            deadline += std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(chunk.Duration));
            if (deadline < now - std::chrono::seconds(1)) deadline = now;  // fell far behind: do not race to catch up
        }
    }

    const std::string fDirectory;
    const TSimSensorConfig fConfig;
    const TSimHostOptions fOptions;
    std::mutex fMutex;  ///< guards fSensor, fHost, fStop, fKicked
    std::condition_variable fWake;
    std::shared_ptr<TSimSensor> fSensor;
    std::shared_ptr<TDeviceHost> fHost;
    bool fStop = false;
    bool fKicked = false;
    uint64_t fPowerCycles = 0;
    std::thread fThread;
};

TSimHost::TSimHost(std::string directory, TSimHostOptions options)
    : fDirectory(std::move(directory)), fOptions(std::move(options)) {}

TSimHost::~TSimHost() { UnplugAll(); }

bool TSimHost::Plug(const TSimSensorConfig& config, std::string& error) {
    std::lock_guard lock(fMutex);
    if (fDevices.count(config.Name)) {
        error = "a sensor named " + config.Name + " is already plugged";
        return false;
    }
    auto device = std::make_unique<TSimDevice>(fDirectory, config, fOptions);
    if (!device->Start(error)) return false;
    fDevices.emplace(config.Name, std::move(device));
    return true;
}

bool TSimHost::Unplug(const std::string& name) {
    std::unique_ptr<TSimDevice> device;
    {
        std::lock_guard lock(fMutex);
        auto found = fDevices.find(name);
        if (found == fDevices.end()) return false;
        device = std::move(found->second);
        fDevices.erase(found);
    }
    device->Stop();
    return true;
}

bool TSimHost::Replug(const std::string& name, std::string& error) {
    std::shared_ptr<TSimSensor> sensor = Sensor(name);
    if (!sensor) {
        error = "no sensor named " + name;
        return false;
    }
    const TSimSensorConfig config = sensor->Config();
    Unplug(name);
    return Plug(config, error);
}

void TSimHost::UnplugAll() {
    std::map<std::string, std::unique_ptr<TSimDevice>> devices;
    {
        std::lock_guard lock(fMutex);
        devices.swap(fDevices);
    }
    for (auto& [name, device] : devices) device->Stop();
}

std::vector<TSimHostedSensor> TSimHost::List() const {
    std::lock_guard lock(fMutex);
    std::vector<TSimHostedSensor> list;
    for (const auto& [name, device] : fDevices) list.push_back(device->Describe());
    return list;
}

std::shared_ptr<TSimSensor> TSimHost::Sensor(const std::string& name) const {
    std::lock_guard lock(fMutex);
    auto found = fDevices.find(name);
    return found == fDevices.end() ? nullptr : found->second->Sensor();
}

std::string TSimHost::DevicePath(const std::string& name) const {
    std::lock_guard lock(fMutex);
    auto found = fDevices.find(name);
    return found == fDevices.end() ? std::string() : found->second->Describe().Path;
}

}  // namespace qv::sim
