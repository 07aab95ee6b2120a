// SPDX-License-Identifier: Apache-2.0
// qv_bench_bridge_floor: the floor under qvbridge's CPU per picture. It publishes QoS 1 messages of
// a given size at a given rate, spread over one topic per sensor, to an MQTT 5 broker with
// libmosquitto, and reads the acknowledgements as qvbridge does (in bulk: every 10 ms, or at once
// when half of the window is in flight), doing nothing else: no sensor, no JSON, no queue. What it
// costs per message is what qvbridge cannot go below for its point batches with this library.
//
//   qv_bench_bridge_floor --port PORT [--host 127.0.0.1] [--topics 32] [--rate 3200] [--size 130]
//                         [--seconds 10]
//
// It prints one JSON line: messages published and acknowledged in the measured window (after a second
// of warm-up), its CPU time (user and system), and the microseconds per message.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/resource.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/// As qvbridge: at most this many unacknowledged, and no more than the broker's receive maximum.
constexpr std::size_t kWindow = 256;
constexpr int kAckLookMs = 10;
/// Messages that fall due are sent at ticks this far apart (qvbridge wakes for every picture; a tick
/// per millisecond costs this program less, so the floor stays a floor).
constexpr long kTickNs = 1000000;

struct TState {
    std::vector<int> Inflight;
    std::size_t Window = kWindow;
    bool Connected = false;
    bool Failed = false;
    long Acked = 0;
};

void OnConnect(mosquitto*, void* user, int rc, int, const mosquitto_property* props) {
    auto* s = static_cast<TState*>(user);
    if (rc != 0) {
        s->Failed = true;
        return;
    }
    std::uint16_t receiveMaximum = 0;
    if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false) && receiveMaximum > 0)
        s->Window = std::min<std::size_t>(kWindow, receiveMaximum);
    s->Connected = true;
}

void OnPublish(mosquitto*, void* user, int mid, int, const mosquitto_property*) {
    auto* s = static_cast<TState*>(user);
    auto it = std::find(s->Inflight.begin(), s->Inflight.end(), mid);
    if (it != s->Inflight.end()) {
        s->Inflight.erase(it);
        ++s->Acked;
    }
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// The usage on standard output for --help (why is null), else the reason and the usage on standard error.
int Usage(const char* why) {
    if (why) std::fprintf(stderr, "qv_bench_bridge_floor: %s\n", why);
    std::fprintf(why ? stderr : stdout,
                 "usage: qv_bench_bridge_floor --port PORT [--host HOST] [--topics N] [--rate MESSAGES_PER_SECOND]\n"
                 "                             [--size BYTES] [--seconds S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0, topics = 32;
    double rate = 3200, seconds = 10;
    long size = 130;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(nullptr);
            return 0;
        }
        if (i + 1 >= argc) return Usage(("a value is missing after " + arg).c_str());
        const char* value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        const bool numeric = end != value && *end == '\0' && number > 0;
        if (arg == "--host") host = value;
        else if (!numeric) return Usage((arg + " needs a positive number").c_str());
        else if (arg == "--port") port = static_cast<int>(number);
        else if (arg == "--topics") topics = static_cast<int>(number);
        else if (arg == "--rate") rate = number;
        else if (arg == "--size") size = static_cast<long>(number);
        else if (arg == "--seconds") seconds = number;
        else return Usage(("unknown option " + arg).c_str());
    }
    if (port <= 0 || port > 65535 || topics < 1 || size < 1)
        return Usage("--port is needed (1 to 65535); --topics and --size are at least 1");

    mosquitto_lib_init();
    TState state;
    mosquitto* client = mosquitto_new(nullptr, true, &state);
    if (!client) {
        std::fprintf(stderr, "qv_bench_bridge_floor: cannot make a client\n");
        return 1;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(client, OnConnect);
    mosquitto_publish_v5_callback_set(client, OnPublish);
    int rc = mosquitto_connect_bind_v5(client, host.c_str(), port, 30, nullptr, nullptr);
    const double connectBy = Now() + 10;
    while (rc == MOSQ_ERR_SUCCESS && !state.Connected && !state.Failed && Now() < connectBy)
        rc = mosquitto_loop(client, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS || !state.Connected) {
        std::fprintf(stderr, "qv_bench_bridge_floor: cannot connect to %s:%d\n", host.c_str(), port);
        return 1;
    }

    std::vector<std::string> names;
    for (int t = 0; t < topics; ++t) names.push_back("qvsensor/floor/" + std::to_string(t) + "/points");
    const std::string payload(static_cast<std::size_t>(size), 'x');
    const int sock = mosquitto_socket(client);
    const double start = Now(), warm = start + 1, end = warm + seconds;
    double cpu0 = 0, lastRead = start, lastMisc = start;
    long sent = 0, sentAtWarm = 0, ackedAtWarm = 0, held = 0;
    bool measuring = false;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!state.Failed) {
        const double now = Now();
        if (!measuring && now >= warm) {
            measuring = true;
            cpu0 = CpuSeconds();
            sentAtWarm = sent;
            ackedAtWarm = state.Acked;
        }
        if (now >= end) break;
        // What fell due since the start, one message per topic in turn.
        const long due = static_cast<long>((now - start) * rate);
        while (sent < due && state.Inflight.size() < state.Window) {
            int mid = 0;
            rc = mosquitto_publish_v5(client, &mid, names[static_cast<std::size_t>(sent % topics)].c_str(),
                                      static_cast<int>(payload.size()), payload.data(), 1, false, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                state.Failed = true;
                break;
            }
            state.Inflight.push_back(mid);
            ++sent;
        }
        if (sent < due) ++held;
        // Acknowledgements in bulk, as qvbridge reads them.
        const bool look = state.Inflight.size() >= state.Window / 2 || now - lastRead >= kAckLookMs / 1e3;
        if (look) {
            lastRead = now;
            rc = mosquitto_loop_read(client, static_cast<int>(kWindow) + 16);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client)) rc = mosquitto_loop_write(client, 1);
            if (rc != MOSQ_ERR_SUCCESS) state.Failed = true;
        }
        if (now - lastMisc >= 0.1) {
            lastMisc = now;
            if (mosquitto_loop_misc(client) != MOSQ_ERR_SUCCESS) state.Failed = true;
        }
        if (state.Inflight.size() >= state.Window / 2) {
            // Waits for the acknowledgements themselves rather than the next tick.
            pollfd p{sock, POLLIN, 0};
            ::poll(&p, 1, 1);
            continue;
        }
        next.tv_nsec += kTickNs;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double cpu = CpuSeconds() - cpu0;
    const long messages = sent - sentAtWarm;
    const long acked = state.Acked - ackedAtWarm;
    mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_write(client, 1);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    if (state.Failed) {
        std::fprintf(stderr, "qv_bench_bridge_floor: the connection failed\n");
        return 1;
    }
    std::printf("{\"messages\":%ld,\"acknowledged\":%ld,\"seconds\":%.3f,\"cpuSeconds\":%.4f,\"usPerMessage\":%.3f,"
                "\"heldByWindow\":%ld}\n",
                messages, acked, seconds, cpu, messages > 0 ? cpu / static_cast<double>(messages) * 1e6 : 0.0, held);
    return 0;
}
