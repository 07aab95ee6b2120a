// SPDX-License-Identifier: Apache-2.0
#include "sim/SimHost.h"

#include "qvsensor/devicehost/DeviceHost.h"
#include "qvsensor/core/ErrorText.h"
#include "qvsensor/core/Errors.h"

#include <algorithm>

namespace qv::sim {

namespace {

/// Queue levels of the pacing. Real time: a sensor whose host does not read drops packets, as the
/// firmware's buffer would overflow. Full rate: the next packet is made when the queue runs low.
constexpr size_t kRealTimeDriverBacklog = 256 * 1024;
constexpr size_t kRealTimeTransferBacklog = 4096;
constexpr size_t kMaxRateTransferLowWater = 64;

TDeviceAnswer FromReply(const TSimReply& reply, bool in) {
    switch (reply.Outcome) {
        case TSimOutcome::Stalled: return TDeviceAnswer::Stall();
        case TSimOutcome::Refused: return TDeviceAnswer::Refuse(ERROR_GEN_FAILURE);
        default: return in ? TDeviceAnswer::Ok(reply.Data) : TDeviceAnswer::Written(reply.Transferred);
    }
}

/// One power cycle of a sensor as a socket: the device host that makes it present. Its host is
/// destroyed with it, never on the host's own thread (the handlers hold no reference to it).
class TSocketPresence : public TSimPresence {
public:
    TSocketPresence(std::shared_ptr<TDeviceHost> host, bool winUsb) : fHost(std::move(host)), fWinUsb(winUsb) {}
    ~TSocketPresence() override { fHost->Remove(); }

    TSimQueueLimits Limits() const override {
        return fWinUsb ? TSimQueueLimits{kRealTimeTransferBacklog, kMaxRateTransferLowWater}
                       : TSimQueueLimits{kRealTimeDriverBacklog, 0};
    }
    size_t Queued() override { return fHost->Queued(fWinUsb ? kBulkInPipe : DRIVER_STREAM_PIPE); }
    void Push(TSimStreamChunk& chunk) override {
        if (fWinUsb)
            for (const TBytes& payload : chunk.Payloads) fHost->PipeTransfer(kBulkInPipe, payload);
        else
            fHost->Stream(chunk.DriverBytes);
    }
    void Remove() override { fHost->Remove(); }
    bool Present() override { return !fHost->Removed(); }
    void Describe(TSimHostedSensor& entry) override { entry.Path = fHost->Path(); }

private:
    const std::shared_ptr<TDeviceHost> fHost;
    const bool fWinUsb;
};

/// Sensors as sockets of a device directory, each served by a device host of its own.
class TSocketTransport : public TSimTransport {
public:
    TSocketTransport(std::string directory, bool maxRate) : fDirectory(std::move(directory)), fMaxRate(maxRate) {}

    std::shared_ptr<TSimPresence> MakePresent(const TSimSensorConfig& config, unsigned, const std::shared_ptr<TSimSensor>& sensor,
                                              TSimActivity activity, std::string& error) override {
        TDeviceHostConfig hostConfig;
        hostConfig.Directory = fDirectory;
        hostConfig.Name = config.Name;
        const bool winUsb = config.Binding == TSimBinding::WinUsb;
        if (winUsb) {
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
        host->OnIoControl([activity, weak](const TIoControlRequest& r) {
            auto s = weak.lock();
            if (!s) return TDeviceAnswer::Refuse(ERROR_DEVICE_REMOVED);
            const TSimIoctlReply reply = s->IoControl(r.Code, r.Input, r.OutputSize);
            activity();
            switch (reply.Outcome) {
                case TSimOutcome::Stalled: return TDeviceAnswer::Stall();
                case TSimOutcome::Refused: return TDeviceAnswer::Refuse(reply.Error ? reply.Error : ERROR_GEN_FAILURE);
                default: return TDeviceAnswer::Ok(reply.Output);
            }
        });
        host->OnControlTransfer([activity, weak](const TControlRequest& r) {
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
            activity();
            return FromReply(reply, request.IsIn());
        });
        // A read with nothing queued for it matters only to a sensor that sends as fast as the host reads;
        // paced in real time, the next packet is due at its time anyway (a wake-up per read saved).
        if (fMaxRate) host->OnDemand([activity](uint8_t) { activity(); });
        if (!host->Start()) {
            error = "cannot make device " + config.Name + " present in " + fDirectory + ": " +
                    ErrorMessage(host->LastError());
            return nullptr;
        }
        return std::make_shared<TSocketPresence>(std::move(host), winUsb);
    }

private:
    const std::string fDirectory;
    const bool fMaxRate;
};

}  // namespace

TSimHost::TSimHost(std::string directory, TSimHostOptions options)
    : fDirectory(std::move(directory)),
      fTransport(std::make_unique<TSocketTransport>(fDirectory, options.MaxRate)),
      fRegistry(*fTransport, std::move(options)) {}

TSimHost::~TSimHost() { UnplugAll(); }

std::string TSimHost::DevicePath(const std::string& name) const {
    const auto entry = fRegistry.Find(name);
    return entry ? entry->Path : std::string();
}

}  // namespace qv::sim
