// SPDX-License-Identifier: Apache-2.0
// qv_bench_usb_latency: how long after the emulated device completes a bulk transfer its payload reaches
// the host: the library's DataReceived path (a QV sensor object, its pipe reader, the owner's message
// loop) beside a bare libusb reader (16 transfers in flight, the payload taken in the callback), in one
// process against the same in-process emulated sensor. Prints min / median / max per run and of all
// runs, in microseconds. The machine is shared: compare the two figures of one run, not runs.
//
//   qv_bench_usb_latency [SECONDS] [RUNS]
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvsensor/core/Component.h"
#include "qvsensor/core/MessageLoop.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "sim/SimUsbBed.h"

namespace {

using TClock = std::chrono::steady_clock;
// Same queue depth and payload size as the bare USB reader, so both readers offer the emulated
// device equal buffering.
constexpr int kTransfers = 16;
constexpr int kPayload = 64;
constexpr uint8_t kBulkIn = 0x81;
// The vendor request that starts the stream; RunBare sends it itself because it talks to libusb
// directly.
constexpr uint8_t kStartStream = 0x80;

/// When the emulated device completed each bulk transfer not yet taken by the host, oldest first.
struct TCompletions {
    std::mutex Mutex;
    // Holds one entry per device completion. Take pairs each payload with the front entry, so the
    // pairing holds only while the host takes payloads in the same order and number as the device
    // completed them.
    std::deque<TClock::time_point> Times;

    // Called through the bed's PayloadCompleted hook. The time is read before locking so that
    // waiting for the mutex is not charged to the latency.
    void Push() {
        const auto now = TClock::now();
        std::lock_guard lock(Mutex);
        Times.push_back(now);
    }
    /// Microseconds since the oldest completion (the one this payload came with); -1 when none.
    double Take() {
        // The time is read before locking, as in Push. E.g. a completion at 1000 us and a Take at
        // 1180 us return 180.
        const auto now = TClock::now();
        std::lock_guard lock(Mutex);
        if (Times.empty()) return -1;
        const auto done = Times.front();
        Times.pop_front();
        return std::chrono::duration<double, std::micro>(now - done).count();
    }
    // Called before each reader starts so that completions left by the previous reader cannot be
    // paired with the new reader's payloads.
    void Clear() {
        std::lock_guard lock(Mutex);
        Times.clear();
    }
};

TCompletions gCompletions;

struct TFigures {
    double Min = 0, Median = 0, Max = 0;
    size_t Count = 0;
};

// Sorts its own copy; empty input gives zeros with Count 0. The median is the upper middle value,
// e.g. index 2 of 4.
TFigures Summarise(std::vector<double> v) {
    TFigures f;
    f.Count = v.size();
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.Min = v.front();
    f.Median = v[v.size() / 2];
    f.Max = v.back();
    return f;
}

/// A QV sensor object that times each payload as DataReceived hands it to the stream layer.
class TTimedSensor : public qv::TOrlixUsbQVSensor {
public:
    using TOrlixUsbQVSensor::TOrlixUsbQVSensor;
    // Set only while RunHost measures; when null, payloads pass through untimed.
    std::vector<double>* Latencies = nullptr;
    // Timing happens before the base DoData, so the figure covers delivery up to this point and
    // not the stream layer's own work. A -1 from Take, meaning no completion was queued, is
    // dropped.
    void DoData(const uint8_t* buffer, uint32_t size) override {
        if (Latencies) {
            const double us = gCompletions.Take();
            if (us >= 0) Latencies->push_back(us);
        }
        TOrlixUsbQVSensor::DoData(buffer, size);
    }

protected:
    bool KeepsOwnDoData() const override { return false; }
};

// Plugs a sensor named lat on port 1. RunBare finds its device by that port, and both runs unplug
// it by that name afterwards.
bool PlugSensor(qv::sim::TSimUsbBed& bed) {
    std::string error;
    auto config = qv::sim::ParseSensorSpec("name=lat,port=1", error);
    if (!config || !bed.Plug(*config, error)) {
        std::fprintf(stderr, "qv_bench_usb_latency: cannot plug the emulated sensor: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::vector<double> RunHost(qv::sim::TSimUsbBed& bed, double seconds) {
    std::vector<double> latencies;
    if (!PlugSensor(bed)) return latencies;
    {
        // The inner scope destroys the sensor before Unplug removes its device.
        auto sensor = qv::TComponent::Make<TTimedSensor>(bed.DevicePath("lat"));
        if (!sensor->Open()) {
            std::fprintf(stderr, "qv_bench_usb_latency: the library cannot open the sensor (error %u)\n",
                         sensor->LastError());
        } else {
            gCompletions.Clear();
            sensor->Latencies = &latencies;
            sensor->Start();
            const auto end = TClock::now() + std::chrono::duration<double>(seconds);
            // Runs the owner's message loop, where DataReceived and so DoData run, until the
            // deadline. The second argument allows one more second, e.g. 4000 for 3 s.
            qv::TMessageLoop::Current().RunUntil([&] { return TClock::now() >= end; },
                                                 static_cast<int>(seconds * 1000) + 1000);
            // Cleared before Close so payloads arriving while closing are not recorded.
            sensor->Latencies = nullptr;
            sensor->Close();
        }
    }
    bed.Unplug("lat");
    return latencies;
}

struct TBare {
    std::vector<double> Latencies;
    bool Stopping = false;
    // Counts the transfers libusb still holds; draining waits for this to reach zero before
    // freeing any.
    int InFlight = 0;
};

// A transfer leaves the count when it ends in error or cancellation, when Stopping is set, or when
// its resubmit fails. Otherwise the comma expression records the latency, possibly -1 and removed
// later, and resubmits the transfer.
void LIBUSB_CALL OnBareTransfer(libusb_transfer* t) {
    auto* bare = static_cast<TBare*>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED || bare->Stopping ||
        (bare->Latencies.push_back(gCompletions.Take()), libusb_submit_transfer(t) != LIBUSB_SUCCESS))
        --bare->InFlight;
}

std::vector<double> RunBare(qv::sim::TSimUsbBed& bed, double seconds) {
    TBare bare;
    if (!PlugSensor(bed)) return {};
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_init(&context) == 0) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        // Stops at the first device whose port path is the single port 1, where PlugSensor put the
        // sensor.
        for (ssize_t i = 0; i < n && !handle; ++i) {
            uint8_t ports[7];
            if (libusb_get_port_numbers(list[i], ports, sizeof ports) == 1 && ports[0] == 1 &&
                libusb_open(list[i], &handle) != 0)
                handle = nullptr;
        }
        // The list and each device's reference are released; an open handle keeps its own
        // reference to its device.
        if (n >= 0) libusb_free_device_list(list, 1);
    }
    if (handle && libusb_claim_interface(handle, 0) == 0 &&
        libusb_control_transfer(handle, 0x40, kStartStream, 0, 0, nullptr, 0, 1000) >= 0) {
        gCompletions.Clear();
        std::vector<std::vector<uint8_t>> buffers(kTransfers, std::vector<uint8_t>(kPayload));
        std::vector<libusb_transfer*> transfers;
        for (auto& buffer : buffers) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, handle, kBulkIn, buffer.data(), kPayload, OnBareTransfer, &bare, 0);
            // A failed submit only leaves that transfer out of InFlight; if none is submitted, the
            // wait loop ends at once.
            if (libusb_submit_transfer(t) == 0) ++bare.InFlight;
            transfers.push_back(t);
        }
        const auto end = TClock::now() + std::chrono::duration<double>(seconds);
        while (TClock::now() < end && bare.InFlight > 0) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(context, &tv, nullptr);
        }
        bare.Stopping = true;
        // Every transfer is cancelled, including ones no longer submitted; only the InFlight count
        // decides when draining is done.
        for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
        const auto drain = TClock::now() + std::chrono::seconds(5);
        while (bare.InFlight > 0 && TClock::now() < drain) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout_completed(context, &tv, nullptr);
        }
        // If any transfer is still held after 5 s, none is freed, so libusb is never handed freed
        // memory.
        if (bare.InFlight == 0)
            for (libusb_transfer* t : transfers) libusb_free_transfer(t);
        libusb_release_interface(handle, 0);
    } else {
        std::fprintf(stderr, "qv_bench_usb_latency: the bare reader cannot open and start the sensor\n");
    }
    if (handle) libusb_close(handle);
    if (context) libusb_exit(context);
    bed.Unplug("lat");
    // Drops payloads that found no completion queued.
    std::erase_if(bare.Latencies, [](double us) { return us < 0; });
    return bare.Latencies;
}

void Print(const char* what, const TFigures& f) {
    std::printf("  %-8s %7zu payloads  min %8.1f  median %8.1f  max %9.1f us\n", what, f.Count, f.Min, f.Median, f.Max);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0 and so leads to the usage message.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: qv_bench_usb_latency [SECONDS] [RUNS]\n");
        return 2;
    }
    std::signal(SIGHUP, SIG_IGN);  // an unplugged usbfs node (a pty) hangs up
    qv::sim::TSimUsbBedOptions options;
    // The bed calls this as each bulk transfer completes on the emulated device, for both readers.
    options.PayloadCompleted = [] { gCompletions.Push(); };
    qv::sim::TSimUsbBed bed(options);
    if (!bed.Ok()) {
        std::fprintf(stderr, "qv_bench_usb_latency: no emulated USB bus: %s\n", bed.Error().c_str());
        return 1;
    }
    std::vector<double> allHost, allBare;
    std::printf("completion of a bulk transfer by the emulated device -> payload on the host, %g s per run\n",
                seconds);
    // Each run measures the library first and then the bare reader, each on a freshly plugged
    // sensor, so the two figures of a run come from adjacent intervals.
    for (int run = 1; run <= runs; ++run) {
        const auto host = RunHost(bed, seconds);
        const auto bare = RunBare(bed, seconds);
        std::printf("run %d\n", run);
        Print("library", Summarise(host));
        Print("bare", Summarise(bare));
        allHost.insert(allHost.end(), host.begin(), host.end());
        allBare.insert(allBare.end(), bare.begin(), bare.end());
    }
    const TFigures h = Summarise(allHost), b = Summarise(allBare);
    std::printf("all runs\n");
    Print("library", h);
    Print("bare", b);
    // Printed only when the bare median is positive, so there is no division by zero; e.g. 240 us
    // over 160 us prints 1.50.
    if (b.Median > 0) std::printf("median ratio library / bare: %.2f\n", h.Median / b.Median);
    // Exits 1 when either reader produced no sample in any run.
    return h.Count > 0 && b.Count > 0 ? 0 : 1;
}
