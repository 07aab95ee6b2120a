// SPDX-License-Identifier: Apache-2.0
#include "BrokerLink.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::bridge {
namespace {

/// QoS 1 messages published and not yet acknowledged, at most: enough to fill a loopback link, few
/// enough that what waits for the broker waits in the bounded queue.
constexpr std::size_t kWindow = 256;
/// While acknowledgements are awaited and the window is less than half full, the socket is read this
/// often rather than at each acknowledgement.
constexpr int kAckLookMs = 10;
/// Packets read from the socket at one turn, at most (the acknowledgements of a whole window).
constexpr int kReadPackets = static_cast<int>(kWindow) + 16;
constexpr double kFirstBackOff = 0.5;
constexpr double kLastBackOff = 30.0;

void Say(const std::string& text) { std::fprintf(stderr, "qvbridge: %s\n", text.c_str()); }

std::string Why(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

TBrokerLink::TBrokerLink(TBrokerOptions options, TOutQueue& queue, TIncomingHandler incoming, TConnectedHandler connected)
    : fOptions(std::move(options)), fQueue(queue), fIncoming(std::move(incoming)), fConnectedHandler(std::move(connected)) {}

TBrokerLink::~TBrokerLink() {
    if (fThread.joinable()) Stop(0);
    if (fClient) mosquitto_destroy(fClient);
    if (fWakeFd >= 0) ::close(fWakeFd);
    if (fLibraryReady) mosquitto_lib_cleanup();
}

bool TBrokerLink::Start(std::string& error) {
    mosquitto_lib_init();
    fLibraryReady = true;
    fWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fWakeFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    fClient = mosquitto_new(fOptions.ClientId.empty() ? nullptr : fOptions.ClientId.c_str(), true, this);
    if (!fClient) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(fClient, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(fClient, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(fClient, &TBrokerLink::OnConnect);
    mosquitto_disconnect_v5_callback_set(fClient, &TBrokerLink::OnDisconnect);
    mosquitto_publish_v5_callback_set(fClient, &TBrokerLink::OnPublish);
    mosquitto_message_v5_callback_set(fClient, &TBrokerLink::OnMessage);
    int rc = MOSQ_ERR_SUCCESS;
    if (!fOptions.Username.empty() || !fOptions.Password.empty()) {
        rc = mosquitto_username_pw_set(fClient, fOptions.Username.empty() ? nullptr : fOptions.Username.c_str(),
                                       fOptions.Password.empty() ? nullptr : fOptions.Password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "username or password not usable: " + Why(rc);
            return false;
        }
    }
    const bool tls = !fOptions.CaFile.empty() || !fOptions.CaPath.empty();
    if (!tls && (!fOptions.CertFile.empty() || !fOptions.KeyFile.empty())) {
        error = "a client certificate (--cert, --key) needs TLS: give --cafile or --capath";
        return false;
    }
    if (fOptions.CertFile.empty() != fOptions.KeyFile.empty()) {
        error = "a client certificate needs both --cert and --key";
        return false;
    }
    if (tls) {
        auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        rc = mosquitto_tls_set(fClient, opt(fOptions.CaFile), opt(fOptions.CaPath), opt(fOptions.CertFile),
                               opt(fOptions.KeyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS files not usable (--cafile, --capath, --cert, --key): " + Why(rc);
            return false;
        }
    }
    if (!fOptions.WillTopic.empty()) {
        rc = mosquitto_will_set_v5(fClient, fOptions.WillTopic.c_str(), static_cast<int>(fOptions.WillPayload.size()),
                                   fOptions.WillPayload.data(), 1, true, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "last will not accepted: " + Why(rc);
            return false;
        }
    }
    fThread = std::thread([this] { Run(); });
    return true;
}

void TBrokerLink::Stop(int drainMs) {
    if (!fThread.joinable()) return;
    fDrainMs = drainMs;
    fStopping = true;
    Wake();
    fThread.join();
}

void TBrokerLink::Wake() {
    // One write until the network thread has taken it: a busy stream costs no system call per point.
    if (fWakePending.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    if (fWakeFd >= 0) (void)!::write(fWakeFd, &one, sizeof one);
}

TLinkStats TBrokerLink::Stats() const {
    TLinkStats s;
    s.Connected = fConnected.load();
    s.Connections = fConnections.load();
    s.RefusedPublishes = fRefused.load();
    s.Published = fPublished.load();
    return s;
}

void TBrokerLink::WaitBackOff(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!fStopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fWakeFd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        std::uint64_t drain = 0;
        (void)!::read(fWakeFd, &drain, sizeof drain);
        fWakePending.store(false, std::memory_order_release);
    }
}

bool TBrokerLink::Service(int timeoutMs) {
    pollfd p[2] = {{-1, 0, 0}, {fWakeFd, POLLIN, 0}};
    bool watchRead = true;
    {
        std::lock_guard lock(fClientMutex);
        p[0].fd = mosquitto_socket(fClient);
        // Acknowledgements are gathered and read in bulk while the window has room; the socket is
        // watched when it runs low, when nothing is in flight (commands, pings) and while connecting.
        watchRead = !fConnected || fInflight.empty() || fInflight.size() >= fWindow / 2;
        if (watchRead) p[0].events |= POLLIN;
        if (mosquitto_want_write(fClient)) p[0].events |= POLLOUT;
    }
    if (p[0].fd < 0) return false;
    ::poll(p, 2, watchRead ? timeoutMs : std::min(timeoutMs, kAckLookMs));
    if (p[1].revents & POLLIN) {
        std::uint64_t drain = 0;
        (void)!::read(fWakeFd, &drain, sizeof drain);
        // Cleared before the queue is looked at: what comes after this wakes the thread again.
        fWakePending.store(false, std::memory_order_release);
    }
    std::lock_guard lock(fClientMutex);
    int rc = MOSQ_ERR_SUCCESS;
    if (!watchRead || (p[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        // Every packet that is there (libmosquitto stops at the first read that would wait).
        errno = 0;
        rc = mosquitto_loop_read(fClient, kReadPackets);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(fClient)) rc = mosquitto_loop_write(fClient, 1);
    // Keep-alive and retries: a few times a second is plenty.
    const auto now = std::chrono::steady_clock::now();
    if (rc == MOSQ_ERR_SUCCESS && now - fLastMisc >= std::chrono::milliseconds(100)) {
        fLastMisc = now;
        rc = mosquitto_loop_misc(fClient);
    }
    if (rc != MOSQ_ERR_SUCCESS && fSocketUp) {
        if (fConnected) Say("lost the broker at " + fOptions.Host + ":" + std::to_string(fOptions.Port) + ": " + Why(rc));
        return false;
    }
    return fSocketUp;
}

void TBrokerLink::Pump() {
    TOutMessage message;
    while (fConnected && fInflight.size() < fWindow && fQueue.Pop(message)) Publish(message);
}

bool TBrokerLink::PublishNow(const std::function<bool(TOutMessage&)>& make) {
    std::unique_lock lock(fClientMutex, std::try_to_lock);
    if (!lock.owns_lock() || !fConnected || fInflight.size() >= fWindow || !fQueue.Empty()) return false;
    TOutMessage message;
    if (!make(message)) return true;
    // A message that went back to the queue, or bytes the socket did not take at once (or that
    // libmosquitto held back inside a callback), are the network thread's to finish.
    if (!Publish(message) || mosquitto_want_write(fClient)) Wake();
    return true;
}

bool TBrokerLink::Publish(const TOutMessage& m) {
    mosquitto_property* props = nullptr;
    if (!m.ContentType.empty()) mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, m.ContentType.c_str());
    if (!m.CorrelationData.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.CorrelationData.data(),
                                      static_cast<std::uint16_t>(std::min<std::size_t>(m.CorrelationData.size(), 65535)));
    for (const auto& [name, value] : m.UserProperties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
    int mid = 0;
    const int rc = mosquitto_publish_v5(fClient, &mid, m.Topic.c_str(), static_cast<int>(m.Payload.size()),
                                        m.Payload.data(), m.Qos, m.Retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The connection is going: a QoS 1 message waits again, behind the others (its tick and host
        // time still tell its place).
        if (m.Qos > 0) fQueue.Push(m);
        return false;
    }
    ++fPublished;
    if (m.Qos > 0) fInflight.push_back(mid);
    return true;
}

void TBrokerLink::Run() {
    double backOff = kFirstBackOff;
    const std::string where = fOptions.Host + ":" + std::to_string(fOptions.Port);
    std::chrono::steady_clock::time_point stopAt{};
    bool stopStarted = false;
    while (true) {
        if (fStopping && !stopStarted) {
            stopStarted = true;
            stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(fDrainMs.load());
        }
        if (stopStarted) {
            // Sends what waits, then the lane's "offline", then disconnects.
            const bool late = std::chrono::steady_clock::now() >= stopAt;
            if (!fConnected || late) break;
            std::lock_guard lock(fClientMutex);
            const bool empty = fQueue.Empty() && fInflight.empty();
            if (empty && fOfflineMid < 0 && !fOptions.WillTopic.empty()) {
                mosquitto_publish_v5(fClient, &fOfflineMid, fOptions.WillTopic.c_str(),
                                     static_cast<int>(fOptions.OfflinePayload.size()), fOptions.OfflinePayload.data(), 1,
                                     true, nullptr);
            }
            if (empty && (fOfflineAcked || fOptions.WillTopic.empty())) break;
        }
        if (!fSocketUp) {
            if (stopStarted) break;
            std::unique_lock lock(fClientMutex);
            const int rc = fEverConnected ? mosquitto_reconnect(fClient)
                                          : mosquitto_connect_bind_v5(fClient, fOptions.Host.c_str(), fOptions.Port,
                                                                      fOptions.KeepAliveSeconds, nullptr, nullptr);
            lock.unlock();
            if (rc != MOSQ_ERR_SUCCESS) {
                char next[32];
                std::snprintf(next, sizeof next, "%.1f s", backOff);
                Say("cannot reach the broker at " + where + ": " + Why(rc) + "; trying again in " + next);
                WaitBackOff(backOff);
                backOff = std::min(backOff * 2, kLastBackOff);
                continue;
            }
            fEverConnected = true;
            fSocketUp = true;
        }
        if (!Service(fConnected ? 1000 : 200)) {
            std::unique_lock lock(fClientMutex);
            fSocketUp = false;
            fConnected = false;
            // libmosquitto sends the unacknowledged messages again after the reconnection; they are
            // no longer counted against the window.
            fInflight.clear();
            lock.unlock();
            if (!stopStarted) {
                char next[32];
                std::snprintf(next, sizeof next, "%.1f s", backOff);
                Say("not connected to the broker at " + where + "; trying again in " + next);
                WaitBackOff(backOff);
                backOff = std::min(backOff * 2, kLastBackOff);
            }
            continue;
        }
        std::lock_guard lock(fClientMutex);
        if (fPumpHandler) fPumpHandler();
        if (fConnected) backOff = kFirstBackOff;
        if (fConnected) Pump();
    }
    std::lock_guard lock(fClientMutex);
    if (fSocketUp) {
        mosquitto_disconnect_v5(fClient, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // The DISCONNECT goes out before the socket closes.
        for (int i = 0; i < 10 && mosquitto_want_write(fClient); ++i) mosquitto_loop_write(fClient, 1);
    }
    fConnected = false;
}

void TBrokerLink::OnConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property* props) {
    auto* link = static_cast<TBrokerLink*>(self);
    const std::string where = link->fOptions.Host + ":" + std::to_string(link->fOptions.Port);
    if (rc != 0) {
        Say("the broker at " + where + " refused the connection: " + mosquitto_reason_string(rc));
        return;
    }
    Say("connected to the broker at " + where);
    // The broker takes at most its receive maximum unacknowledged (mosquitto: max_inflight_messages,
    // 20 by default); libmosquitto holds back what goes beyond until acknowledgements are read, so the
    // window is no wider and those are read before it fills.
    std::uint16_t receiveMaximum = 0;
    link->fWindow = kWindow;
    if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false) && receiveMaximum > 0)
        link->fWindow = std::min<std::size_t>(kWindow, receiveMaximum);
    link->fConnected = true;
    ++link->fConnections;
    for (const std::string& filter : link->fOptions.Subscriptions)
        mosquitto_subscribe_v5(client, nullptr, filter.c_str(), 1, 0, nullptr);
    if (!link->fOptions.WillTopic.empty())
        mosquitto_publish_v5(client, nullptr, link->fOptions.WillTopic.c_str(),
                             static_cast<int>(link->fOptions.OnlinePayload.size()), link->fOptions.OnlinePayload.data(), 1,
                             true, nullptr);
    if (link->fConnectedHandler) link->fConnectedHandler();
}

void TBrokerLink::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* link = static_cast<TBrokerLink*>(self);
    if (rc != 0 && link->fConnected)
        Say("the broker closed the connection: " + std::string(rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_strerror(rc)));
    link->fConnected = false;
    link->fSocketUp = false;
}

void TBrokerLink::OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    auto* link = static_cast<TBrokerLink*>(self);
    auto it = std::find(link->fInflight.begin(), link->fInflight.end(), mid);
    if (it != link->fInflight.end()) link->fInflight.erase(it);
    if (mid == link->fOfflineMid) link->fOfflineAcked = true;
    if (reason >= 128) {
        // Told at the first refusal and at every thousandth after it: an ACL refuses a topic for good.
        const std::uint64_t refused = ++link->fRefused;
        if (refused == 1 || refused % 1000 == 0)
            Say("the broker refused a message (" + std::string(mosquitto_reason_string(reason)) + "), " +
                std::to_string(refused) + " so far: check the ACL of this bridge's user");
    }
}

void TBrokerLink::OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props) {
    auto* link = static_cast<TBrokerLink*>(self);
    TIncoming in;
    in.Topic = message->topic ? message->topic : "";
    if (message->payload && message->payloadlen > 0)
        in.Payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    void* data = nullptr;
    std::uint16_t size = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size, false) && data) {
        in.CorrelationData.assign(static_cast<const char*>(data), size);
        std::free(data);
    }
    if (link->fIncoming) link->fIncoming(std::move(in));
}

}  // namespace qv::bridge
