// SPDX-License-Identifier: Apache-2.0
// qvpreview: the live picture of a QV sensor in a window. Without options it is the plain program: it
// waits for a sensor, shows its pictures, steers their exposure, and follows unplugging and plugging.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <qvsensor/qvsensor.h>

#include "PictureGaps.h"
#include "PreviewWindow.h"
#include "qvsensor/forms/Application.h"
#include "qvsensor/forms/SdlWindowSystem.h"

namespace {

using namespace qv;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

/// Counts of the pictures painted, and the processor time they took, for --stats.
///
/// The sensor numbers its packets (16 bits, wrapping); in picture mode every packet is a picture, so the
/// gaps in the numbers of the pictures painted are the pictures lost on the way, and the pictures sent
/// in that time are those painted and those lost.
class TPictureStats {
public:
    void Painted(const qv::frame& AFrame) {
        if (fPainted == 0) {
            fCpuAtFirst = ProcessCpuSeconds();
            fFirstPicture = std::chrono::steady_clock::now();
        }
        fGaps.Count(AFrame.packet_number);
        ++fPainted;
    }

    void Print() const {
        const double total = ProcessCpuSeconds();
        const double streaming = fPainted > 0 ? total - fCpuAtFirst : 0;
        const double wall = fPainted > 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - fFirstPicture).count() : 0;
        const double perPicture = fPainted > 1 ? streaming / static_cast<double>(fPainted - 1) : 0;
        std::fprintf(stderr,
                     "qvpreview stats: pictures painted %llu, pictures sent %llu, cpu total %.3f s, "
                     "cpu from first picture %.3f s, wall from first picture %.3f s, cpu per picture %.1f us\n",
                     static_cast<unsigned long long>(fPainted),
                     static_cast<unsigned long long>(fPainted + fGaps.Lost()), total,
                     streaming, wall, perPicture * 1e6);
    }

private:
    static double ProcessCpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }

    uint64_t fPainted = 0;
    TPictureGaps fGaps;
    double fCpuAtFirst = 0;
    std::chrono::steady_clock::time_point fFirstPicture;
};

/// The handlers SDL installed for SIGINT and SIGTERM (they post SDL_QUIT, which closes the window).
struct sigaction gToolkitInt {};
struct sigaction gToolkitTerm {};

/// Ends every wait on a sensor first, so a main thread blocked in an open or a request returns at once
/// and reaches the loop that takes the toolkit's quit; then hands the signal on as before.
void OnStopSignal(int ASignal, siginfo_t* AInfo, void* AContext) {
    qv::cancel_waits();
    const struct sigaction& next = ASignal == SIGINT ? gToolkitInt : gToolkitTerm;
    if (next.sa_flags & SA_SIGINFO) {
        next.sa_sigaction(ASignal, AInfo, AContext);
    } else if (next.sa_handler == SIG_DFL) {
        ::signal(ASignal, SIG_DFL);  // nobody took it: end as the default does
        ::raise(ASignal);
    } else if (next.sa_handler != SIG_IGN) {
        next.sa_handler(ASignal);
    }
}

/// Puts OnStopSignal in front of the handlers installed so far (the toolkit's, after it started) while
/// it lives; gives them back before the toolkit shuts down, so it can remove its own.
class TChainedStopSignals {
public:
    TChainedStopSignals() {
        struct sigaction action {};
        action.sa_sigaction = OnStopSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        ::sigaction(SIGINT, &action, &gToolkitInt);
        ::sigaction(SIGTERM, &action, &gToolkitTerm);
    }
    ~TChainedStopSignals() {
        ::sigaction(SIGINT, &gToolkitInt, nullptr);
        ::sigaction(SIGTERM, &gToolkitTerm, nullptr);
    }
    TChainedStopSignals(const TChainedStopSignals&) = delete;
    TChainedStopSignals& operator=(const TChainedStopSignals&) = delete;
};

int RunPreview(const TPreviewOptions& AOptions, bool AStats) {
    TOwned<TApplication> Application = TComponent::Make<TApplication>(CreateSdlWindowSystem());
    if (!Application->Initialize()) {
        std::fprintf(stderr, "qvpreview: %s\n", Application->ErrorText().c_str());
        return kExitFailure;
    }
    std::optional<TChainedStopSignals> signals;  // ends before the application, which shuts the toolkit down
    signals.emplace();
    Application->MainFormOnTaskBar(true);
    TForm1* Form1 = nullptr;
    if (!Application->CreateForm(Form1, AOptions)) {
        std::fprintf(stderr, "qvpreview: %s\n", Application->ErrorText().c_str());
        return kExitFailure;
    }
    TPictureStats stats;
    if (AStats) Form1->OnPicturePainted = [&stats](const qv::frame& AFrame) { stats.Painted(AFrame); };
    Application->Run();
    signals.reset();
    Application.reset();
    if (AStats) stats.Print();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"qvpreview: shows the live picture of a QV sensor in a 400 x 400 window and steers its\n"
                 "exposure towards mid-grey. It waits for a sensor, opens the first one present or plugged\n"
                 "in (or the one named with --sensor), and follows unplugging and plugging. The caption shows\n"
                 "the sensor's serial number. While it waits, the window says for what and where it looks.\n\n"
                 "Keys:\n"
                 "  space       cycle the row binning (1, 2, 4)\n"
                 "  a           switch between the picture's true proportions and the stretch over the\n"
                 "              whole window (see --shape)\n"
                 "  o           show or hide the overlay: serial, pictures/s, pictures lost, shutter, gain,\n"
                 "              row binning and shape\n"
                 "  s           save the picture on show as qv-<serial>-<date>-<time>-<n>.png in the\n"
                 "              current directory (never over another file); the path goes to stdout\n"
                 "  Esc, Ctrl-Q close the window, as closing it does, and end the program\n\n"
                 "Sensors are found in the device directory: $QV_DEVICE_DIR, else $XDG_RUNTIME_DIR/qv,\n"
                 "else /tmp/qv-<uid>, and on USB. Without a display, run it under a virtual X server:\n"
                 "  xvfb-run -a qvpreview"};
    app.footer("Exit codes: 0 done, 1 failed, 2 usage (a bad option or value).");
    app.set_version_flag("--version", std::string("qvpreview ") + QV_VERSION);
    std::string deviceDir;
    TPreviewOptions options;
    bool stats = false;
    app.add_option("-D,--device-dir", deviceDir, "Device directory to watch (instead of QV_DEVICE_DIR)")
        ->type_name("DIR");
    app.add_option("-s,--sensor", options.Sensor,
                   "The sensor to show instead of the first one: its device path (a socket path or\n"
                   "usb:BUS-PORT), its name in the device directory, or its serial (as qvtool list shows it,\n"
                   "or 16 hex digits). When it is absent, the window waits for it.")
        ->type_name("SERIAL|PATH|NAME")
        ->check([](const std::string& text) {
            return text.empty() ? std::string("a sensor cannot be named by an empty text") : std::string();
        });
    app.add_flag("--overlay", options.Overlay, "Start with the overlay shown (as after the o key)");
    std::string shape = PictureShapeName(options.Shape);
    app.add_option("--shape", shape,
                   "How the picture fills the window at start (the a key switches):\n"
                   "true (default): as the image chip saw it, as large as fits, centred; each picture row\n"
                   "stands for row-binning rows of the chip, so a round mark is round at every binning.\n"
                   "stretch: over the whole window, so at row binning 4 a round mark is four times wider\n"
                   "than tall")
        ->type_name("true|stretch")
        ->check(CLI::IsMember({PictureShapeName(TPictureShape::TrueShape), PictureShapeName(TPictureShape::Stretched)},
                              CLI::ignore_case)
                    .description(""));
    app.add_flag("--stats", stats, "At exit, print the pictures painted and the processor time per picture");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);  // prints the help, the version, or what was wrong
        return code == 0 ? kExitOk : kExitUsage;
    }
    options.Shape = CLI::detail::to_lower(shape) == PictureShapeName(TPictureShape::Stretched) ? TPictureShape::Stretched
                                                                                             : TPictureShape::TrueShape;
    if (!deviceDir.empty()) setenv("QV_DEVICE_DIR", deviceDir.c_str(), 1);
    return RunPreview(options, stats);
}
