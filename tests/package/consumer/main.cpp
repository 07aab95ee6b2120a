// SPDX-License-Identifier: Apache-2.0
// An outside program using the installed library: the support algorithms, the text forms and the
// sensor object's data path fed with bytes, as a program replaying a recorded stream would.
#include <qvsensor/sensor/OrlixSerials.h>
#include <qvsensor/sensor/OrlixUsbQV.h>
#include <qvsensor/sensor/VendorRequest.h>
#include <qvsensor/support/MyFifo.h>
#include <qvsensor/support/MyMath.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    qv::TFifo fifo;
    const char text[] = "abc";
    fifo.Write(text, 3);
    char back[4] = {};
    Check(fifo.Read(back, 3) == 3 && std::strcmp(back, "abc") == 0, "TFifo");

    qv::TCheb2 filter;
    filter.Init(0.15, qv::LowPass, 0.5, 2);
    double y = 0;
    for (int i = 0; i < 200; ++i) y = filter.Filter(1.0);
    Check(std::fabs(y - 1.0) < 1e-6, "TCheb2 step response");

    qv::TVendorRequest request;
    request.bRequest = 0x82;
    request.wValue = 100;
    qv::TVendorRequest decoded;
    Check(decoded.FromStr(request.ToStr()) && decoded.wValue == 100, "TVendorRequest text form");

    qv::TSerialNum serial{1, 2, 3, 4, 5, 6, 7, 8};
    Check(!qv::SerialNumToStr(serial).empty(), "SerialNumToStr");

    // A sensor object that is never opened still decodes what it is given.
    auto sensor = qv::TComponent::Make<qv::TOrlixUsbQVSensor>(std::string("/nonexistent"));
    sensor->AssumeProtocolVersion(18);
    int packets = 0;
    sensor->OnPacket([&](qv::TObject*, qv::PQVDataPacket) { ++packets; });
    sensor->DoData(nullptr, 0);
    Check(sensor->WorkingDistance() == 50000.0, "sensor defaults");

    if (failures == 0) std::puts("consumer: ok");
    return failures == 0 ? 0 : 1;
}
