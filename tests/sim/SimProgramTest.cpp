// SPDX-License-Identifier: Apache-2.0
// The qvsim program from the outside: run, plug, unplug and list on a private directory, the request
// log, a clean exit on SIGTERM, and the exit codes.
#include "SimTestUtil.h"

#include "qvsensor/transport/DeviceFile.h"

#include <gtest/gtest.h>

#include "QvTestPrograms.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::sim::test {
namespace {

// Starts args[0] as a program path (posix_spawn does no PATH search) with args as its argv, and
// opens the given files as the child's stdout and stderr, creating or truncating them with mode
// 0600; it returns the pid at once without waiting.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null",
            const std::string& err = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs the argument vector to end in a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns its exit status, or -1 when it did not exit normally
// (killed by a signal, for example), so a clean SIGTERM shutdown (0) can be told apart from death
// by a signal.
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the qvsim program with args after its path and returns its exit code; the tests read 0 as
// success, 1 as refused and 2 as a usage error.
int RunQvsim(const std::vector<std::string>& args, const std::string& out = "/dev/null",
             const std::string& err = "/dev/null") {
    std::vector<std::string> all{QVSIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return Wait(Spawn(all, out, err));
}

// A missing or unreadable file yields an empty string, because the failed stream gives no
// characters.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Starts `qvsim run` with its standard output on a pipe and waits for the line that says its sensor is
/// present (by then its control socket exists too).
pid_t StartServer(const std::vector<std::string>& args, std::string& firstLine) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's write end becomes the child's stdout, and the child must not keep the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::FILE* out = ::fdopen(fds[0], "r");
    char line[512] = {};
    // Only the first line, up to 511 characters, is read; after fclose the server's later stdout
    // has no reader.
    if (out && std::fgets(line, sizeof line, out)) firstLine = line;
    if (out) std::fclose(out);
    return pid;
}

TEST(SimProgram, RunServesSensorsUntilTerminated) {
    char pattern[] = "/tmp/qvsim-prog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/devices";
    const std::string logPath = std::string(pattern) + "/requests.jsonl";
    std::string announced;
    const pid_t server = StartServer({QVSIM_PROGRAM, "run", "--device-dir", dir, "--sensor", "name=one", "--log", logPath,
                                      "--seed", "3", "--max-rate"},
                                     announced);
    ASSERT_GT(server, 0);
    EXPECT_EQ(announced, "one present at " + dir + "/one\n");
    ASSERT_TRUE(std::filesystem::exists(dir + "/.qvsim-control"));
    // Masks off the set-id and sticky bits and requires exactly rwx for the owner and nothing for
    // group or others.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    const std::string out = std::string(pattern) + "/out.txt";
    // -D is the short form of --device-dir; both reach the server started above, whose listing
    // later shows the plugged sensor.
    EXPECT_EQ(RunQvsim({"plug", "-D", dir, "name=two,binding=winusb"}, out), 0);
    EXPECT_EQ(RunQvsim({"plug", "--device-dir", dir, "name=two"}, out), 1);       // already there
    EXPECT_EQ(RunQvsim({"plug", "--device-dir", dir, "colour=red"}, out), 2);     // not a SPEC
    EXPECT_EQ(RunQvsim({"list", "--device-dir", dir}, out), 0);
    // out is truncated by every run, so it holds only the list output.
    const std::string listed = ReadFile(out);
    EXPECT_NE(listed.find("one present"), std::string::npos) << listed;
    EXPECT_NE(listed.find("two present"), std::string::npos) << listed;
    // The control entry shares the directory but must not be listed as a sensor.
    EXPECT_EQ(listed.find(".qvsim-control"), std::string::npos);

    // Opens the simulated device as a driver client would and sends one control request; the 0x44
    // in the first header byte is what the log entry below reports as the request.
    const TDeviceHandle h = OpenDevice(dir + "/one");
    ASSERT_NE(h, INVALID_DEVICE_HANDLE);
    uint8_t header[8] = {0x44, 0, 0, 0, 0, 0, 0, 0};
    uint8_t versions[4] = {};
    uint32_t returned = 0;
    // Only success is checked here; the four answer bytes show up in the log's data field as eight
    // hex digits.
    EXPECT_TRUE(DeviceIoControl(h, 0x222000, header, 8, versions, 4, &returned, 10000));
    CloseDevice(h);

    EXPECT_EQ(RunQvsim({"unplug", "--device-dir", dir, "two"}, out), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/two"));
    // A second unplug of the same name is refused with 1.
    EXPECT_EQ(RunQvsim({"unplug", "--device-dir", dir, "two"}, out), 1);

    ::kill(server, SIGTERM);
    // The server must exit with 0 on SIGTERM, not die of the signal, and must remove its device
    // file and control entry on the way out.
    EXPECT_EQ(Wait(server), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/one"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/.qvsim-control"));
    EXPECT_EQ(RunQvsim({"list", "--device-dir", dir}, out), 1);  // nobody serves it now

    // The log holds one JSON object per line, and its first line must be the request sent above.
    std::ifstream log(logPath);
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    const nlohmann::json entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["device"], "one");
    EXPECT_EQ(entry["request"], "0x44");
    EXPECT_EQ(entry["time"].get<std::string>().size(), 24u);  // 2026-01-31T12:00:00.123Z
    EXPECT_EQ(entry["outcome"], "answered");
    EXPECT_EQ(entry["data"], "21000500");
    // Reached only when no ASSERT above has returned early.
    std::filesystem::remove_all(pattern);
}

// No command, a bad sensor value and an unknown command all exit with 2, while --help is not an
// error and exits with 0.
TEST(SimProgram, UsageErrorsExitWithTwo) {
    EXPECT_EQ(RunQvsim({}), 2);
    EXPECT_EQ(RunQvsim({"run", "--sensor", "fw=banana"}), 2);
    EXPECT_EQ(RunQvsim({"fly"}), 2);
    EXPECT_EQ(RunQvsim({"--help"}), 0);
}

// Every usage error says who speaks, and a mistyped command, option or key gets the nearest names.
TEST(SimProgram, UsageErrorsSayQvsimAndSuggestTheNearestNames) {
    // mkdtemp fills in the Xs in place, so pattern then names the new directory, which the plug
    // case also uses as its device directory.
    char pattern[] = "/tmp/qvsim-usage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string err = std::string(pattern) + "/err.txt";
    const struct {
        std::vector<std::string> Args;
        const char* Says;  ///< besides the prefix; empty: no suggestion
    } cases[] = {
        {{"rn"}, "did you mean 'run'?"},
        {{"unplg", "qv0"}, "did you mean 'unplug'?"},
        {{"fly"}, "the commands are run, plug, unplug, list, record and usb"},
        {{"run", "--sesnor", "name=x"}, "did you mean '--sensor'?"},
        {{"record", "--frmes", "3", "x.bin"}, "did you mean '--frames'?"},
        {{"run", "--sensor", "nmae=x"}, "unknown key 'nmae' (did you mean 'name'?)"},
        {{"plug", "-D", pattern, "nmae=x"}, "unknown key 'nmae' (did you mean 'name'?)"},
        {{"record", "--seconds", "soon", "x.bin"}, ""},
        {{}, ""},
    };
    // err is truncated by each run, so ReadFile sees only that run's stderr.
    for (const auto& c : cases) {
        std::string args;
        for (const std::string& a : c.Args) args += a + " ";
        EXPECT_EQ(RunQvsim(c.Args, "/dev/null", err), 2) << args;
        const std::string said = ReadFile(err);
        // rfind at position 0 is a prefix test, so the message must start with "qvsim: ".
        EXPECT_EQ(said.rfind("qvsim: ", 0), 0u) << args << ": " << said;
        // find of an empty Says succeeds at position 0, so those cases check only the prefix and
        // the exit code.
        EXPECT_NE(said.find(c.Says), std::string::npos) << args << ": " << said;
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace qv::sim::test
