// SPDX-License-Identifier: Apache-2.0
// Emulated USB sensors as a bare libusb host sees them: enumeration and descriptors (BOS and the
// MS OS 2.0 set), vendor requests answered by the firmware model (the request log shows them), the
// control faults, streaming over the bulk pipe, and unplugging while a read is pending.
#include "sim/SimUsbBed.h"
#include "sim/SimUsbDescriptors.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace qv::sim::test {
namespace {

using namespace std::chrono_literals;

// Past this bound EventsUntil returns false, so the expectation fails instead of the test hanging.
constexpr auto kBound = 5s;  ///< no wait in these tests lasts longer

// Each test gets a fresh bed running at full rate, with its log entries collected under a mutex;
// TearDown closes every handle Open gave out, then ends the libusb context, then the bed.
class SimUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // A usbfs node is a pty: unplugging hangs it up, which must not end the test program.
        std::signal(SIGHUP, SIG_IGN);
        TSimUsbBedOptions options;
        options.MaxRate = true;
        // Entries are appended under fLogMutex, the same lock Log takes while copying them.
        options.Log = [this](const TSimLogEntry& e) {
            std::lock_guard lock(fLogMutex);
            fLog.push_back(e);
        };
        fBed = std::make_unique<TSimUsbBed>(options);
        ASSERT_TRUE(fBed->Ok()) << fBed->Error();
    }

    void TearDown() override {
        // Handles are closed before libusb_exit, and the context ends before the bed goes away.
        for (libusb_device_handle* h : fHandles) libusb_close(h);
        if (fContext) libusb_exit(fContext);
        fBed.reset();
    }

    void Plug(const std::string& spec) {
        std::string error;
        auto config = ParseSensorSpec(spec, error);
        ASSERT_TRUE(config) << error;
        ASSERT_TRUE(fBed->Plug(*config, error)) << error;
    }

    // The libusb context is made on first use; a failed init is recorded as a test failure, and
    // the null context is still returned.
    libusb_context* Context() {
        if (!fContext) {
            EXPECT_EQ(libusb_init(&fContext), LIBUSB_SUCCESS);
        }
        return fContext;
    }

    /// The libusb device on the port of a sensor (`usb:1-PORT`), referenced; null when absent.
    libusb_device* Find(const std::string& name) {
        // A device matches when it sits one hop from the root and its bus number and port spell
        // the same path, e.g. bus 1 port 4 gives usb:1-4.
        const std::string path = fBed->DevicePath(name);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(Context(), &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t ports[7];
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
            if (depth == 1 && path == "usb:" + std::to_string(libusb_get_bus_number(list[i])) + "-" +
                                           std::to_string(ports[0]))
                found = libusb_ref_device(list[i]);
        }
        // Freeing the list drops its references, which is why a match takes its own first; the
        // caller must unref whatever Find returns.
        libusb_free_device_list(list, 1);
        return found;
    }

    // Keeps the handle for TearDown to close, and releases Find's reference once libusb_open has
    // run, whether it worked or not; a missing sensor gives null with no failure.
    libusb_device_handle* Open(const std::string& name) {
        libusb_device* device = Find(name);
        if (!device) return nullptr;
        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(device, &handle);
        libusb_unref_device(device);
        EXPECT_EQ(r, LIBUSB_SUCCESS) << libusb_error_name(r);
        if (handle) fHandles.push_back(handle);
        return handle;
    }

    std::vector<TSimLogEntry> Log() {
        std::lock_guard lock(fLogMutex);
        return fLog;
    }

    /// Handles libusb events until `done` holds or the bound passes.
    template <class F>
    bool EventsUntil(F done) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // Each round handles events for at most 50 ms, so done is checked again at least that
            // often.
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(Context(), &tv, nullptr);
        }
        return true;
    }

    std::unique_ptr<TSimUsbBed> fBed;
    libusb_context* fContext = nullptr;
    std::vector<libusb_device_handle*> fHandles;
    std::mutex fLogMutex;
    std::vector<TSimLogEntry> fLog;
};

// Keeps the low byte of each UTF-16 unit, which is enough to find an ASCII GUID; an odd last byte
// is dropped.
std::string AsciiOfUtf16(const unsigned char* p, int bytes) {
    std::string s;
    for (int i = 0; i + 1 < bytes; i += 2) s += static_cast<char>(p[i]);
    return s;
}

TEST_F(SimUsb, EachSensorEnumeratesWithItsIdentityAndOsDescriptors) {
    struct TCase {
        const char* Spec;
        uint16_t Vendor, Product, Usb;
        const char* Guid;  ///< advertised in the MS OS 2.0 set, or null for none
    };
    // The second case sets its own vendor and product ids and turns the OS descriptors off, which
    // drops bcdUSB to 0x0200 and leaves no GUID.
    const TCase cases[] = {
        {"name=u1", 0xF055, 0x0051, 0x0210, "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}"},
        {"name=u2,usbid=1234:5678,msos=0", 0x1234, 0x5678, 0x0200, nullptr},
        {"name=u3,guid={00112233-4455-6677-8899-AABBCCDDEEFF}", 0xF055, 0x0051, 0x0210,
         "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
    };
    for (const TCase& c : cases) Plug(c.Spec);
    for (const TCase& c : cases) {
        // Characters 5 and 6 of the spec are the two-letter name after name=, e.g. u2 from
        // name=u2,usbid=1234:5678,msos=0.
        const std::string name = std::string(c.Spec).substr(5, 2);
        SCOPED_TRACE(name);
        libusb_device* device = Find(name);
        ASSERT_NE(device, nullptr);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(device, &d), LIBUSB_SUCCESS);
        EXPECT_EQ(d.idVendor, c.Vendor);
        EXPECT_EQ(d.idProduct, c.Product);
        EXPECT_EQ(d.bcdUSB, c.Usb);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), LIBUSB_SUCCESS);
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        EXPECT_EQ(alt.bInterfaceClass, 0xFF);
        ASSERT_EQ(alt.bNumEndpoints, 2);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
        EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x82);
        EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
        libusb_free_config_descriptor(config);
        libusb_unref_device(device);

        libusb_device_handle* h = Open(name);
        ASSERT_NE(h, nullptr);
        unsigned char serial[64];
        EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial), 16);
        libusb_bos_descriptor* bos = nullptr;
        const int r = libusb_get_bos_descriptor(h, &bos);
        // With no BOS the request is stalled, which libusb reports as LIBUSB_ERROR_PIPE; the
        // remaining checks apply only to the MS OS 2.0 cases.
        if (!c.Guid) {
            EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
            continue;
        }
        ASSERT_EQ(r, LIBUSB_SUCCESS);
        ASSERT_EQ(bos->bNumDeviceCaps, 1);
        const libusb_bos_dev_capability_descriptor* cap = bos->dev_capability[0];
        ASSERT_EQ(cap->bDevCapabilityType, 0x05);  // platform
        // The capability data holds a reserved byte, the 16-byte UUID, a 4-byte Windows version
        // and the 2-byte set length, so index 23 is the vendor code that fetches the set.
        const uint8_t vendorCode = cap->dev_capability_data[1 + 16 + 4 + 2];
        libusb_free_bos_descriptor(bos);
        unsigned char set[512];
        // The set is fetched with that vendor code as bRequest and kMsOsDescriptorIndex in wIndex.
        const int n = libusb_control_transfer(h, 0xC0, vendorCode, 0, kMsOsDescriptorIndex, set, sizeof set, 1000);
        ASSERT_GT(n, 0);
        EXPECT_NE(AsciiOfUtf16(set, n).find(c.Guid), std::string::npos);
    }
}

TEST_F(SimUsb, VendorRequestsReachTheFirmwareAndAreLogged) {
    Plug("name=u1,fw=30,hw=5");
    libusb_device_handle* h = Open("u1");
    ASSERT_NE(h, nullptr);
    unsigned char version[4] = {};
    // The spec's fw=30 and hw=5 come back at bytes 0 and 2 of the 4-byte answer to request 0x44.
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0x44, 0, 0, version, sizeof version, 1000), 4);
    EXPECT_EQ(version[0], 30);
    EXPECT_EQ(version[2], 5);
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x82, 100, 0, nullptr, 0, 1000), 0);  // shutter width
    EXPECT_EQ(fBed->Sensor("u1")->With([](TSimFirmware& f, TSimScene&) { return f.Settings().ShutterWidth; }), 100);
    bool sawVersion = false, sawShutter = false;
    for (const TSimLogEntry& e : Log()) {
        sawVersion = sawVersion || (e.Code == 0x44 && e.Outcome == TSimOutcome::Answered && e.Data.size() == 4);
        sawShutter = sawShutter || (e.Code == 0x82 && e.Value == 100 && e.Outcome == TSimOutcome::Answered);
    }
    EXPECT_TRUE(sawVersion);
    EXPECT_TRUE(sawShutter);
}

TEST_F(SimUsb, ControlFaultsReachTheHostAsUsbErrors) {
    struct TCase {
        const char* Spec;
        int Result;
        TSimOutcome Outcome;
    };
    // Each fault names request 0x44: refuse comes back as LIBUSB_ERROR_PIPE, short answers only 3
    // of the 4 bytes, and stall leaves the request unanswered until the 200 ms timeout runs out.
    const TCase cases[] = {
        {"name=r1,refuse=0x44", LIBUSB_ERROR_PIPE, TSimOutcome::Refused},
        {"name=s1,short=0x44", 3, TSimOutcome::Short},
        {"name=t1,stall=0x44", LIBUSB_ERROR_TIMEOUT, TSimOutcome::Stalled},
    };
    for (const TCase& c : cases) Plug(c.Spec);
    for (const TCase& c : cases) {
        const std::string name = std::string(c.Spec).substr(5, 2);
        SCOPED_TRACE(name);
        libusb_device_handle* h = Open(name);
        ASSERT_NE(h, nullptr);
        unsigned char answer[4];
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x44, 0, 0, answer, sizeof answer, 200), c.Result);
        bool logged = false;
        // Only an entry for this device, request 0x44 and the expected outcome counts, because all
        // three sensors log into the same list.
        for (const TSimLogEntry& e : Log()) logged = logged || (e.Device == name && e.Code == 0x44 && e.Outcome == c.Outcome);
        EXPECT_TRUE(logged);
        // The device answers the next request as before.
        EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x40, 0, 0, answer, 4, 1000), 4);
    }
}

TEST_F(SimUsb, BulkReadsCarryTheStreamAndTheInterruptPipeStaysIdle) {
    Plug("name=u1");
    libusb_device_handle* h = Open("u1");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    unsigned char buffer[512];
    int got = 0;
    // Nothing arrives on interrupt endpoint 0x82, so a 64-byte read times out after 100 ms.
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x82, buffer, 64, &got, 100), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x80, 0, 0, nullptr, 0, 1000), 0);  // start
    size_t bytes = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buffer, sizeof buffer, &got, 2000), LIBUSB_SUCCESS) << i;
        ASSERT_GT(got, 0);
        ASSERT_LE(got, 64);  // one payload per transfer
        bytes += static_cast<size_t>(got);
    }
    // 200 reads of at most 64 bytes must average more than 32 bytes each.
    EXPECT_GT(bytes, 200u * 32);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_SUCCESS);
}

TEST_F(SimUsb, UnplugDuringAReadEndsItAndTheDeviceIsGone) {
    Plug("name=u1");
    libusb_device_handle* h = Open("u1");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    // Not started: the read waits until the sensor goes.
    unsigned char buffer[64];
    libusb_transfer* t = libusb_alloc_transfer(0);
    int status = -1;
    // A timeout of 0 keeps the transfer pending until something ends it; the callback stores the
    // final status, which starts at -1 to mean not finished yet.
    libusb_fill_bulk_transfer(
        t, h, 0x81, buffer, sizeof buffer, [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = x->status; },
        &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
    EXPECT_TRUE(EventsUntil([] { return true; }));
    ASSERT_TRUE(fBed->Unplug("u1"));
    // Events are handled until the callback sets status; either no device or cancelled counts as
    // the read being ended by the unplug.
    EXPECT_TRUE(EventsUntil([&] { return status != -1; }));
    EXPECT_TRUE(status == LIBUSB_TRANSFER_NO_DEVICE || status == LIBUSB_TRANSFER_CANCELLED) << status;
    libusb_free_transfer(t);
    unsigned char answer[4];
    // The handle stays open, but any further request on it fails with NO_DEVICE.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x40, 0, 0, answer, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimUsb, DisconnectFaultOnARequestTakesTheDeviceOff) {
    // The spec makes request 0x44 take the sensor off, and that request itself is allowed to fail
    // as no device, timeout or I/O error.
    Plug("name=u1,disconnect=request:0x44");
    libusb_device_handle* h = Open("u1");
    ASSERT_NE(h, nullptr);
    unsigned char answer[4];
    const int r = libusb_control_transfer(h, 0xC0, 0x44, 0, 0, answer, sizeof answer, 1000);
    EXPECT_TRUE(r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_IO) << r;
    // The bed's list keeps the sensor with Present false once it is off; front() relies on it
    // being the only sensor plugged.
    EXPECT_TRUE(EventsUntil([&] { return !fBed->List().front().Present; }));
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x40, 0, 0, answer, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimUsb, DisconnectInTheMiddleOfAPictureEndsTheReadsWithNoDevice) {
    Plug("name=u1,disconnect=frame:2");
    libusb_device_handle* h = Open("u1");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0x80, 0, 0, nullptr, 0, 1000), 0);  // start
    unsigned char buffer[64];
    int got = 0, r = LIBUSB_SUCCESS, reads = 0;
    // Reads go on until one fails; the limit of 10000 reads bounds the loop if the disconnect
    // never comes.
    while (r == LIBUSB_SUCCESS && reads < 10000) {
        r = libusb_bulk_transfer(h, 0x81, buffer, sizeof buffer, &got, 2000);
        ++reads;
    }
    EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_GT(reads, 1);  // the first picture and half of the second came through
}

TEST_F(SimUsb, HotplugSeesASensorArriveAndLeave) {
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    struct TSeen {
        int Arrived = 0, Left = 0;
    } seen;
    libusb_hotplug_callback_handle handle = 0;
    // The callback matches vendor 0xF055, the default vendor of a plugged sensor, and counts
    // arrivals and departures into seen.
    ASSERT_EQ(libusb_hotplug_register_callback(
                  Context(),
                  static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                  LIBUSB_HOTPLUG_NO_FLAGS, 0xF055, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  [](libusb_context*, libusb_device*, libusb_hotplug_event event, void* data) {
                      auto* s = static_cast<TSeen*>(data);
                      (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? s->Arrived : s->Left)++;
                      // Returning 0 keeps the callback registered for the leave event.
                      return 0;
                  },
                  &seen, &handle),
              LIBUSB_SUCCESS);
    Plug("name=u1");
    // Callbacks run only inside libusb event handling, so the test handles events until the
    // arrival is counted.
    EXPECT_TRUE(EventsUntil([&] { return seen.Arrived == 1; }));
    ASSERT_TRUE(fBed->Unplug("u1"));
    EXPECT_TRUE(EventsUntil([&] { return seen.Left == 1; }));
    // The callback is deregistered before TearDown ends the context, because seen lives on this
    // test's stack.
    libusb_hotplug_deregister_callback(Context(), handle);
}

}  // namespace
}  // namespace qv::sim::test
