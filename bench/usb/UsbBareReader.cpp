// SPDX-License-Identifier: Apache-2.0
// qv_bench_usb_bare: reads the stream of a QV sensor over libusb with nothing on top (16 bulk reads
// in flight, each resubmitted from its callback) and prints what it cost: CPU time of this process
// per picture and per payload, and the rate. It is the baseline of the host library's USB path;
// run both inside the same `qvsim usb` and compare the figures of that run.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Sixteen reads stay queued so the device always has a buffer to fill while callbacks run; each
// read owns a 64-byte slice of one shared buffer.
constexpr int kTransfers = 16;
constexpr int kPayload = 64;
constexpr uint8_t kBulkIn = 0x81;
// A completed read of exactly this many bytes whose first byte is 0 and second is 3 or 5 is
// counted as the start of a picture, so the picture count depends on this length matching the
// device.
constexpr size_t kStartPayloadLength = 55;  ///< start payloads of the current protocol

struct TCounts {
    long Payloads = 0;
    long Pictures = 0;
    bool Failed = false;
    // Set only after the measured interval ends, so reads that complete during cancellation are
    // neither counted nor resubmitted.
    bool Stopping = false;  ///< the run is over: completed reads are not submitted again
};

// Runs inside libusb_handle_events_timeout_completed on the thread that calls ReadFor. A null
// user_data marks a transfer that is no longer submitted, and ReadFor relies on that mark to know
// which transfers it may free. Cancellation is not a failure; any other non-completed status, or a
// failed resubmit, sets Failed, which ends the read loop early.
void OnTransfer(libusb_transfer* t) {
    auto* counts = static_cast<TCounts*>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        if (t->status != LIBUSB_TRANSFER_CANCELLED) counts->Failed = true;
        t->user_data = nullptr;  // not resubmitted
        return;
    }
    if (counts->Stopping) {
        t->user_data = nullptr;
        return;
    }
    ++counts->Payloads;
    if (t->actual_length == static_cast<int>(kStartPayloadLength) && t->buffer[0] == 0 &&
        (t->buffer[1] == 3 || t->buffer[1] == 5))
        ++counts->Pictures;
    if (libusb_submit_transfer(t) != LIBUSB_SUCCESS) {
        counts->Failed = true;
        t->user_data = nullptr;
    }
}

// User plus system CPU time of the whole process in seconds; e.g. 1.2 s user and 0.3 s system give
// 1.5.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct TRun {
    double CpuPerPicture = 0;  ///< microseconds
    double CpuPerPayload = 0;  ///< microseconds
    double PicturesPerSecond = 0;
};

// Returns false when a submit fails at the start, a read fails, or no picture arrived; run is
// filled only on true. CPU and wall time are taken before cancellation, so draining is not charged
// to the run. E.g. 0.6 s CPU, 1200 pictures and 24000 payloads over 3.0 s give 500 us per picture,
// 25 us per payload and 400 pictures per second.
bool ReadFor(libusb_context* ctx, libusb_device_handle* h, double seconds, TRun& run) {
    TCounts counts;
    std::vector<libusb_transfer*> transfers;
    std::vector<unsigned char> buffers(kTransfers * kPayload);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTransfers; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, h, kBulkIn, buffers.data() + i * kPayload, kPayload, OnTransfer, &counts, 0);
        if (libusb_submit_transfer(t) != LIBUSB_SUCCESS) return false;
        transfers.push_back(t);
    }
    // Events are pumped in 100 ms slices so the loop notices the deadline or Failed soon after
    // either changes.
    while (!counts.Failed && std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    // Set before cancelling so a read that completes in the meantime is not resubmitted.
    counts.Stopping = true;
    for (libusb_transfer* t : transfers)
        if (t->user_data) libusb_cancel_transfer(t);
    // Waits at most 2 s for every callback to clear its user_data.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::any_of(transfers.begin(), transfers.end(), [](libusb_transfer* t) { return t->user_data; }) &&
           std::chrono::steady_clock::now() < until) {
        timeval tv{0, 50000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    // A read still in flight cannot be freed; leak it rather than hand libusb freed memory.
    for (libusb_transfer* t : transfers)
        if (!t->user_data) libusb_free_transfer(t);
    if (counts.Failed || counts.Pictures == 0) return false;
    run.CpuPerPicture = cpu * 1e6 / static_cast<double>(counts.Pictures);
    run.CpuPerPayload = cpu * 1e6 / static_cast<double>(counts.Payloads);
    run.PicturesPerSecond = static_cast<double>(counts.Pictures) / elapsed;
    return true;
}

// Takes the vector by value so sorting leaves the caller's copy alone. The median is the upper
// middle element, e.g. index 2 of 4 values. Callers pass only non-empty vectors.
void Print(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-22s min %9.1f  median %9.1f  max %9.1f\n", what, values.front(), values[values.size() / 2],
                values.back());
}

// Help printed on stdout exits 0; a usage error printed on stderr exits 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: qv_bench_usb_bare [--seconds S] [--runs N] [--vid VVVV]\n"
                 "Reads the first USB device with that vendor id (default F055) inside `qvsim usb` and prints\n"
                 "the CPU time per picture. Example:\n"
                 "  qvsim usb --sensor name=b,fps=400 -- qv_bench_usb_bare --seconds 3 --runs 5\n");
    return out == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int runs = 5;
    unsigned vid = 0xF055;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") return Usage(stdout);
        // Every option takes a value, so any argument in last position, known or not, is a usage
        // error.
        if (i + 1 >= argc) return Usage();
        char* end = nullptr;
        if (a == "--seconds") seconds = std::strtod(argv[++i], &end);
        else if (a == "--runs") runs = static_cast<int>(std::strtol(argv[++i], &end, 10));
        else if (a == "--vid") vid = static_cast<unsigned>(std::strtoul(argv[++i], &end, 16));
        else return Usage();
        // end is set by the parse just made, so trailing characters such as "3s" are rejected.
        // Non-positive seconds and fewer than one run are rejected too, checked after each option.
        if (!end || *end || seconds <= 0 || runs < 1) return Usage();
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "qv_bench_usb_bare: libusb cannot start\n");
        return 1;
    }
    // Opens the first device with this vendor id and product id 0x0051, then claims interface 0.
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, static_cast<uint16_t>(vid), 0x0051);
    if (!h || libusb_claim_interface(h, 0) != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "qv_bench_usb_bare: no sensor %04X:0051 to open; run it inside qvsim usb\n", vid);
        if (h) libusb_close(h);
        libusb_exit(ctx);
        return 1;
    }
    // A vendor-type host-to-device request with no data; its result is not checked, so a refused
    // start shows up as a run without pictures.
    libusb_control_transfer(h, 0x40, 0x80, 0, 0, nullptr, 0, 1000);  // start the stream
    std::vector<double> perPicture, perPayload, rate;
    int status = 0;
    // A failed run stops the series; runs before it are still printed and the exit status is 1.
    for (int r = 0; r < runs; ++r) {
        TRun run;
        if (!ReadFor(ctx, h, seconds, run)) {
            std::fprintf(stderr, "qv_bench_usb_bare: the stream failed in run %d\n", r + 1);
            status = 1;
            break;
        }
        perPicture.push_back(run.CpuPerPicture);
        perPayload.push_back(run.CpuPerPayload);
        rate.push_back(run.PicturesPerSecond);
    }
    // Sent even after a failed run, before the interface is released and libusb is shut down.
    libusb_control_transfer(h, 0x40, 0x81, 0, 0, nullptr, 0, 1000);  // stop
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    // Nothing is printed when the first run failed, which also keeps Print away from empty
    // vectors.
    if (perPicture.empty()) return 1;
    std::printf("bare libusb reader, %zu runs of %.1f s (shared machine: figures are noisy)\n", perPicture.size(),
                seconds);
    Print("CPU us per picture", perPicture);
    Print("CPU us per payload", perPayload);
    Print("pictures per second", rate);
    return status;
}
