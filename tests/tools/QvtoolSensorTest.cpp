// SPDX-License-Identifier: Apache-2.0
// qvtool's sensor commands run as a program against simulated sensors hosted in this process on a
// private device directory: list, choosing by serial, get/set round trips, refusals, misuse, templates,
// record and replay, Ctrl-C and a sensor that goes away while recording.
#ifdef QV_TOOLS_WITH_SIM

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QvTestPaths.h"
#include "QvTestPrograms.h"
#include "QvtoolTestUtil.h"
#include "qvsensor/sensor/OrlixUsbQV.h"
#include "qvsensor/sensor/OrlixUsbQVSettings.h"
#include "sim/SimHost.h"

#ifdef QV_TOOLS_WITH_CAIRO
#include <cairo.h>
#endif

// Declared here so that Spawn can walk the test process's own environment and pass it on to each
// child program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using qv::test::ReadText;
using qv::test::TRun;

// Parses a simulated-sensor spec such as "name=qv0,fw=28" into a config. On a bad spec it throws,
// with the spec and the parser's message, so gtest reports the test as ended by an exception. Plug
// and the stall test both rely on it, the latter only to learn the sensor's Name.
qv::sim::TSimSensorConfig Config(const std::string& spec) {
    std::string error;
    auto config = qv::sim::ParseSensorSpec(spec, error);
    if (!config) throw std::runtime_error("bad spec " + spec + ": " + error);
    return *config;
}

// Each test gets a fresh private root with a "dev" directory watched by its own simulated host.
// Every program a test runs shares the root's "out" and "err" files. Each Spawn truncates them, so
// only the latest run's output can be read back, and runs are kept one after another except where
// a test holds a process open on purpose.
class QvtoolSensor : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place and creates the directory with mode 0700, so the
        // pattern must be a writable array rather than a string literal.
        char pattern[] = "/tmp/qvtool-sensors-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fRoot = pattern;
        // The "dev" directory is not created here; its path is handed to the simulated host, which
        // hosts its sensors there.
        fDevices = fRoot / "dev";
        fHost = std::make_unique<qv::sim::TSimHost>(fDevices.string());
    }
    void TearDown() override {
        // The host, and with it its simulated sensors, is destroyed before the tree it was given
        // is removed.
        fHost.reset();
        // Removal errors are dropped so that tear-down never fails a test on its own.
        std::error_code ignored;
        fs::remove_all(fRoot, ignored);
    }

    // ASSERT inside a void helper returns only from Plug. The calling test goes on after a failed
    // plug, with the host's error message in the failure report.
    void Plug(const std::string& spec) {
        std::string error;
        ASSERT_TRUE(fHost->Plug(Config(spec), error)) << error;
    }

    // Builds an argument vector whose first element is the program path, as posix_spawn expects
    // argv[0] to be.
    std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    /// Spawns a program with this test's device directory; stdout and stderr go to files.
    pid_t Spawn(const std::vector<std::string>& args, int stderrPipe = -1) {
        // The child gets QV_DEVICE_DIR pointing at this test's directory. Any inherited
        // QV_DEVICE_DIR is dropped so the variable appears exactly once; rfind(prefix, 0) == 0 is
        // a starts-with test.
        std::vector<std::string> env{"QV_DEVICE_DIR=" + fDevices.string()};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("QV_DEVICE_DIR=", 0) != 0) env.emplace_back(*e);
        // The argv and envp arrays hold pointers into the args and env strings, which stay alive
        // until posix_spawn has returned.
        std::vector<char*> argv, envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // File actions run in the child before exec: stdout is always opened on root/out,
        // truncated, with mode 0600.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (fRoot / "out").string();
        const std::string err = (fRoot / "err").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // With a pipe, stderr is that pipe and root/err is left as an earlier run wrote it.
        // Callers passing a pipe therefore read stderr from the pipe, not from Finish's err.
        if (stderrPipe >= 0)
            posix_spawn_file_actions_adddup2(&actions, stderrPipe, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn takes argv[0] as a path with no PATH search. A failure is only a non-fatal
        // expectation, and the returned pid then stays -1.
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Blocks until the child exits, then reads both output files, so they hold everything the
    // child wrote. A child ended by a signal gets status -1, which no test expects.
    TRun Finish(pid_t pid) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        TRun run;
        // Only a normal exit yields the program's own status (0, 1 or 2 in these tests).
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = ReadText(fRoot / "out");
        run.err = ReadText(fRoot / "err");
        return run;
    }

    // Runs qvtool with the given arguments to completion in this test's device directory.
    TRun Tool(const std::vector<std::string>& args) { return Finish(Spawn(Command(QVTOOL_PROGRAM, args))); }

    // Expects status 0 without stopping the test. Empty stdout is parsed as JSON null, so a failed
    // command gives a null that later comparisons reject instead of a parse exception. Any other
    // non-JSON output still throws.
    json ToolJson(const std::vector<std::string>& args) {
        const TRun run = Tool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return json::parse(run.out.empty() ? "null" : run.out);
    }

    // The full path a sensor named `name` has in this test's device directory, as list and info
    // report it.
    std::string Path(const std::string& name) const { return (fDevices / name).string(); }

    fs::path fRoot;
    fs::path fDevices;
    std::unique_ptr<qv::sim::TSimHost> fHost;
};

// Parses JSON Lines output: every non-empty line must be one complete JSON value or json::parse
// throws; blank lines are skipped.
std::vector<json> Lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

// Counts the lines whose "event" member equals `kind`, as decode prints them.
size_t CountEvents(const std::vector<json>& lines, const std::string& kind) {
    size_t n = 0;
    for (const json& l : lines) n += l["event"] == kind ? 1 : 0;
    return n;
}

// With an empty device directory, list still exits 0: in text it says so, in JSON it gives an
// empty sensors array under schema 1.
TEST_F(QvtoolSensor, ListWithoutSensorsSaysSoAndSucceeds) {
    TRun run = Tool({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("no sensor present"), std::string::npos) << run.out;
    EXPECT_EQ(ToolJson({"list", "--json"}), json({{"schema", 1}, {"sensors", json::array()}}));
}

TEST_F(QvtoolSensor, ListShowsEachSensorWithIdentityAndTransport) {
    // qv0's spec sets only name and serial, so the firmware, hardware, protocol and transport
    // expected for it are what the simulator reports by default. qv1 overrides binding, firmware
    // and hardware.
    Plug("name=qv0,serial=3930015700000000");
    Plug("name=qv1,serial=0000045700000000,binding=winusb,fw=28,hw=4");
    const json list = ToolJson({"list", "--json"})["sensors"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    // The sensors are expected in the order qv0 then qv1, with the full path under this test's
    // directory.
    EXPECT_EQ(list[0]["path"], Path("qv0"));
    EXPECT_EQ(list[0]["serial"], "ZT-01-12345");
    EXPECT_EQ(list[0]["serialBytes"], "3930015700000000");
    EXPECT_EQ(list[0]["firmware"], 33);
    EXPECT_EQ(list[0]["hardware"], 5);
    EXPECT_EQ(list[0]["protocol"], "18.0");
    EXPECT_EQ(list[0]["transport"], "driver");
    EXPECT_EQ(list[1]["serial"], "ZT-02-0");
    EXPECT_EQ(list[1]["firmware"], 28);
    EXPECT_EQ(list[1]["transport"], "winusb");
    EXPECT_FALSE(list[1]["model"].get<std::string>().empty());

    // The text listing must carry the same identity, at least the serial string and the transport
    // name.
    const TRun text = Tool({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("ZT-01-12345"), std::string::npos);
    EXPECT_NE(text.out.find("winusb"), std::string::npos);
}

TEST_F(QvtoolSensor, SensorIsChosenByPathSerialInAnyCaseOrName) {
    Plug("name=qv0,serial=3930015700000000");
    Plug("name=qv1,serial=3930005700000000");
    // Each of these must resolve to qv1 and never to qv0, whose serial differs: the full path, the
    // serial in lower and upper case, the name, and the raw serial bytes as hex.
    for (const std::string& chosen : {Path("qv1"), std::string("zt-k01-12345"), std::string("ZT-K01-12345"),
                                      std::string("qv1"), std::string("3930005700000000")}) {
        const json info = ToolJson({"info", chosen, "--json"});
        EXPECT_EQ(info["identity"]["path"], Path("qv1")) << chosen;
    }
    // A serial that matches none of the answering sensors fails with status 1. The message counts
    // the sensors that answered and points the user to qvtool list.
    const TRun unknown = Tool({"info", "ZT-01-999"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("none of the 2 sensors that answered has that serial"), std::string::npos)
        << unknown.err;
    EXPECT_NE(unknown.err.find("qvtool list"), std::string::npos) << unknown.err;
    // A name close to an existing one fails with status 1 and suggests the nearest name.
    const TRun mistyped = Tool({"info", "q0"});
    EXPECT_EQ(mistyped.status, 1);
    EXPECT_NE(mistyped.err.find("no sensor named q0 (did you mean 'qv0'?)"), std::string::npos) << mistyped.err;
    // A path under the device directory where nothing is plugged gets its own message, distinct
    // from an unknown name or serial.
    const TRun missing = Tool({"info", Path("nothing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no sensor at"), std::string::npos) << missing.err;
}

/// A setting's object in a settings array of JSON output (null when absent).
json SettingOf(const json& settings, const std::string& name) {
    // Linear search returning the first entry whose "name" matches. The null for an absent name
    // makes an equality check against an expected object fail rather than throw.
    for (const json& s : settings)
        if (s["name"] == name) return s;
    return nullptr;
}

TEST_F(QvtoolSensor, AStalledSensorDoesNotStopTheOthersFromBeingFound) {
    Plug("name=good,serial=3930015700000000");
    Plug("name=stuck,stall=0x40");  // never answers the serial request
    // The stalled sensor must not hold up enumeration: both are listed, and the one that never
    // answered carries an "error" member instead of its identity.
    const json list = ToolJson({"list", "--json"})["sensors"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["serial"], "ZT-01-12345");
    EXPECT_TRUE(list[1].contains("error")) << list.dump();
    // The answering sensor stays reachable both by name and by serial.
    EXPECT_EQ(ToolJson({"info", "good", "--json"})["identity"]["path"], Path("good"));
    EXPECT_EQ(ToolJson({"info", "ZT-01-12345", "--json"})["identity"]["path"], Path("good"));
    // A serial that no answering sensor has names the sensors that did not answer, so the user can
    // see why it might not have been found.
    const TRun gone = Tool({"info", "ZT-01-1"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("not answering: stuck"), std::string::npos) << gone.err;
}

TEST_F(QvtoolSensor, TheDeviceDirectoryIsAnOptionToo) {
    Plug("name=qv0");
    const std::string dir = fDevices.string();
    // The device directory may come as -D before the command or as --device-dir after it; both
    // must reach the same sensor.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-D", dir, "info", "qv0", "--json"},
                                                 std::vector<std::string>{"info", "qv0", "--device-dir", dir, "--json"}})
        EXPECT_EQ(ToolJson(args)["identity"]["path"], Path("qv0"));
    // The "empty" directory is never created, so qvtool finds no sensor there and exits 1.
    const TRun elsewhere = Tool({"-D", (fRoot / "empty").string(), "info", "qv0"});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_NE(elsewhere.err.find("no sensor is present"), std::string::npos) << elsewhere.err;

    // A directory others could plant sensors in is refused, and said so once, as qvtool's own error.
    const fs::path open = fRoot / "open";
    fs::create_directory(open);
    // perms::all gives mode 0777, which makes the directory writable by group and others.
    fs::permissions(open, fs::perms::all);
    // The command is copied into a std::string so it can be compared with == and pushed into args.
    for (const std::string command : {"list", "info"}) {
        std::vector<std::string> args{"-D", open.string(), command};
        if (command == "info") args.push_back("qv0");
        const TRun unsafe = Tool(args);
        EXPECT_EQ(unsafe.status, 1) << command;
        // Exactly one newline means one line of stderr for the refusal, with no second report from
        // elsewhere in qvtool.
        EXPECT_EQ(std::count(unsafe.err.begin(), unsafe.err.end(), '\n'), 1) << unsafe.err;
        EXPECT_EQ(unsafe.err.rfind("qvtool: error: ", 0), 0u) << unsafe.err;
        EXPECT_NE(unsafe.err.find("writable by group or others"), std::string::npos) << unsafe.err;
    }
}

TEST_F(QvtoolSensor, InfoShowsIdentitySettingsFlashAndCalibration) {
    // model=2 is expected to show up in both the identity and the flash contents.
    Plug("name=qv0,model=2");
    const json info = ToolJson({"info", "qv0", "--json"});
    EXPECT_EQ(info["identity"]["firmware"], 33);
    EXPECT_EQ(info["identity"]["driverVersion"], "0x220");
    EXPECT_EQ(info["identity"]["modelCode"], 2);
    EXPECT_EQ(info["identity"]["archery"], true);
    // row-bin reads 4 from the device, so its source is "device" and not a default.
    const json rowBin = SettingOf(info["settings"], "row-bin");
    EXPECT_EQ(rowBin["value"], 4);
    EXPECT_EQ(rowBin["source"], "device");
    EXPECT_EQ(info["flash"]["model"], 2);
    EXPECT_EQ(info["flash"]["rowNoiseConst"].size(), 8u);
    EXPECT_TRUE(info["accelerometer"].contains("calibrated"));
    // The text form of info must also succeed on the same sensor.
    EXPECT_EQ(Tool({"info", "qv0"}).status, 0);
}

TEST_F(QvtoolSensor, SettingsHaveOneShapeInInfoAndGet) {
    Plug("name=qv0");
    const json info = ToolJson({"info", "qv0", "--json"});
    const json all = ToolJson({"get", "qv0", "--json"})["settings"];
    ASSERT_TRUE(info["settings"].is_array());
    // For each name, the output of `get NAME --json`, without its schema, must equal field for
    // field the entry for NAME in info's settings array and in get's full array.
    for (const char* name : {"fps", "row-bin", "clk-parameters", "adjust-shutter", "mode", "center-xy0"}) {
        SCOPED_TRACE(name);
        json one = ToolJson({"get", "qv0", name, "--json"});
        EXPECT_EQ(one["schema"], 1);
        // The entries inside settings arrays carry no schema of their own, so it is removed before
        // comparing.
        one.erase("schema");
        EXPECT_EQ(SettingOf(info["settings"], name), one);
        EXPECT_EQ(SettingOf(all, name), one);
    }
    EXPECT_EQ(SettingOf(all, "fps")["unit"], "frames per second");
    EXPECT_TRUE(SettingOf(all, "fps")["value"].is_number());
    EXPECT_TRUE(SettingOf(all, "adjust-shutter")["value"].is_boolean());
    // mode cannot be read back, so its source is "unknown"; mic-levels has no request on this
    // hardware, so it is "unavailable".
    EXPECT_EQ(SettingOf(all, "mode")["source"], "unknown");
    EXPECT_EQ(SettingOf(all, "mic-levels")["source"], "unavailable");
}

TEST_F(QvtoolSensor, ValuesNeverReadAreNeverShownAsRead) {
    // Each refuse= spec makes the simulated sensor refuse one request: stubborn refuses a settings
    // read, anonymous the serial read.
    Plug("name=stubborn,refuse=0x9C");
    Plug("name=anonymous,refuse=0x40");
    Plug("name=qv0");
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        const char* Out;  ///< a part of standard output
    } cases[] = {
        {{"info", "stubborn"}, 1, "(not read: the read failed when the sensor was opened)"},
        {{"get", "stubborn"}, 1, "(not read: GetFollowZoneRadius (request 0x9C) failed: the sensor refused"},
        {{"get", "stubborn", "black-level"}, 0, "200"},
        {{"info", "anonymous"}, 1, "(not read)"},
        {{"get", "qv0", "fps", "--cached"}, 0, "100  (read when the sensor was opened)"},
    };
    // `shown` joins the arguments for failure messages only. Out is a substring match, so each
    // case names just the telling part of stdout.
    for (const TCase& c : cases) {
        const TRun run = Tool(c.Args);
        std::string shown;
        for (const auto& a : c.Args) shown += a + " ";
        EXPECT_EQ(run.status, c.Status) << shown << run.err;
        EXPECT_NE(run.out.find(c.Out), std::string::npos) << shown << "\n" << run.out;
    }
    // A serial that was never read is null in JSON and never an invented value.
    const json info = json::parse(Tool({"info", "anonymous", "--json"}).out);
    EXPECT_TRUE(info["identity"]["serial"].is_null());
    // The refused read is reported with source "failed" and a null value, in both info and get.
    const json failed = SettingOf(json::parse(Tool({"info", "stubborn", "--json"}).out)["settings"], "follow-zone-radius");
    EXPECT_EQ(failed["source"], "failed");
    EXPECT_TRUE(failed["value"].is_null());
}

/// The setting `name` of a JSON output: the object of `get NAME`, or the entry of a settings array.
json ShownOf(const json& output, const std::string& name) {
    // `get NAME --json` prints the setting object itself, while info and plain get print a
    // settings array, so both shapes are reduced to the one setting.
    if (output.contains("settings")) return SettingOf(output["settings"], name);
    return output;
}

TEST_F(QvtoolSensor, EachSettingIsShownAsWhatItIs) {
    Plug("name=qv0");
    // The trailing comments on these specs say what the test expects of each sensor; only name and
    // firmware/hardware differ.
    Plug("name=old,fw=9,hw=2");     // refuses use-acc-calibration, a read it is not expected to answer
    Plug("name=older,fw=28");       // cannot report its frame rate: nothing is sent
    Plug("name=stubborn,refuse=0x9C");
    // The mode is set by a separate run. Each later run opens the sensor afresh and cannot read
    // the mode back, so its source must be "unknown" and not "main".
    ASSERT_EQ(Tool({"set", "qv0", "mode", "main"}).status, 0);  // by another program: this one cannot know
    struct TCase {
        std::vector<std::string> Args;
        const char* Name;
        int Status;
        const char* Text;    ///< a part of standard output ("": nothing there, the error on stderr)
        const char* Source;  ///< in the JSON output ("": none printed)
    } cases[] = {
        {{"get", "qv0", "fps"}, "fps", 0, "100\n", "device"},
        {{"get", "qv0", "fps", "--cached"}, "fps", 0, "100  (read when the sensor was opened)", "device"},
        {{"get", "old", "use-acc-calibration"}, "use-acc-calibration", 0, "(not available: GetUseAccCalibration", "unavailable"},
        {{"get", "older", "fps"}, "fps", 0, "(not available: GetFPS (request 0xBA index 21): this sensor (firmware 28", "unavailable"},
        {{"get", "qv0", "mic-levels"}, "mic-levels", 0, "(not available: ReadMicParams", "unavailable"},
        {{"get", "qv0", "mode"}, "mode", 0, "unknown (the sensor cannot report it", "unknown"},
        {{"get", "qv0", "shutter-width", "--cached"}, "shutter-width", 0, "unknown (not read when the sensor was opened", "unknown"},
        {{"get", "stubborn", "follow-zone-radius"}, "follow-zone-radius", 1, "", ""},
        {{"get", "stubborn", "follow-zone-radius", "--cached"}, "follow-zone-radius", 1, "", ""},
        {{"get", "stubborn"}, "follow-zone-radius", 1, "(not read: GetFollowZoneRadius (request 0x9C) failed", "failed"},
        {{"get", "old"}, "use-acc-calibration", 0, "(not available: GetUseAccCalibration", "unavailable"},
        {{"info", "old"}, "use-acc-calibration", 0, "(not available: GetUseAccCalibration", "unavailable"},
        {{"info", "older"}, "fps", 0, "(not available: GetFPS", "unavailable"},
        {{"info", "qv0"}, "center-xy0", 0, "unknown (the sensor cannot report it", "unknown"},
        {{"info", "stubborn"}, "follow-zone-radius", 1, "(not read: the read failed when the sensor was opened)", "failed"},
    };
    // Each case runs twice, once in text and once with --json appended, and both runs must agree
    // on the exit status.
    for (const TCase& c : cases) {
        std::string shown;
        for (const auto& a : c.Args) shown += a + " ";
        SCOPED_TRACE(shown);
        const TRun text = Tool(c.Args);
        EXPECT_EQ(text.status, c.Status) << text.err;
        // An empty Text means the setting could not be shown at all: stdout must be empty and
        // stderr must mention a failure.
        if (*c.Text == '\0') {
            EXPECT_EQ(text.out, "");
            EXPECT_NE(text.err.find("failed"), std::string::npos) << text.err;
        } else {
            EXPECT_NE(text.out.find(c.Text), std::string::npos) << text.out;
        }
        // The library's defaults (fps 100, follow-zone-radius 240, mode adjust) never stand in for a value.
        if (std::string(c.Source) != "device" && c.Args.front() == "get" && c.Args.size() >= 3) {
            EXPECT_EQ(text.out.find("240"), std::string::npos) << text.out;
            EXPECT_EQ(text.out.find("adjust"), std::string::npos) << text.out;
        }
        std::vector<std::string> args = c.Args;
        args.push_back("--json");
        const TRun j = Tool(args);
        EXPECT_EQ(j.status, c.Status) << j.err;
        // An empty Source means the JSON run prints nothing on stdout either, as in the failing
        // follow-zone-radius cases.
        if (*c.Source == '\0') {
            EXPECT_EQ(j.out, "");
            continue;
        }
        const json setting = ShownOf(json::parse(j.out), c.Name);
        EXPECT_EQ(setting["source"], c.Source) << setting.dump();
        // The invariant for every shown setting: value is null, and an "error" member is present,
        // exactly when the source is anything other than "device".
        EXPECT_EQ(setting["value"].is_null(), std::string(c.Source) != "device") << setting.dump();
        EXPECT_EQ(setting.contains("error"), std::string(c.Source) != "device") << setting.dump();
    }
}

// After a separate run starts the stream, a new run cannot know whether it still runs. Info must
// not claim "false" and must say "unknown", in text and as null in JSON.
TEST_F(QvtoolSensor, WhetherTheStreamRunsIsNotGuessed) {
    Plug("name=qv0");
    ASSERT_EQ(Tool({"start", "qv0"}).status, 0);
    const TRun text = Tool({"info", "qv0"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The exact spacing of info's text layout is part of the string looked for.
    EXPECT_EQ(text.out.find("started          false"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("unknown"), std::string::npos) << text.out;
    EXPECT_TRUE(ToolJson({"info", "qv0", "--json"})["state"]["started"].is_null());
}

TEST_F(QvtoolSensor, WatchCountsThePointsRecordCounts) {
    Plug("name=qv0,fps=400");  // adjust mode: the points come with the pictures
    // Record runs one second on a 400 fps sensor in adjust mode and must report points; watch on
    // the same sensor must then count points and a positive rate.
    const json recorded = ToolJson({"record", "qv0", (fRoot / "a.qvr").string(), "--seconds", "1", "--json"});
    ASSERT_GT(recorded["points"].get<int>(), 0) << recorded.dump();
    const json watched = ToolJson({"watch", "qv0", "--seconds", "1", "--json"});
    ASSERT_EQ(watched["sensors"].size(), 1u) << watched.dump();
    EXPECT_GT(watched["sensors"][0]["points"].get<int>(), 0) << watched.dump();
    EXPECT_GT(watched["sensors"][0]["pointsPerSecond"].get<double>(), 0) << watched.dump();
}

/// What controls says of a row on one sensor where it differs from the table (the table's Min, readable
/// where the row has a getter, writable where it has a setter).
struct TControlsCase {
    const char* Spec;
    std::map<std::string, uint32_t> Minimum;
    std::set<std::string> NotReadable;
    std::set<std::string> NotWritable;
};

TEST_F(QvtoolSensor, ControlsShowEveryRowOfTheSettingsTable) {
    // The fw=28 case expects a higher fps minimum and three rows that cannot be read, two of which
    // also cannot be written.
    const TControlsCase cases[] = {
        // Hardware 5: no microphone.
        {"name=now", {}, {"mic-levels"}, {"mic-levels"}},
        {"name=old,fw=28",
         {{"fps", 16}},
         {"mic-levels", "fps", "timer-a-divider"},
         {"mic-levels", "timer-a-divider"}},
    };
    // The controls output must have exactly one entry per table row, in the table's order.
    const std::vector<qv::TQVSetting>& table = qv::QVSettings();
    // The defaults are those of a sensor object nothing was read into.
    const auto fresh = qv::TComponent::Make<qv::TOrlixUsbQVSensor>(std::string("unopened"));
    for (const TControlsCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        // Each case starts from an empty directory so that only the sensor under test exists.
        fHost->UnplugAll();
        Plug(c.Spec);
        // Takes the text between "name=" and the first comma. For "name=old,fw=28", find(',') is
        // 8, giving substr(5, 3) = "old". For "name=now" find returns npos, the length wraps to a
        // huge value, and substr takes the rest, "now".
        const std::string name = std::string(c.Spec).substr(5, std::string(c.Spec).find(',') - 5);
        const json controls = ToolJson({"controls", name, "--json"})["controls"];
        ASSERT_EQ(controls.size(), table.size());
        for (size_t i = 0; i < table.size(); ++i) {
            const qv::TQVSetting& row = table[i];
            const json& control = controls[i];
            SCOPED_TRACE(row.Name);
            EXPECT_EQ(control["name"], row.Name);
            EXPECT_EQ(control["count"], row.Count);
            // A row is readable when the table has a getter, unless this sensor's case lists it.
            // Writable follows the same rule with the setter.
            EXPECT_EQ(control["readable"], row.Getter != nullptr && !c.NotReadable.count(row.Name));
            EXPECT_EQ(control["writable"], row.Setter != nullptr && !c.NotWritable.count(row.Name));
            // Only cached rows have a default. An empty value means controls must print a null
            // default.
            const qv::TQVSettingValue byDefault = row.Cached ? fresh->CachedSetting(row) : qv::TQVSettingValue{};
            if (byDefault.empty())
                EXPECT_TRUE(control["default"].is_null());
            else if (row.Type == qv::TQVSettingType::Mode)
                EXPECT_EQ(control["default"], byDefault[0] == 2 ? "main" : byDefault[0] == 3 ? "biathlon" : "adjust");
            else if (row.Type == qv::TQVSettingType::Bool)
                EXPECT_EQ(control["default"], byDefault[0] != 0);
            else
                EXPECT_EQ(control["default"], byDefault.size() == 1 ? json(byDefault[0]) : json(byDefault));
            // A value only where there is one to show, as get shows it.
            EXPECT_EQ(control["value"].is_null(), control["source"] != "device" && control["source"] != "set");
            // Mode rows have no numeric range: a null minimum and the three mode names as values.
            // The range checks below are skipped for them.
            if (row.Type == qv::TQVSettingType::Mode) {
                EXPECT_TRUE(control["minimum"].is_null());
                EXPECT_EQ(control["values"], json({"adjust", "main", "biathlon"}));
                continue;
            }
            const auto minimum = c.Minimum.find(row.Name);
            // The case's own minimum wins over the table's Min, which is how the older firmware's
            // higher fps floor is checked.
            EXPECT_EQ(control["minimum"], minimum != c.Minimum.end() ? minimum->second : row.Min);
            EXPECT_EQ(control["maximum"], row.Max);
            // row-bin takes only listed values and has no step; every other numeric row has step 1
            // and no values list.
            if (std::string(row.Name) == "row-bin") {
                EXPECT_TRUE(control["step"].is_null());
                EXPECT_EQ(control["values"], json({1, 2, 4}));
            } else {
                EXPECT_EQ(control["step"], 1);
                EXPECT_FALSE(control.contains("values"));
            }
        }
        // The text has a line per row, in the table's order, under its heading.
        const TRun text = Tool({"controls", name});
        ASSERT_EQ(text.status, 0) << text.err;
        std::istringstream lines(text.out);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line.rfind("NAME ", 0), 0u) << line;
        for (const qv::TQVSetting& row : table) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line.rfind(std::string(row.Name) + " ", 0), 0u) << line;
        }
    }
    // An unknown sensor name makes controls exit 1.
    EXPECT_EQ(Tool({"controls", "nosuch"}).status, 1);
}

TEST_F(QvtoolSensor, StreamPrintsALinePerFrameInEitherMode) {
    // At 400 fps in the default adjust mode, the sensor sends pictures.
    Plug("name=qv0,fps=400");
    const TRun pictures = Tool({"stream", "qv0", "--count", "5", "--json"});
    ASSERT_EQ(pictures.status, 0) << pictures.err;
    const std::vector<json> frames = Lines(pictures.out);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["kind"], "picture") << frames[i].dump();
        EXPECT_EQ(frames[i]["width"], 80);
        EXPECT_EQ(frames[i]["height"], 80);
        // xMM may be null when no position is found in a picture, but it is never another type.
        EXPECT_TRUE(frames[i]["xMM"].is_number() || frames[i]["xMM"].is_null());
        EXPECT_TRUE(frames[i]["shot"].is_boolean());
        // Frame times must never go backwards from one line to the next.
        if (i > 0) {
            EXPECT_GE(frames[i]["seconds"].get<double>(), frames[i - 1]["seconds"].get<double>());
        }
    }
    // The closing summary goes to stderr, so stdout holds only the frame lines.
    EXPECT_NE(pictures.err.find("qvtool: streamed 5 frames (5 pictures, 0 points)"), std::string::npos) << pictures.err;

    // In main mode the sensor sends points, and stream's text lines take a different form.
    ASSERT_EQ(Tool({"set", "qv0", "mode", "main"}).status, 0);
    const TRun points = Tool({"stream", "qv0", "--count", "3"});
    ASSERT_EQ(points.status, 0) << points.err;
    // One points line: seconds with three decimals, a packet number, x and y in mm with three
    // decimals or "-" when absent, and an optional SHOT. regex_match requires the whole line to
    // match.
    static const std::regex line(" *[0-9]+\\.[0-9]{3} s  packet +[0-9]+  points +x +(-|-?[0-9]+\\.[0-9]{3}) mm  y +"
                                 "(-|-?[0-9]+\\.[0-9]{3}) mm(  SHOT)?");
    std::istringstream in(points.out);
    size_t n = 0;
    // Every stdout line must match the pattern, and --count 3 must give exactly three lines.
    for (std::string l; std::getline(in, l); ++n) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(n, 3u);

    const TRun timed = Tool({"stream", "qv0", "--seconds", "0.3", "--json"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_GT(Lines(timed.out).size(), 0u);
    // A zero, non-numeric, negative, NaN or zero-length limit is a usage error, status 2.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--count", "0"}, {"--count", "x"}, {"--seconds", "-1"}, {"--seconds", "nan"}, {"--seconds", "0"}}) {
        const TRun run = Tool({"stream", "qv0", bad[0], bad[1]});
        EXPECT_EQ(run.status, 2) << bad[0] << " " << bad[1] << ": " << run.err;
    }
}

TEST_F(QvtoolSensor, StreamEndsOnCtrlCAndWhenTheSensorGoesAway) {
    Plug("name=qv0");
    // Started without waiting, so it can be signalled while it streams.
    const pid_t pid = Spawn(Command(QVTOOL_PROGRAM, {"stream", "qv0"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the out file every 20 ms until the first frame line appears or 10 s pass, so that
    // SIGINT arrives during streaming. After a timeout the signal is still sent.
    while (ReadText(fRoot / "out").find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    // Ctrl-C is a normal end for stream: exit 0, and the summary says the stream ended by Ctrl-C.
    const TRun interrupted = Finish(pid);
    EXPECT_EQ(interrupted.status, 0) << interrupted.err;
    EXPECT_NE(interrupted.err.find(" lost (ended by Ctrl-C)\n"), std::string::npos) << interrupted.err;

    fHost->UnplugAll();
    // The disconnect spec makes the simulated sensor go away early in the stream.
    Plug("name=qv0,disconnect=frame:3");
    // 30 s is only an upper bound; the disappearance must end the stream sooner, with status 1 and
    // a message saying the sensor went away.
    const TRun gone = Tool({"stream", "qv0", "--seconds", "30"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("went away"), std::string::npos) << gone.err;
}

#ifdef QV_TOOLS_WITH_CAIRO
/// A PNG file's size and its grey levels (the green of each pixel), or an empty picture.
struct TPng {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Grey;
};

// Loads the PNG with cairo; on any failure, such as a missing or non-PNG file, an empty TPng with
// zero size is returned. Cairo image surfaces hold each pixel as a native-endian 32-bit word with
// green in bits 8 to 15, so the shift picks green on any byte order. memcpy reads the word without
// alignment concerns. Rows are stride bytes apart, which may exceed width times four.
TPng ReadPng(const fs::path& path) {
    TPng png;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        png.Width = cairo_image_surface_get_width(surface);
        png.Height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < png.Height; ++y)
            for (int x = 0; x < png.Width; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, data + y * stride + x * 4, 4);
                png.Grey.push_back(static_cast<uint8_t>(pixel >> 8));
            }
    }
    // Cairo returns an error surface rather than null on failure, so the surface is destroyed on
    // both paths.
    cairo_surface_destroy(surface);
    return png;
}

TEST_F(QvtoolSensor, SnapshotSavesPicturesOfTheSceneAndNeverOverwrites) {
    Plug("name=qv0,fps=400");
    // With a frame height of 60 and the default width, the picture is not square, so swapped
    // dimensions would show.
    ASSERT_EQ(Tool({"set", "qv0", "frame-height", "60"}).status, 0);  // not square: width and height apart
    // Read back from the sensor, so the PNG is compared with what the sensor reports and not with
    // assumed numbers.
    const int width = ToolJson({"get", "qv0", "frame-width", "--json"})["value"];
    const int height = ToolJson({"get", "qv0", "frame-height", "--json"})["value"];
    const fs::path one = fRoot / "one.png";
    const TRun run = Tool({"snapshot", "qv0", "-o", one.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Snapshot prints the path of each file it wrote, one per line.
    EXPECT_EQ(run.out, one.string() + "\n");
    const TPng png = ReadPng(one);
    EXPECT_EQ(png.Width, width);
    EXPECT_EQ(png.Height, height);
    // The scene: paper, most of the picture, with the black aiming mark on it (far darker than the paper).
    ASSERT_EQ(png.Grey.size(), static_cast<size_t>(width * height));
    std::vector<uint8_t> sorted = png.Grey;
    std::sort(sorted.begin(), sorted.end());
    // The median grey stands for the paper, since paper is most of the picture. The mark is every
    // pixel darker than a third of it; for a paper of 120, greys below 40 count.
    const int paper = sorted[sorted.size() / 2];
    const auto mark = std::count_if(png.Grey.begin(), png.Grey.end(), [paper](uint8_t g) { return g * 3 < paper; });
    EXPECT_GT(paper, 40);
    EXPECT_GT(mark, 10);
    // More than 10 dark pixels, but fewer than a quarter of all, so the mark is present without
    // darkening the whole scene.
    EXPECT_LT(static_cast<size_t>(mark), png.Grey.size() / 4);

    // An existing file is never replaced, and nothing is taken.
    const std::string before = ReadText(one);
    const TRun again = Tool({"snapshot", "qv0", "-o", one.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
    EXPECT_EQ(ReadText(one), before);

    // Several, numbered; a sensor in main mode gives its pictures and goes back to points.
    ASSERT_EQ(Tool({"set", "qv0", "mode", "main"}).status, 0);
    // With --count 3, the name given becomes a pattern: many-1.png to many-3.png are written, and
    // many.png itself is never created.
    const TRun three = Tool({"snapshot", "qv0", "-o", (fRoot / "many.png").string(), "--count", "3"});
    ASSERT_EQ(three.status, 0) << three.err;
    for (const char* name : {"many-1.png", "many-2.png", "many-3.png"}) EXPECT_EQ(ReadPng(fRoot / name).Width, width) << name;
    EXPECT_FALSE(fs::exists(fRoot / "many.png"));
    // Streaming in JSON right after the snapshot must give points frames, showing the sensor went
    // back to points after giving its pictures.
    const std::vector<json> after = Lines(Tool({"stream", "qv0", "--count", "3", "--json"}).out);
    ASSERT_EQ(after.size(), 3u);
    for (const json& frame : after) EXPECT_EQ(frame["kind"], "points");

    // A non-PNG extension, a zero count, and a count with no -o are each a usage error, status 2.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"-o", (fRoot / "x.jpg").string()}, {"-o", (fRoot / "y.png").string(), "--count", "0"}, {"--count", "2"}}) {
        std::vector<std::string> args{"snapshot", "qv0"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(Tool(args).status, 2) << bad[0] << " " << bad[1];
    }
}
#endif  // QV_TOOLS_WITH_CAIRO

/// The sections of docs/json.md by their heading, each with the names it writes in code quotes.
std::map<std::string, std::set<std::string>> JsonDocSections() {
    // Splits docs/json.md at each "## " heading. Every backquoted identifier (a letter, then
    // letters or digits) on the lines below goes into that heading's set. Text before the first
    // heading lands under the empty heading. Quoted text with spaces or dashes, such as a command
    // line, adds nothing.
    std::map<std::string, std::set<std::string>> sections;
    std::istringstream doc(ReadText(fs::path(QV_SOURCE_DIR) / "docs" / "json.md"));
    std::string heading;
    const std::regex quoted("`([A-Za-z][A-Za-z0-9]*)`");
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## ", 0) == 0) {
            heading = line.substr(3);
            continue;
        }
        for (std::sregex_iterator m(line.begin(), line.end(), quoted), end; m != end; ++m)
            sections[heading].insert((*m)[1]);
    }
    return sections;
}

/// Every key of a value (nested objects and arrays too) must be lowerCamelCase and named by one of the
/// sections; every serialBytes is the 16 upper-case hex digits.
void CheckKeys(const nlohmann::ordered_json& value, const std::set<std::string>& documented, const std::string& where) {
    // Arrays are checked element by element and scalars end the recursion. Every object's keys are
    // checked and then each value is recursed into, so nested objects are held to the same
    // documented set.
    static const std::regex camel("[a-z][a-zA-Z0-9]*");
    static const std::regex serialBytes("[0-9A-F]{16}");
    if (value.is_array()) {
        for (const auto& v : value) CheckKeys(v, documented, where);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, v] : value.items()) {
        EXPECT_TRUE(std::regex_match(key, camel)) << where << ": key " << key;
        EXPECT_TRUE(documented.count(key)) << where << ": key " << key << " is not in docs/json.md";
        if (key == "serialBytes" && v.is_string()) {
            EXPECT_TRUE(std::regex_match(v.get<std::string>(), serialBytes)) << where << ": " << v;
        }
        // firmware and hardware may be null when not read, but otherwise must be numbers.
        if ((key == "firmware" || key == "hardware") && !v.is_null()) {
            EXPECT_TRUE(v.is_number()) << where;
        }
        if (key == "protocol") {
            EXPECT_TRUE(v.is_string()) << where;
        }
        CheckKeys(v, documented, where);
    }
}

TEST_F(QvtoolSensor, EveryJsonOutputIsAsDocsJsonSays) {
    // fps=400 gives the record and watch cases frames to report within their short runs.
    Plug("name=qv0,serial=3930015700000000,fps=400");
    const std::map<std::string, std::set<std::string>> sections = JsonDocSections();
    const std::string conventions = "Conventions";
    struct TCase {
        std::vector<std::string> Args;
        std::vector<std::string> Sections;  ///< headings (a part of them) whose names the output may use
    } cases[] = {
        {{"list", "--json"}, {"`qvtool list --json`"}},
        {{"info", "qv0", "--json"}, {"`qvtool info SENSOR --json`", "`qvtool list --json`", "Settings"}},
        {{"get", "qv0", "--json"}, {"Settings"}},
        {{"get", "qv0", "fps", "--json"}, {"Settings"}},
        {{"template", "--show", "event", "1", "--json"}, {"`qvtool template --show ... --json`"}},
        {{"template", "qv0", "event", "1", "--json"}, {"`qvtool template SENSOR ... --json`"}},
        {{"record", "qv0", (fRoot / "j.qvr").string(), "-n", "5", "--json"}, {"`qvtool record ... --json`"}},
        {{"watch", "qv0", "--seconds", "0.5", "--json"}, {"`qvtool watch ... --json`"}},
        {{"doctor", "--json"}, {"`qvtool doctor --json`"}},
        {{"controls", "qv0", "--json"}, {"`qvtool controls SENSOR --json`", "Settings"}},
    };
    std::set<std::string> used;
    for (const TCase& c : cases) {
        std::string shown;
        for (const auto& a : c.Args) shown += a + " ";
        SCOPED_TRACE(shown);
        const TRun run = Tool(c.Args);
        ASSERT_EQ(run.status, 0) << run.err;
        // ordered_json keeps keys in printed order, which is how "schema" is checked to come
        // first.
        const auto output = nlohmann::ordered_json::parse(run.out);  // in the order printed
        ASSERT_TRUE(output.is_object()) << "a document is an object, with its schema";
        EXPECT_EQ(output.begin().key(), "schema");
        EXPECT_EQ(output["schema"], 1);
        std::set<std::string> documented = {"schema"};
        // A part matches every heading that contains it. The names of all matching headings are
        // allowed for this output, and those headings are marked as exercised. A part that matches
        // no heading is reported as absent from the doc.
        for (const std::string& part : c.Sections) {
            bool found = false;
            for (const auto& [heading, names] : sections) {
                if (heading.find(part) == std::string::npos) continue;
                found = true;
                used.insert(heading);
                documented.insert(names.begin(), names.end());
            }
            EXPECT_TRUE(found) << "docs/json.md has no section '" << part << "'";
        }
        CheckKeys(output, documented, shown);
    }
    // Every section of a document is checked here (decode prints JSON Lines, not a document).
    for (const auto& [heading, names] : sections) {
        // Only headings containing "--json`" are required to be exercised by some case.
        if (heading.find("--json`") != std::string::npos) {
            EXPECT_TRUE(used.count(heading)) << "no case runs the command of '" << heading << "'";
        }
    }
}

/// The exit statuses a text names: the numbers before a word ("0 done, 1 failed, 2 usage").
std::set<int> StatusesIn(const std::string& text) {
    // Captures each number that is followed by a space and a lower-case letter; "0 done, 1 failed,
    // 2 usage" gives {0, 1, 2}. Any other such number in the text would be caught too.
    static const std::regex status("\\b([0-9]+) [a-z]");
    std::set<int> statuses;
    for (std::sregex_iterator m(text.begin(), text.end(), status), end; m != end; ++m) statuses.insert(std::stoi((*m)[1]));
    return statuses;
}

/// The one line of a help that gives the exit statuses (empty, with a failure, when there is not one).
std::string ExitLineOf(const std::string& help, const std::string& what) {
    // Matches lines starting, after optional spaces, with "Exit status:" or "Exit codes:". Exactly
    // one such line is expected. With none, the empty string returned yields no statuses, so the
    // caller's comparison fails as well.
    static const std::regex exitLine("^ *Exit (status|codes):.*$");
    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, exitLine)) lines.push_back(line);
    EXPECT_EQ(lines.size(), 1u) << what << " --help:\n" << help;
    return lines.empty() ? std::string() : lines.front();
}

TEST_F(QvtoolSensor, HelpManualPagesAndJsonDocNameTheSameExitStatuses) {
    // Every place checked must name exactly these three statuses.
    const std::set<int> expected{0, 1, 2};
    const fs::path docs = fs::path(QV_SOURCE_DIR) / "docs";
    // docs/json.md, in its conventions.
    const std::string jsonDoc = ReadText(docs / "json.md");
    // The Errors bullet runs until the first blank line. If no blank line follows, find gives
    // npos, and substr then takes the rest of the document.
    const size_t errors = jsonDoc.find("- **Errors**");
    ASSERT_NE(errors, std::string::npos);
    EXPECT_EQ(StatusesIn(jsonDoc.substr(errors, jsonDoc.find("\n\n", errors) - errors)), expected);
    // Every manual page's EXIT STATUS section.
    for (const char* page : {"qvtool.1", "qvsim.1", "qvpreview.1"}) {
        const std::string text = ReadText(docs / "man" / page);
        // The section runs from its heading to the next ".SH ". Starting the search four
        // characters on skips the section's own heading.
        const size_t start = text.find(".SH EXIT STATUS");
        ASSERT_NE(start, std::string::npos) << page;
        const std::string section = text.substr(start, text.find(".SH ", start + 4) - start);
        std::set<int> statuses;
        // Statuses in the man pages are the numbers on lines of their own written as ".B N".
        static const std::regex bold("\n\\.B ([0-9]+)\n");
        for (std::sregex_iterator m(section.begin(), section.end(), bold), end; m != end; ++m)
            statuses.insert(std::stoi((*m)[1]));
        EXPECT_EQ(statuses, expected) << page;
    }
    // Every program's --help, and every qvtool command's: one line, the same statuses.
    std::vector<std::vector<std::string>> helps = {{QVSIM_PROGRAM, "--help"}, {QVTOOL_PROGRAM, "--help"}};
    for (const char* command : {"list", "info", "get", "set", "start", "stop", "reset", "template", "record", "decode",
                                "plot", "watch", "doctor", "settings-reference", "controls", "stream", "snapshot"})
        helps.push_back({QVTOOL_PROGRAM, command, "--help"});
    const fs::path preview = fs::path(QV_BINARY_DIR) / "app" / "qvpreview";
    // qvpreview is checked only when it exists in the build tree.
    if (fs::exists(preview)) helps.push_back({preview.string(), "--help"});
    for (const auto& args : helps) {
        std::string what;
        // `what` uses file names only, for readable failure messages.
        for (const auto& a : args) what += fs::path(a).filename().string() + " ";
        // Each help must exit 0, and stdout must hold one exit line naming 0, 1 and 2.
        const TRun run = Finish(Spawn(args));
        EXPECT_EQ(run.status, 0) << what << run.err;
        EXPECT_EQ(StatusesIn(ExitLineOf(run.out, what)), expected) << what;
    }
}

TEST_F(QvtoolSensor, MistakesSayWhatTheSensorTakes) {
    Plug("name=qv0");
    Plug("name=old,fw=28");
    struct TCase {
        std::vector<std::string> Args;
        const char* Err;
    } cases[] = {
        {{"set", "qv0", "fps", "5000"}, "this sensor takes 1 to 1000 frames per second"},
        {{"set", "old", "fps", "10"}, "this sensor takes 16 to 1000 frames per second (firmware 28)"},
        {{"set", "qv0", "frame-width", "20"}, "this sensor takes 40 to 80 pixels"},
        {{"set", "qv0", "fsp", "50"}, "unknown setting 'fsp'; did you mean fps"},
        {{"get", "qv0", "blacklevel"}, "did you mean black-level"},
    };
    for (const TCase& c : cases) {
        const TRun run = Tool(c.Args);
        // Each mistake is a usage error, status 2, with the message as a substring of stderr.
        EXPECT_EQ(run.status, 2) << c.Err;
        EXPECT_NE(run.err.find(c.Err), std::string::npos) << run.err;
    }
    const TRun help = Tool({"get", "--help"});
    // Help describes fps by its unit and range.
    EXPECT_NE(help.out.find("frames per second, 1 to 1000"), std::string::npos);
    EXPECT_EQ(help.out.find("GetFPS"), std::string::npos);  // method names belong to the reference
}

TEST_F(QvtoolSensor, TheSettingsReferenceIsTheTableOfTheLibrary) {
    // The reference must equal docs/settings.md byte for byte; the failure message says how to
    // bring the file up to date.
    const TRun run = Tool({"settings-reference"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ReadText(fs::path(QV_SOURCE_DIR) / "docs" / "settings.md"))
        << "regenerate docs/settings.md with: qvtool settings-reference > docs/settings.md";
}

struct TRoundTrip {
    // Appended straight after the binding in the plug spec, so it is empty or starts with a comma.
    const char* Spec;
    const char* Name;
    const char* Value;
    const char* Expected;  ///< as `get` prints it
    const char* GetName = nullptr;  ///< read back through another setting
};

TEST_F(QvtoolSensor, SetThenGetRoundTripsOverBothTransports) {
    const TRoundTrip cases[] = {
        {"", "shutter-width", "100", "100"},
        {"", "black-level", "0x96", "150"},
        {"", "row-bin", "2", "2"},
        {"", "adjust-shutter", "on", "true"},
        {"", "clk-parameters", "1,2,3", "1,2,3"},
        {"", "fps", "50", "50"},
        {"", "frame-width", "64", "64"},
        {",fw=0xFFFF", "shutter-width", "77", "77"},
        {",fw=28", "fps", "50", "19999", "timer-value"},  // old firmware: the rate goes as a timer value
    };
    // Numbers the sensors across both loops, s0 to s17, so each case runs on a fresh sensor and no
    // earlier set carries over.
    int n = 0;
    for (const char* binding : {"driver", "winusb"}) {
        for (const TRoundTrip& c : cases) {
            const std::string name = std::string("s").append(std::to_string(n++));  // GCC 12 -Wrestrict on "s" + string&&
            Plug("name=" + name + ",binding=" + binding + c.Spec);
            const TRun set = Tool({"set", name, c.Name, c.Value});
            EXPECT_EQ(set.status, 0) << binding << " " << c.Name << c.Spec << ": " << set.err;
            // Reads back the named setting, or GetName when the value is only visible through
            // another setting.
            const TRun get = Tool({"get", name, c.GetName != nullptr ? c.GetName : c.Name});
            EXPECT_EQ(get.status, 0) << get.err;
            // get prints exactly the value and a newline.
            EXPECT_EQ(get.out, std::string(c.Expected) + "\n") << binding << " " << c.Name << c.Spec;
        }
    }
}

TEST_F(QvtoolSensor, GetWithoutNameListsEverySetting) {
    Plug("name=qv0");
    // Without a setting name, get lists every setting of the table, including the ones sampled
    // below.
    const json all = ToolJson({"get", "qv0", "--json"})["settings"];
    ASSERT_TRUE(all.is_array());
    std::vector<std::string> names;
    for (const json& s : all) names.push_back(s["name"]);
    for (const char* expected : {"shutter-width", "row-bin", "fps", "piezo-parameters", "mode"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // shutter-width is read from the device, not taken from a default.
    for (const json& s : all) {
        if (s["name"] == "shutter-width") {
            EXPECT_EQ(s["source"], "device");
        }
    }
}

TEST_F(QvtoolSensor, RefusedRequestsSayWhichAndWhy) {
    // refuse=0x82 makes the simulated sensor refuse one request, which both the set and the get of
    // shutter-width use.
    Plug("name=refusing,refuse=0x82");
    Plug("name=old,fw=28");
    struct TCase {
        std::vector<std::string> Args;
        const char* Request;
        const char* Why;
    } cases[] = {
        {{"set", "refusing", "shutter-width", "100"}, "SetShutterWidth (request 0x82)", "refused"},
        {{"get", "refusing", "shutter-width"}, "GetShutterWidth (request 0x82)", "refused"},
        {{"reset", "old"}, "ResetToDefaults", "below 31"},
    };
    for (const TCase& c : cases) {
        const TRun run = Tool(c.Args);
        // A refused or unsupported request is a run-time failure, status 1. Stderr names the
        // request and why it failed.
        EXPECT_EQ(run.status, 1) << c.Request;
        EXPECT_NE(run.err.find(c.Request), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.Why), std::string::npos) << run.err;
    }
}

TEST_F(QvtoolSensor, StartStopAndResetSucceedOnACurrentSensor) {
    Plug("name=qv0");
    // Each of start, stop and reset must succeed against a sensor with default firmware.
    for (const char* command : {"start", "stop", "reset"}) EXPECT_EQ(Tool({command, "qv0"}).status, 0) << command;
}

TEST_F(QvtoolSensor, MisuseIsStatusTwoBeforeAnythingIsSent) {
    Plug("name=qv0");
    // Covers no arguments, a command with no sensor, unknown settings, out-of-range or malformed
    // values, conflicting or non-finite record limits, an overflowing frame count, non-finite
    // template sizes, options valid only with --show, an unknown option, and a mistyped command.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"get"},
        {"set", "qv0", "no-such-setting", "1"},
        {"set", "qv0", "black-level", "256"},
        {"set", "qv0", "black-level", "abc"},
        {"set", "qv0", "row-bin", "3"},
        {"set", "qv0", "frame-width", "81"},
        {"set", "qv0", "clk-parameters", "1,2"},
        {"set", "qv0", "adjust-shutter", "maybe"},
        {"template", "qv0", "event", "4"},
        {"template", "qv0", "round", "-1", "10"},
        {"template", "--show", "archery", "400"},
        {"record", "qv0", (fRoot / "x.qvr").string(), "--seconds", "1", "--frames", "3"},
        {"record", "qv0", (fRoot / "x.qvr").string(), "--seconds", "nan"},
        {"record", "qv0", (fRoot / "x.qvr").string(), "--seconds", "inf"},
        {"record", "qv0", (fRoot / "x.qvr").string(), "--frames", "99999999999999999999"},
        {"record", "qv0", (fRoot / "x.qvr").string(), "--frames", "0"},
        {"template", "qv0", "round", "30.5", "10", "--black-factor", "nan"},
        {"template", "qv0", "round", "30.5", "10", "--white-factor", "1e999"},
        {"template", "qv0", "round", "nan", "10"},
        {"template", "qv0", "archery", "400", "inf"},
        {"template", "qv0", "event", "1", "--lens-distance", "30"},  // options of --show only
        {"template", "qv0", "event", "1", "--row-bin", "2"},
        {"list", "--bogus"},
        {"lsit"},
    };
    for (const auto& args : cases) {
        const TRun run = Tool(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // Every case must be a usage error, status 2; only the status is checked here.
        EXPECT_EQ(run.status, 2) << shown << ": " << run.err;
    }
    // A mistyped command is told apart from other misuse by a suggestion of the nearest command.
    EXPECT_NE(Tool({"lsit"}).err.find("unknown command 'lsit' (did you mean 'list'?)"), std::string::npos);
}

TEST_F(QvtoolSensor, TemplateShowPrintsPointsWithoutADevice) {
    // --show needs no sensor: the template's points are computed and printed from the arguments
    // alone.
    const json shown = ToolJson({"template", "--show", "round", "30.5", "10", "--row-bin", "1", "--json"})["templates"];
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["nPoints"], 41);
    EXPECT_EQ(shown[0]["blackSize"], 13);
    EXPECT_EQ(shown[0]["allSize"], 45);
    // Each point carries its coordinates and whether it lies in the black part of the template.
    EXPECT_EQ(shown[0]["points"][1], json({{"x", 6}, {"y", 0}, {"black", true}}));
    const json archery = ToolJson({"template", "--show", "event", "7", "--json"})["templates"];
    ASSERT_EQ(archery.size(), 3u);
    EXPECT_EQ(archery[2]["allSize"], 41);
    // The event case gives three templates here, and the first of them is expected to be invalid.
    EXPECT_EQ(archery[0]["valid"], false);
}

TEST_F(QvtoolSensor, TemplateLoadFillsTheSlotsOfTheFirmware) {
    Plug("name=new");
    Plug("name=old,fw=30");
    const TRun current = Tool({"template", "new", "event", "1"});
    ASSERT_EQ(current.status, 0) << current.err;
    // The text summary names the slots that were filled and the working distance in mm.
    EXPECT_EQ(current.out, "loaded into slots 1, 2 and 4; working distance 10000 mm\n");
    // With runs the lambda on the simulated sensor's firmware and scene and returns its result.
    // Here it maps each template slot to its point count, counting 0 for a slot that was never
    // finalised.
    const auto slots = fHost->Sensor("new")->With([](qv::sim::TSimFirmware& f, qv::sim::TSimScene&) {
        std::map<uint8_t, size_t> points;
        for (const auto& [slot, content] : f.TemplateSlots()) points[slot] = content.Finalised ? content.Points.size() : 0;
        return points;
    });
    EXPECT_EQ(slots, (std::map<uint8_t, size_t>{{1, 41}, {2, 41}, {4, 41}}));

    // A template with no usable points at any row binning is refused before the slots are touched.
    const TRun nothing = Tool({"template", "new", "round", "1e308", "10"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("nothing was sent"), std::string::npos) << nothing.err;
    // The slots still hold the three 41-point templates from the first load, proving nothing was
    // overwritten.
    const auto kept = fHost->Sensor("new")->With([](qv::sim::TSimFirmware& f, qv::sim::TSimScene&) {
        size_t points = 0;
        for (const auto& [slot, content] : f.TemplateSlots()) points += content.Finalised ? content.Points.size() : 0;
        return points;
    });
    EXPECT_EQ(kept, 3u * 41);

    // fw=30 has only slot 0 to fill; the last argument, 18, shows up as a working distance of
    // 18000 mm.
    const json old = ToolJson({"template", "old", "archery", "400", "18", "--json"});
    EXPECT_EQ(old["loaded"], json::array({0}));
    EXPECT_EQ(old["workingDistance"], 18000.0);

    // refuse=0xB2 makes the simulated sensor refuse one of the three requests the round template
    // needs, and the error names all three.
    Plug("name=refusing,refuse=0xB2");
    const TRun refused = Tool({"template", "refusing", "round", "30.5", "10"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("SetRoundTargetTemplate (requests 0xB1, 0xB2, 0xB3) failed: the sensor refused"),
              std::string::npos)
        << refused.err;
}

TEST_F(QvtoolSensor, RecordThenDecodeOverBothTransports) {
    for (const char* binding : {"driver", "winusb"}) {
        const std::string name = std::string("r") + binding;
        // At 1000 fps, twelve frames come quickly on either transport.
        Plug("name=" + name + ",binding=" + binding + ",fps=1000");
        const fs::path file = fRoot / (name + ".qvr");
        const TRun record = Tool({"record", name, file.string(), "--frames", "12"});
        ASSERT_EQ(record.status, 0) << record.err;
        // No progress line when stderr is not a terminal, but the closing summary.
        EXPECT_EQ(record.err.rfind("qvtool: recorded ", 0), 0u) << record.err;
        EXPECT_EQ(std::count(record.err.begin(), record.err.end(), '\n'), 1) << record.err;
        EXPECT_NE(record.err.find(" lost\n"), std::string::npos) << record.err;
        const std::string bytes = ReadText(file);
        // The header is at least 44 bytes and begins with "QVREC". The byte at offset 12 records
        // the transport: 1 for winusb, 0 for the driver.
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 5), "QVREC");
        EXPECT_EQ(static_cast<uint8_t>(bytes[12]), std::string(binding) == "winusb" ? 1 : 0);
        const TRun decode = Tool({"decode", file.string()});
        ASSERT_EQ(decode.status, 0) << decode.err;
        const std::vector<json> lines = Lines(decode.out);
        // Decoding must give at least the twelve recorded packets and at least one image, and no
        // debug events.
        EXPECT_GE(CountEvents(lines, "packet"), 12u) << binding;
        EXPECT_GE(CountEvents(lines, "image"), 1u) << binding;
        EXPECT_EQ(CountEvents(lines, "debug"), 0u) << binding;
    }
    // -n is the short form of --frames. The JSON summary's byte count must equal the file's size
    // on disk.
    const json summary = ToolJson({"record", "rdriver", (fRoot / "j.qvr").string(), "-n", "5", "--json"});
    EXPECT_EQ(summary["schema"], 1);
    EXPECT_GE(summary["packets"], 5);  // and what the last read held besides
    EXPECT_EQ(summary["lost"], 0);
    EXPECT_EQ(summary["end"], "done");
    EXPECT_EQ(summary["bytes"], fs::file_size(fRoot / "j.qvr"));
}

TEST_F(QvtoolSensor, RecordingReplaysAsASimulatedSensorWithItsIdentity) {
    // The recording carries this identity, which the replaying sensor must report although its own
    // spec sets none of it.
    Plug("name=orig,serial=3930015700000000,fw=30,hw=4,model=2,fps=1000");
    const fs::path original = fRoot / "original.qvr";
    ASSERT_EQ(Tool({"record", "orig", original.string(), "--frames", "10"}).status, 0);
    const std::vector<json> recorded = Lines(Tool({"decode", original.string()}).out);

    // Played over the other transport too: the sensor re-frames the recorded payloads.
    for (const char* binding : {"", ",binding=winusb"}) {
        fHost->UnplugAll();
        // play= makes the simulated sensor send the recorded data; fps matches the original's.
        Plug("name=replay,fps=1000,play=" + original.string() + binding);
        const json list = ToolJson({"list", "--json"})["sensors"];
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["serial"], "ZT-01-12345");
        EXPECT_EQ(list[0]["firmware"], 30);
        EXPECT_EQ(list[0]["hardware"], 4);
        EXPECT_EQ(list[0]["transport"], *binding ? "winusb" : "driver");
        EXPECT_EQ(ToolJson({"info", "replay", "--json"})["identity"]["modelCode"], 2);

        const fs::path again = fRoot / "again.qvr";
        ASSERT_EQ(Tool({"record", "replay", again.string(), "--frames", "10"}).status, 0);
        const std::vector<json> replayed = Lines(Tool({"decode", again.string()}).out);
        std::vector<json> first, second;
        // Only packet and image events are compared, since other events may differ between the two
        // recordings.
        for (const json& l : recorded)
            if (l["event"] == "packet" || l["event"] == "image") first.push_back(l);
        for (const json& l : replayed)
            if (l["event"] == "packet" || l["event"] == "image") second.push_back(l);
        // Up to the first ten of them must be equal event for event, and at least eight must be
        // present on both sides.
        const size_t n = std::min<size_t>(10, std::min(first.size(), second.size()));
        ASSERT_GE(n, 8u);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(first[i], second[i]) << binding << " event " << i;
    }
}

TEST_F(QvtoolSensor, RecordingStopsCleanlyOnInterrupt) {
    Plug("name=qv0");
    // A pipe carries the recorder's stderr, so its progress lines can be read while it runs. The
    // parent closes its write end so that reads reach end-of-file once the child exits.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const fs::path file = fRoot / "interrupted.qvr";
    const pid_t pid = Spawn(Command(QVTOOL_PROGRAM, {"record", "qv0", file.string(), "--progress"}), fds[1]);
    ::close(fds[1]);
    // The first progress line says the recording runs.
    std::string seen;
    char chunk[256];
    // Reads until the first progress line appears, allowing up to 10 s for each chunk.
    while (seen.find("recording:") == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no progress line";
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        seen.append(chunk, static_cast<size_t>(n));
    }
    ::kill(pid, SIGINT);
    // After the child has been reaped, the rest of stderr is drained. poll also reports the pipe
    // readable at end-of-file, where read returns 0 and the loop ends.
    const TRun run = Finish(pid);
    for (pollfd p{fds[0], POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Ctrl-C is a normal end for record: exit 0, a summary saying so, and a file that decode
    // accepts.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(seen.find("lost (ended by Ctrl-C)\n"), std::string::npos) << seen;
    const TRun decode = Tool({"decode", file.string()});
    EXPECT_EQ(decode.status, 0) << decode.err;
}

TEST_F(QvtoolSensor, SensorGoingAwayEndsTheRecordingWithACompleteFile) {
    // The disconnect spec makes the simulated sensor go away early in the recording.
    Plug("name=qv0,disconnect=frame:3");
    const fs::path file = fRoot / "vanished.qvr";
    // 30 s is only an upper bound. The disappearance must end the recording with status 1, and the
    // file must still decode with at least two images.
    const TRun run = Tool({"record", "qv0", file.string(), "--seconds", "30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("went away"), std::string::npos) << run.err;
    const TRun decode = Tool({"decode", file.string()});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_GE(CountEvents(Lines(decode.out), "image"), 2u);
}

TEST_F(QvtoolSensor, ABusySensorIsToldByEveryCommandAndItsHolderStreamsOn) {
    for (const char* binding : {"driver", "winusb"}) {
        SCOPED_TRACE(binding);
        fHost->UnplugAll();
        // The test runs once per transport, each time on a freshly plugged sensor.
        Plug(std::string("name=qv0,binding=") + binding);
        const fs::path held = fRoot / "held.qvr";
        int fds[2];  // the holder's stderr: the files of Tool() are the other commands'
        ASSERT_EQ(::pipe(fds), 0);
        // The holder records for 2.5 s, long enough for every refused command below to run while
        // it holds the sensor.
        const pid_t holder = Spawn(Command(QVTOOL_PROGRAM, {"record", "qv0", held.string(), "--seconds", "2.5"}), fds[1]);
        ::close(fds[1]);
        ASSERT_GT(holder, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits up to 5 s, asking the host, until the holder has the sensor streaming, so the
        // other commands really meet a busy sensor.
        while (!fHost->Sensor("qv0")->Streaming() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fHost->Sensor("qv0")->Streaming()) << "the holder never started the sensor";

        // Every command is refused at the open, says why, and makes nothing up.
        const std::vector<std::vector<std::string>> refused = {
            {"stop", "qv0"},
            {"info", "qv0"},
            {"get", "qv0", "mode"},
            {"set", "qv0", "mode", "main"},
            {"record", "qv0", (fRoot / "second.qvr").string(), "--seconds", "1"},
            {"watch", "qv0", "--seconds", "1"},
        };
        for (const std::vector<std::string>& args : refused) {
            const TRun run = Tool(args);
            EXPECT_EQ(run.status, 1) << args.front() << ": " << run.err;
            EXPECT_NE(run.err.find("is in use by another program"), std::string::npos) << args.front() << ": " << run.err;
            // No identity is printed for a busy sensor; "firmware" stands in for any identity
            // line.
            EXPECT_EQ(run.out.find("firmware"), std::string::npos) << args.front() << ": " << run.out;
        }
        // list still succeeds and marks the sensor busy, with an error and no identity fields.
        const json list = ToolJson({"list", "--json"})["sensors"];
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["busy"], true);
        EXPECT_EQ(list[0]["error"], "in use by another program");
        EXPECT_FALSE(list[0].contains("firmware"));
        const TRun text = Tool({"list"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("qv0  busy  (in use by another program)"), std::string::npos) << text.out;

        // The holder's stream went on to the end, untouched by the refused stop.
        const TRun first = Finish(holder);
        std::string summary;
        char chunk[256];
        for (ssize_t n = 0; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) summary.append(chunk, static_cast<size_t>(n));
        ::close(fds[0]);
        EXPECT_EQ(first.status, 0) << summary;
        EXPECT_EQ(summary.rfind("qvtool: recorded ", 0), 0u) << summary;
        // "data came for" appears only in a stalled stream's summary, as the next test shows, so
        // its absence means the holder saw no stall.
        EXPECT_EQ(summary.find("data came for"), std::string::npos) << summary;
        // Free again: the sensor answers as before.
        EXPECT_EQ(ToolJson({"list", "--json"})["sensors"][0]["busy"], false);
    }
}

TEST_F(QvtoolSensor, AStreamThatStopsOrNeverComesIsToldAndFailsTheCapture) {
    struct TCase {
        const char* Spec;
        // Extra arguments given after the sensor and the file.
        std::vector<std::string> Extra;  ///< after SENSOR FILE
        const char* Warning;
        const char* Summary;
        const char* Error;
    };
    // mute=0 gives a sensor that sends nothing at all after the start.
    const TCase cases[] = {
        // 30 packets of adjust mode: pictures for about 1.2 s, then nothing.
        {"name=stops,mute=30", {"--seconds", "2.5", "--stall-timeout", "0.5"}, "has sent nothing for 0.",
         "; data came for the first 1.", "stream stopped 1."},
        {"name=stops,mute=30,binding=winusb", {"--seconds", "2.5", "--stall-timeout", "0.5"}, "has sent nothing for 0.",
         "; data came for the first 1.", "stream stopped 1."},
        {"name=silent,mute=0", {"--seconds", "1", "--stall-timeout", "0.3"}, "since the recording began",
         "; no data came", "the sensor sent nothing in 1."},
        {"name=silent,mute=0,binding=winusb", {"--seconds", "1", "--stall-timeout", "0.3"}, "since the recording began",
         "; no data came", "the sensor sent nothing in 1."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Spec);
        fHost->UnplugAll();
        Plug(c.Spec);
        // The sensor name is taken from the parsed spec rather than cut out of the string.
        const std::string name = Config(c.Spec).Name;
        const fs::path file = fRoot / "cut.qvr";
        std::vector<std::string> args{"record", name, file.string()};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        const TRun run = Tool(args);
        // A stalled or absent stream fails the capture: status 1, a warning during the run, a
        // summary saying how long data came, and a final error.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.Warning), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.Summary), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.Error), std::string::npos) << run.err;
        // What came is kept, and reads back.
        const TRun decode = Tool({"decode", file.string()});
        EXPECT_EQ(decode.status, 0) << decode.err;
        // Apart from the silent sensors, what came before the stall is kept: at least 20 packets
        // decode back.
        if (std::string(c.Spec).find("mute=0") == std::string::npos) {
            EXPECT_GE(CountEvents(Lines(decode.out), "packet"), 20u);
        }

        args.push_back("--json");
        std::string error;
        ASSERT_TRUE(fHost->Replug(name, error)) << error;  // powered afresh: the stream comes (and stops) again
        const json summary = json::parse(Tool(args).out);
        // The JSON summary names the stream's state: "stopped" when data came and then ended,
        // "none" when it never came.
        EXPECT_EQ(summary["stream"], std::string(c.Spec).find("mute=0") == std::string::npos ? "stopped" : "none");

        // Silent by now: watch says so and fails.
        const TRun watch = Tool({"watch", name, "--seconds", "1", "--stall-timeout", "0.3"});
        EXPECT_EQ(watch.status, 1) << watch.err;
        EXPECT_NE(watch.err.find("qvtool: warning: " + name + " has sent nothing for 0."), std::string::npos)
            << watch.err;
        EXPECT_NE(watch.err.find("qvtool: error: " + name + " sent nothing in 1."), std::string::npos) << watch.err;
    }
    // A healthy stream with the same time-out is no stall, and a bad time-out is a usage error.
    Plug("name=healthy");
    // On a healthy sensor, the same half-second time-out must not fire: the stream is "live", and
    // data spans more than 0.5 s of the one-second run.
    const json healthy = ToolJson({"record", "healthy", (fRoot / "ok.qvr").string(), "--seconds", "1", "--json",
                                   "--stall-timeout", "0.5"});
    EXPECT_EQ(healthy["stream"], "live");
    EXPECT_GT(healthy["dataSeconds"], 0.5);
    // A zero, NaN, negative or non-numeric time-out is a usage error for both record and watch.
    for (const char* bad : {"0", "nan", "-1", "x"}) {
        EXPECT_EQ(Tool({"record", "healthy", (fRoot / "ok.qvr").string(), "--stall-timeout", bad}).status, 2) << bad;
        EXPECT_EQ(Tool({"watch", "healthy", "--stall-timeout", bad}).status, 2) << bad;
    }
}

TEST_F(QvtoolSensor, ASignalEndsACommandWaitingOnAStalledSensor) {
    // The sensor never answers one request (of the open sequence, Start or Stop): without the signal each
    // command would wait out the request's time-out (seconds), with it the command ends at once. An open
    // or a Start cut short says nothing more than the signal.
    std::atomic<bool> stalled{false};
    // The host calls Log for each request it handles, and any Stalled outcome raises the flag. The
    // flag is atomic because the test thread polls it while the host writes it.
    qv::sim::TSimHostOptions options;
    options.Log = [&stalled](const qv::sim::TSimLogEntry& entry) {
        if (entry.Outcome == qv::sim::TSimOutcome::Stalled) stalled = true;
    };
    // The old host is destroyed before the new one, built with the logging options, takes the same
    // directory.
    fHost.reset();
    fHost = std::make_unique<qv::sim::TSimHost>(fDevices.string(), options);
    struct TCase {
        const char* Stall;  ///< the request the sensor never answers
        std::vector<std::string> Args;
        int Signal;
        int Status;
        const char* Line;
        bool LineOnly;  ///< nothing but the signal line on stderr
    };
    const std::string file = (fRoot / "never.qvr").string();
    // Expected statuses follow the shell convention of 128 plus the signal number: 130 for SIGINT
    // and 143 for SIGTERM. Cases without LineOnly may print more than the signal line, such as
    // what list or a stopped stream had already found.
    const TCase cases[] = {
        {"0x40", {"info", "stuck"}, SIGINT, 130, "interrupted (Ctrl-C)", true},
        {"0x40", {"get", "stuck", "--json"}, SIGTERM, 143, "ended by SIGTERM", true},
        {"0x40", {"list"}, SIGTERM, 143, "ended by SIGTERM", false},
        {"0x40", {"record", "stuck", file}, SIGINT, 130, "interrupted (Ctrl-C)", true},
        {"0x40", {"watch", "stuck"}, SIGTERM, 143, "ended by SIGTERM", true},
        {"0x80", {"record", "stuck", file}, SIGINT, 130, "interrupted (Ctrl-C)", true},
        {"0x80", {"watch", "stuck"}, SIGINT, 130, "interrupted (Ctrl-C)", true},
        {"0x81", {"record", "stuck", file, "--seconds", "0.3"}, SIGTERM, 143, "ended by SIGTERM", false},
        {"0x81", {"watch", "stuck", "--seconds", "0.3"}, SIGTERM, 143, "ended by SIGTERM", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Args.front() + " stalling " + c.Stall);
        fHost->UnplugAll();
        Plug(std::string("name=stuck,stall=") + c.Stall);
        // Cleared before each spawn, so the wait below sees only this case's stall.
        stalled = false;
        const pid_t pid = Spawn(Command(QVTOOL_PROGRAM, c.Args));
        ASSERT_GT(pid, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits up to 5 s for the simulated sensor to log the stall, so the signal reaches the
        // command while it waits on that request.
        while (!stalled && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(stalled) << "the command never reached the stalled request";
        ::kill(pid, c.Signal);
        // Far below the request's own time-out: the wait ends because of the signal, not of the time.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int raw = 0;
        pid_t done = 0;
        // Polls with WNOHANG every 10 ms until the child is reaped or 3 s pass.
        while ((done = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A child still running is killed and reaped, so no process outlives the case, and the
        // next case goes on.
        if (done != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            ADD_FAILURE() << "still waiting 3 s after the signal";
            continue;
        }
        // The command must catch the signal and exit on its own; dying from the signal itself
        // fails the case.
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        EXPECT_EQ(WEXITSTATUS(raw), c.Status);
        const std::string err = ReadText(fRoot / "err");
        const std::string line = std::string("qvtool: ") + c.Line + "\n";
        // LineOnly cases require stderr to be exactly the one signal line; the others only need to
        // contain it.
        if (c.LineOnly)
            EXPECT_EQ(err, line);
        else
            EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

}  // namespace

#endif  // QV_TOOLS_WITH_SIM
