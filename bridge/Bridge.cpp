// SPDX-License-Identifier: Apache-2.0
#include "Bridge.h"

#include "BrokerLink.h"
#include "Png.h"

#include <nlohmann/json.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qv::bridge {

/// An aiming point waiting in a sensor's open batch.
struct TPointSample {
    // Packet and Tick are copied from the frame's packet number and sensor tick.
    std::uint16_t Packet = 0;
    std::uint32_t Tick = 0;
    double HostTime = 0;  ///< seconds since 1970 UTC
    double X = 0, Y = 0;
    // Copied from the point's own validity flag; a shot without a point is sent with this set to
    // false and null coordinates.
    bool Valid = false;
};

namespace {

// Written as "schema" in the info, state, stats and reply payloads.
constexpr int kSchema = 1;
// A frame whose shot piezo state equals this is counted and published as a shot.
constexpr std::uint8_t kPiezoShot = 4;
/// A batch of points spans at most this much of the host's time.
constexpr auto kBatchSpan = std::chrono::milliseconds(10);
// HandleCommand refuses larger payloads before parsing them, which also bounds the nesting the
// parser sees.
constexpr std::size_t kMaxCommandBytes = 4096;
/// A sensor another program holds is tried again after this long, doubling up to the last.
constexpr double kFirstBusyRetry = 1.0;
// Busy backs off 1, 2, 4, 8 and 16 seconds, then stays at 30.
constexpr double kLastBusyRetry = 30.0;

void Say(const std::string& text) { std::fprintf(stderr, "qvbridge: %s\n", text.c_str()); }

// Lets sensor names from the options match paths, file names and serials without regard to case.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Writes two upper-case digits per byte, high half first, so 8 bytes give 16 characters; e.g.
// bytes 0x0A then 0xFF start the text with "0AFF".
std::string Hex(const std::array<std::uint8_t, 8>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

double Seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

/// Appends value with `decimals` digits after the point: no locale and no format string to parse, as
/// this runs for every point. The buffer holds the longest finite double in fixed notation.
void PutFixed(std::string& out, double value, int decimals) {
    char text[384];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    // On failure nothing is appended, because the end pointer falls back to the buffer start. E.g.
    // 12.3456789 with 4 decimals appends "12.3457".
    out.append(text, r.ec == std::errc() ? r.ptr : text);
}

void PutUnsigned(std::string& out, std::uint64_t value) {
    // 24 characters cover the 20 digits of the largest 64-bit value.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

/// A millimetre figure: null when not finite (no target).
void PutNumber(std::string& out, std::string_view key, double value, int decimals) {
    out += '"';
    out += key;
    out += "\":";
    if (std::isfinite(value))
        PutFixed(out, value, decimals);
    else
        out += "null";
}

/// One point as the batch and the shot show it.
void PutPoint(std::string& out, const TPointSample& p) {
    // Writes the members without braces, so callers can wrap them alone (a batch entry) or add
    // fields after them (a shot).
    out += "\"packet\":";
    PutUnsigned(out, p.Packet);
    out += ",\"tick\":";
    PutUnsigned(out, p.Tick);
    out += ',';
    // Six decimals keep the wall time to the microsecond.
    PutNumber(out, "hostTime", p.HostTime, 6);
    out += ',';
    PutNumber(out, "xMM", p.X, 4);
    out += ',';
    PutNumber(out, "yMM", p.Y, 4);
    out += p.Valid ? ",\"valid\":true" : ",\"valid\":false";
}

// Quotes and escapes the text through the JSON library, so a serial holding quotes or control
// characters stays valid inside the hand-built payloads.
std::string JsonText(const std::string& text) { return nlohmann::json(text).dump(); }

const char* TransportName(qv::transport t) {
    switch (t) {
        case qv::transport::driver: return "driver";
        case qv::transport::winusb: return "winusb";
        default: return "unknown";
    }
}

// Mode numbers other than 1 to 3 have no name: SettingJson then shows the bare number, and
// SettingValue accepts only the number.
const char* ModeName(std::uint32_t mode) {
    switch (mode) {
        case 1: return "adjust";
        case 2: return "main";
        case 3: return "biathlon";
        default: return nullptr;
    }
}

nlohmann::ordered_json SettingJson(const qv::setting_spec& spec, const qv::result<qv::setting_value>& value) {
    nlohmann::ordered_json j;
    j["name"] = spec.name;
    // A failed read, a value of unknown source, or a value with no elements gives null; the source
    // and error set below still show why.
    if (!value || value->source == qv::value_source::unknown || value->elements.empty()) {
        j["value"] = nullptr;
    } else if (spec.type == qv::setting_type::mode) {
        const char* name = ModeName(value->elements[0]);
        j["value"] = name ? nlohmann::ordered_json(name) : nlohmann::ordered_json(value->elements[0]);
    } else if (spec.count > 1) {
        j["value"] = value->elements;
    } else if (spec.type == qv::setting_type::boolean) {
        j["value"] = value->elements[0] != 0;
    } else {
        j["value"] = value->elements[0];
    }
    j["unit"] = spec.unit.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(spec.unit);
    if (!value) {
        // not_supported reads as "unavailable" and every other error as "failed", with the error's
        // message beside it.
        j["source"] = value.error().code == qv::errc::not_supported ? "unavailable" : "failed";
        j["error"] = value.error().message();
    } else {
        j["source"] = value->source == qv::value_source::read      ? "device"
                      : value->source == qv::value_source::written ? "set"
                                                                   : "unknown";
    }
    return j;
}

/// A command's value for a setting: one number per element. Empty with a reason when it does not fit.
std::vector<std::uint32_t> SettingValue(const qv::setting_spec& spec, const nlohmann::json& value, std::string& error) {
    // Accepts true and false as 1 and 0, unsigned integers up to 4294967295, and floats that are
    // whole and within that range, e.g. 100.0 but not 100.5. A negative integer is neither
    // unsigned nor float, so it is refused. Names are accepted only for mode settings.
    auto number = [&](const nlohmann::json& v, std::uint32_t& out) {
        if (v.is_boolean()) {
            out = v.get<bool>() ? 1 : 0;
            return true;
        }
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > 0xFFFFFFFFull) return false;
            out = static_cast<std::uint32_t>(n);
            return true;
        }
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // The negated test also refuses NaN.
            if (!(d >= 0 && d <= 4294967295.0) || std::floor(d) != d) return false;
            out = static_cast<std::uint32_t>(d);
            return true;
        }
        if (v.is_string() && spec.type == qv::setting_type::mode) {
            // ModeName is non-null for 1 to 3, so the comparison never meets a null pointer.
            for (std::uint32_t m = 1; m <= 3; ++m)
                if (v.get<std::string>() == ModeName(m)) {
                    out = m;
                    return true;
                }
        }
        return false;
    };
    std::vector<std::uint32_t> elements;
    if (value.is_array()) {
        for (const auto& v : value) {
            std::uint32_t n = 0;
            if (!number(v, n)) {
                error = "\"value\" holds something that is not a whole number from 0 to 4294967295";
                return {};
            }
            elements.push_back(n);
        }
    } else {
        std::uint32_t n = 0;
        if (!number(value, n)) {
            error = spec.type == qv::setting_type::mode
                        ? "\"value\" must be \"adjust\", \"main\", \"biathlon\" or a mode number"
                        : "\"value\" must be a whole number from 0 to 4294967295 (or true/false)";
            return {};
        }
        elements.push_back(n);
    }
    // An empty array passes the loop without an error, so the reason is set here; callers treat
    // any empty result as a refusal.
    if (elements.empty()) error = "\"value\" is an empty array";
    return elements;
}

}  // namespace

// E.g. root "qv" and lane "1" give "qv/1/".
std::string LanePrefix(const TBridgeOptions& options) { return options.Root + "/" + options.Lane + "/"; }

// Replaces the MQTT level separator, the wildcards and control characters with '_', so that a
// serial or file name forms exactly one topic level; e.g. "a/b#" becomes "a_b_" and "" becomes
// "_".
std::string TopicLevel(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return out.empty() ? "_" : out;
}

/// A sensor served.
struct TBridge::TServed {
    std::string Path;
    std::string Serial;  ///< as its label shows it ("" when it did not tell)
    // The serial when known, else the device file name, passed through TopicLevel.
    std::string Key;     ///< its topic level
    std::string Base;    ///< "ROOT/LANE/KEY/"
    // Made once at open for the messages of every frame.
    std::string SerialJson;  ///< the serial as a JSON string
    // Built once from Base at open, so OnFrame does not concatenate topics for each frame.
    std::string PointsTopic, ShotsTopic, PicturesTopic;
    qv::sensor Sensor;
    std::mutex Mutex;  ///< guards what follows: the event thread writes it, the others read it
    std::vector<TPointSample> Batch;
    // Host time of the batch's first point; OnFrame closes the batch at the first point that
    // arrives 10 ms or more after it.
    std::chrono::steady_clock::time_point BatchStart;
    std::uint64_t Pictures = 0, Points = 0, Shots = 0;
    // Pictures per second to publish; 0 publishes none. Commands write it on the control thread
    // and OnFrame reads it, so it is kept under Mutex.
    double PictureRate = 0;
    // The earliest host time at which the next picture may be published.
    std::chrono::steady_clock::time_point NextPicture;
    // The last state payload, kept like Info so that OnConnected can resend both retained messages
    // after each connection.
    std::string State;
    std::string Info;  ///< the retained info's payload
    // Control thread only: the figures at the last stats.
    std::uint64_t LastPictures = 0, LastPoints = 0;
};

TBridge::TBridge(TBridgeOptions options, TOutQueue& queue, std::function<void()> wake, std::function<TLinkStats()> link)
    : fOptions(std::move(options)), fQueue(queue), fWake(std::move(wake)), fLink(std::move(link)), fPrefix(LanePrefix(fOptions)) {
    // Nonblocking, so RunControl's read returns at once when nothing was posted; a failure here is
    // reported by Start.
    fControlFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The first stats therefore cover the time since construction.
    fLastTick = std::chrono::steady_clock::now();
}

TBridge::~TBridge() {
    // Stop publishes the final states and closes the sensors, with hotplug already stopped, before
    // the eventfd is closed.
    Stop();
    if (fControlFd >= 0) ::close(fControlFd);
}

bool TBridge::Start(std::string& error) {
    if (fControlFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    qv::context_options contextOptions;
    contextOptions.device_dir = fOptions.DeviceDir;
    auto context = qv::context::create(contextOptions);
    if (!context) {
        error = "cannot start the sensor library: " + context.error().message();
        return false;
    }
    fContext = std::move(*context);
    // Hotplug events are posted to the control queue, so that sensors are opened and removed only
    // in RunControl.
    auto watch = fContext->on_hotplug([this](const qv::hotplug_event& e) {
        Post({e.arrived ? TControlItem::Arrived : TControlItem::Removed, e.path, {}, {}, {}});
    });
    if (!watch) {
        error = "cannot watch for sensors arriving: " + watch.error().message();
        return false;
    }
    fHotplug = std::move(*watch);
    if (!fOptions.Sensors.empty()) {
        // Named sensors are opened with named set, which reports their failures and skips the
        // Wanted filter.
        for (const std::string& name : fOptions.Sensors) Open(name, true);
    } else {
        auto present = fContext->sensors();
        if (!present) {
            error = "cannot list the sensors: " + present.error().message();
            return false;
        }
        // Without names every present sensor is tried, and Wanted accepts all of them because the
        // list is empty.
        for (const auto& info : *present) Open(info.path, false);
        if (present->empty()) Say("no sensor present yet; waiting for one");
    }
    return true;
}

// Any thread may call this: the item is queued under the lock, then the eventfd counter is raised
// so the descriptor becomes readable.
void TBridge::Post(TControlItem item) {
    {
        std::lock_guard lock(fControlMutex);
        fControl.push_back(std::move(item));
    }
    const std::uint64_t one = 1;
    (void)!::write(fControlFd, &one, sizeof one);
}

void TBridge::RunControl() {
    // The read resets the eventfd counter. Several posts add to it, but one read clears them all,
    // and the loop below takes every queued item.
    std::uint64_t drain = 0;
    (void)!::read(fControlFd, &drain, sizeof drain);
    while (true) {
        TControlItem item;
        {
            std::lock_guard lock(fControlMutex);
            // The lock is held only while one item is taken, so posts can continue while an item
            // is handled.
            if (fControl.empty()) return;
            item = std::move(fControl.front());
            fControl.pop_front();
        }
        switch (item.Kind) {
            case TControlItem::Arrived: Open(item.Path, false); break;
            case TControlItem::Removed: Remove(item.Path); break;
            case TControlItem::Command: HandleCommand(item); break;
        }
    }
}

bool TBridge::Wanted(const std::string& path, const std::string& serial) const {
    if (fOptions.Sensors.empty()) return true;
    // rfind giving npos plus one is 0, so a path without '/' is its own file name.
    const std::string file = path.substr(path.rfind('/') + 1);
    for (const std::string& name : fOptions.Sensors) {
        const std::string n = Lower(name);
        // E.g. the option "ABC" matches the path "/dev/abc", the file "abc" or the serial "abc".
        if (n == Lower(path) || n == Lower(file) || (!serial.empty() && n == Lower(serial))) return true;
    }
    return false;
}

// The first entry of PictureRates that matches by serial, file name or full path wins; otherwise
// the default rate applies.
double TBridge::RateFor(const std::string& serial, const std::string& path) const {
    const std::string file = Lower(path.substr(path.rfind('/') + 1));
    for (const auto& [name, rate] : fOptions.PictureRates) {
        const std::string n = Lower(name);
        if ((!serial.empty() && n == Lower(serial)) || n == file || n == Lower(path)) return rate;
    }
    return fOptions.PictureRate;
}

void TBridge::Open(const std::string& nameOrPath, bool named) {
    {
        std::lock_guard lock(fSensorsMutex);
        // Catches a path that is already served before opening it again; a name that is not a path
        // is caught by the second check after opening.
        for (const auto& s : fSensors)
            if (s->Path == nameOrPath) return;
    }
    auto opened = fContext->open(nameOrPath);
    if (!opened) {
        // A sensor held by another program is scheduled for a retry. Other failures are reported,
        // except an unnamed sensor that is not found, as when it left between its hotplug event
        // and this open.
        if (opened.error().code == qv::errc::busy) {
            Busy(nameOrPath, named, opened.error().message());
            return;
        }
        // One that went again at once, or cannot be opened for good, is told and left alone.
        if (named || opened.error().code != qv::errc::not_found)
            Say("cannot serve " + nameOrPath + ": " + opened.error().message() +
                (named ? "; it is served when it arrives" : ""));
        EndRetry(nameOrPath, {});
        return;
    }
    auto s = std::make_shared<TServed>();
    s->Sensor = std::move(*opened);
    s->Path = s->Sensor.path();
    auto identity = s->Sensor.identity();
    if (identity) s->Serial = identity->serial;
    s->Key = TopicLevel(s->Serial.empty() ? s->Path.substr(s->Path.rfind('/') + 1) : s->Serial);
    // Ends any retry for this name, and clears the busy state it published unless that state is
    // already under this key.
    EndRetry(nameOrPath, s->Key);
    // The record holds the only reference here, so returning drops it together with the open
    // sensor.
    if (!named && !Wanted(s->Path, s->Serial)) return;  // closed as it goes
    {
        std::lock_guard lock(fSensorsMutex);
        // Another open of the same device may have finished meanwhile; this one is then dropped.
        for (const auto& other : fSensors)
            if (other->Path == s->Path) return;
    }
    // The key fixes every topic of this sensor from here on.
    s->Base = fPrefix + s->Key + "/";
    s->SerialJson = JsonText(s->Serial);
    s->PointsTopic = s->Base + "points";
    s->ShotsTopic = s->Base + "shots";
    s->PicturesTopic = s->Base + "pictures";
    s->PictureRate = RateFor(s->Serial, s->Path);
    // Published before the stream starts, so the retained info comes before any frame message.
    PublishInfo(*s);
    // The callback holds a plain pointer: the sensor is closed (and its callback ended) before the
    // record goes away.
    TServed* raw = s.get();
    s->Sensor.set_queue_capacity(0);
    s->Sensor.on_frame([this, raw](const qv::frame& f) { OnFrame(*raw, f); });
    {
        std::lock_guard lock(fSensorsMutex);
        // Added before start so that frames, commands and stats find the sensor once the stream
        // runs.
        fSensors.push_back(s);
    }
    if (auto started = s->Sensor.start(); !started) {
        Say("cannot start the stream of " + s->Key + " (" + s->Path + "): " + started.error().message());
        // A stream that cannot start still leaves the sensor served, in state present with the
        // reason.
        PublishState(*s, "present", started.error().message());
    } else {
        PublishState(*s, "streaming");
    }
    Say("serving " + s->Key + " (" + s->Path + ") on " + s->Base);
    // Wakes the sending side for the info and state just queued.
    fWake();
}

void TBridge::Remove(const std::string& path) {
    // Any retry for this path ends here, along with its busy state.
    EndRetry(path, {});
    std::shared_ptr<TServed> gone;
    {
        std::lock_guard lock(fSensorsMutex);
        auto it = std::find_if(fSensors.begin(), fSensors.end(), [&](const auto& s) { return s->Path == path; });
        if (it == fSensors.end()) return;
        gone = *it;
        fSensors.erase(it);
    }
    // Closed before the batch is taken, so no frame callback can add a point after the last batch
    // is sent.
    gone->Sensor.close();
    std::vector<TPointSample> batch;
    {
        std::lock_guard lock(gone->Mutex);
        batch.swap(gone->Batch);
    }
    PushBatch(*gone, batch);
    PublishState(*gone, "gone", "unplugged");
    Say(gone->Key + " (" + path + ") went away");
    fWake();
}

void TBridge::Busy(const std::string& nameOrPath, bool named, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    // first tells whether this is the first busy attempt; later attempts double the wait.
    auto [it, first] = fRetries.try_emplace(nameOrPath);
    TRetry& r = it->second;
    r.Named = named;
    r.BackOff = first ? kFirstBusyRetry : std::min(r.BackOff * 2, kLastBusyRetry);
    // E.g. on the third busy attempt the next try is due 4 s from now.
    r.Next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(r.BackOff));
    char next[32];
    std::snprintf(next, sizeof next, "%.0f s", r.BackOff);
    Say("cannot serve " + nameOrPath + " yet: " + why + "; trying again in " + next);
    // Its state goes out under what names it until its serial is known: its device name, or the name
    // it was asked for by. A sensor not asked for by name whose path matches none is told only once open.
    const std::string file = nameOrPath.substr(nameOrPath.rfind('/') + 1);
    // The retry is already scheduled, so an unwanted sensor is still retried but publishes nothing
    // until it opens.
    if (!named && !Wanted(nameOrPath, {})) return;
    // Key stays empty when the return above is taken, so EndRetry and Stop send nothing for that
    // entry.
    r.Key = TopicLevel(file);
    TOutMessage m;
    m.Kind = TMessageKind::State;
    m.Topic = fPrefix + r.Key + "/state";
    // E.g. a sensor at "/dev/qv0" that is busy a second time publishes state busy with
    // retryInSeconds 2 under the "qv0" level.
    m.Payload = StateJson({}, nameOrPath, "busy", why, r.BackOff);
    m.Retain = true;
    fQueue.Push(std::move(m));
    fWake();
}

void TBridge::EndRetry(const std::string& nameOrPath, const std::string& servedKey) {
    auto it = fRetries.find(nameOrPath);
    if (it == fRetries.end()) return;
    // The "busy" state it left under another name is cleared (an empty retained message).
    if (!it->second.Key.empty() && it->second.Key != servedKey) {
        TOutMessage m;
        m.Kind = TMessageKind::State;
        m.Topic = fPrefix + it->second.Key + "/state";
        m.Retain = true;
        fQueue.Push(std::move(m));
        fWake();
    }
    fRetries.erase(it);
}

void TBridge::RetryBusy() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, bool>> due;
    // Due entries are copied out first because Open changes fRetries through Busy and EndRetry.
    for (const auto& [name, r] : fRetries)
        if (now >= r.Next) due.emplace_back(name, r.Named);
    for (const auto& [name, named] : due) Open(name, named);
}

void TBridge::Stop() {
    // Hotplug stops first, so no arrival is posted while the sensors are being closed.
    fHotplug.reset();
    for (const auto& [name, r] : fRetries) {
        // Only retries that published a busy state get a closing state.
        if (r.Key.empty()) continue;
        TOutMessage m;
        m.Kind = TMessageKind::State;
        m.Topic = fPrefix + r.Key + "/state";
        m.Payload = StateJson({}, name, "gone", "bridge stopped");
        m.Retain = true;
        fQueue.Push(std::move(m));
    }
    fRetries.clear();
    std::vector<std::shared_ptr<TServed>> all;
    {
        std::lock_guard lock(fSensorsMutex);
        // Taking the whole list under the lock means Tick, FlushBatches and OnConnected see it
        // empty while each sensor is being closed.
        all.swap(fSensors);
    }
    for (auto& s : all) {
        // As in Remove, closing first makes the batch taken next the last one.
        s->Sensor.close();
        std::vector<TPointSample> batch;
        {
            std::lock_guard lock(s->Mutex);
            batch.swap(s->Batch);
        }
        PushBatch(*s, batch);
        PublishState(*s, "gone", "bridge stopped");
        // The counters are read under the sensor's lock, the same lock OnFrame holds while writing
        // them.
        std::lock_guard lock(s->Mutex);
        Say(s->Key + ": " + std::to_string(s->Pictures) + " pictures, " + std::to_string(s->Points) + " points, " +
            std::to_string(s->Shots) + " shots");
    }
    // Wakes only when sensors were closed; the closing states of retries alone are queued without
    // a wake.
    if (!all.empty() && fWake) fWake();
}

void TBridge::PublishInfo(TServed& s) {
    nlohmann::ordered_json j;
    j["schema"] = kSchema;
    nlohmann::ordered_json id;
    id["path"] = s.Path;
    // The identity object holds only the path when the sensor reports no identity.
    if (auto identity = s.Sensor.identity()) {
        id["serial"] = identity->serial;
        id["serialBytes"] = Hex(identity->serial_bytes);
        id["model"] = identity->model;
        id["modelType"] = identity->model_type;
        id["firmware"] = identity->firmware;
        id["hardware"] = identity->hardware;
        id["protocol"] = std::to_string(identity->protocol_major) + "." + std::to_string(identity->protocol_minor);
        id["transport"] = TransportName(identity->transport);
    }
    j["lane"] = fOptions.Lane;
    j["identity"] = std::move(id);
    // Each calibration figure carries whether it came from the sensor.
    if (auto c = s.Sensor.calibration()) {
        auto value = [](const qv::calibrated_value& v) {
            nlohmann::ordered_json o;
            o["value"] = v.value;
            o["fromSensor"] = v.from_sensor;
            return o;
        };
        nlohmann::ordered_json cal;
        cal["centerXPx"] = value(c->centre_x_px);
        cal["centerYPx"] = value(c->centre_y_px);
        cal["workingDistanceMM"] = value(c->working_distance_mm);
        cal["lensDistanceMM"] = value(c->lens_distance_mm);
        cal["mmPerPixel"] = value(c->mm_per_pixel);
        cal["pixelSizeMM"] = value(c->pixel_size_mm);
        j["calibration"] = std::move(cal);
    }
    nlohmann::ordered_json settings = nlohmann::ordered_json::array();
    // Each setting is read from the sensor while the info is built, so a failed read shows up in
    // its own entry instead of failing the info.
    if (auto specs = s.Sensor.settings())
        for (const auto& spec : *specs) settings.push_back(SettingJson(spec, s.Sensor.get(spec.name)));
    j["settings"] = std::move(settings);
    {
        std::lock_guard lock(s.Mutex);
        j["pictureRate"] = s.PictureRate;
    }
    // Serialised outside the lock; the lock is taken once to read the rate and again to store the
    // payload.
    const std::string payload = j.dump();
    {
        std::lock_guard lock(s.Mutex);
        // Kept so OnConnected can send the info again.
        s.Info = payload;
    }
    TOutMessage m;
    m.Kind = TMessageKind::Info;
    m.Topic = s.Base + "info";
    m.Payload = payload;
    m.Retain = true;
    fQueue.Push(std::move(m));
}

std::string TBridge::StateJson(const std::string& serial, const std::string& path, const std::string& state,
                               const std::string& reason, double retrySeconds) {
    nlohmann::ordered_json j;
    j["schema"] = kSchema;
    j["serial"] = serial;
    j["path"] = path;
    j["state"] = state;
    // The reason and the retry appear only when given; e.g. a busy state carries both and a
    // streaming state neither.
    if (!reason.empty()) j["reason"] = reason;
    if (retrySeconds > 0) j["retryInSeconds"] = retrySeconds;
    return j.dump();
}

void TBridge::PublishState(TServed& s, const std::string& state, const std::string& reason) {
    const std::string payload = StateJson(s.Serial, s.Path, state, reason);
    {
        std::lock_guard lock(s.Mutex);
        // Stored for OnConnected, as in PublishInfo.
        s.State = payload;
    }
    TOutMessage m;
    m.Kind = TMessageKind::State;
    m.Topic = s.Base + "state";
    m.Payload = payload;
    m.Retain = true;
    fQueue.Push(std::move(m));
}

void TBridge::OnConnected() {
    // Takes fSensorsMutex before a sensor's Mutex, the same order FlushBatches and Tick keep.
    std::lock_guard lock(fSensorsMutex);
    for (const auto& s : fSensors) {
        std::lock_guard sensorLock(s->Mutex);
        for (auto [topic, payload] : {std::pair{std::string("info"), s->Info}, std::pair{std::string("state"), s->State}}) {
            // A topic whose info or state was not yet published is skipped.
            if (payload.empty()) continue;
            TOutMessage m;
            m.Kind = topic == "info" ? TMessageKind::Info : TMessageKind::State;
            m.Topic = s->Base + topic;
            m.Payload = payload;
            m.Retain = true;
            fQueue.Push(std::move(m));
        }
    }
}

// Builds {"schema":1,"serial":...,"points":[{...},...]}, with Points set to the number of points
// in the message.
void TBridge::FillBatch(const TServed& s, const std::vector<TPointSample>& batch, TOutMessage& m) {
    m.Kind = TMessageKind::Points;
    m.Topic = s.PointsTopic;
    m.Points = static_cast<std::uint32_t>(batch.size());
    std::string& out = m.Payload;
    // About 110 bytes per point, so the string does not have to grow for a typical batch.
    out.reserve(48 + s.SerialJson.size() + batch.size() * 110);
    out += "{\"schema\":1,\"serial\":";
    out += s.SerialJson;
    out += ",\"points\":[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        out += i ? ",{" : "{";
        PutPoint(out, batch[i]);
        out += '}';
    }
    out += "]}";
}

// Does nothing for an empty batch; after a push the caller's vector is left empty.
void TBridge::PushBatch(TServed& s, std::vector<TPointSample>& batch) {
    if (batch.empty()) return;
    TOutMessage m;
    FillBatch(s, batch, m);
    batch.clear();
    fQueue.Push(std::move(m));
}

// Each batch is swapped out under the sensor lock and queued after that lock is released, so
// OnFrame waits only for the swap.
void TBridge::FlushBatches() {
    std::lock_guard lock(fSensorsMutex);
    for (const auto& s : fSensors) {
        std::vector<TPointSample> batch;
        {
            std::lock_guard sensorLock(s->Mutex);
            if (s->Batch.empty()) continue;
            batch.swap(s->Batch);
        }
        PushBatch(*s, batch);
    }
}

void TBridge::OnFrame(TServed& s, const qv::frame& f) {
    // Batching and picture pacing use the frame's host time, not the time this callback runs.
    const auto now = f.host_time;
    std::vector<TPointSample> full;
    std::optional<TOutMessage> shot;
    bool picture = false;
    TPointSample sample;
    if (f.point) {
        // Built before locking to keep the locked section short.
        sample = {f.packet_number, f.sensor_tick, Seconds(f.host_wall_time), f.point->x_mm, f.point->y_mm, f.point->valid};
    }
    {
        std::lock_guard lock(s.Mutex);
        if (f.point) {
            ++s.Points;
            // E.g. a batch started at t by one point takes points at t+3 ms and t+9 ms; the point
            // at t+10 ms moves those three out as full and starts a new batch with BatchStart t+10
            // ms. A batch closes here only when a later point arrives; FlushBatches or the direct
            // publish below send the rest.
            if (!s.Batch.empty() && now - s.BatchStart >= kBatchSpan) full.swap(s.Batch);
            if (s.Batch.empty()) s.BatchStart = now;
            s.Batch.push_back(sample);
        }
        if (f.picture) {
            ++s.Pictures;
            // NextPicture starts at the clock's epoch, so the first picture after the rate becomes
            // positive is sent.
            if (s.PictureRate > 0 && now >= s.NextPicture) {
                picture = true;
                // E.g. at 10 per second, an interval of 100 ms: a picture at 0 sets the next to 50
                // ms, then 150, 250 and so on. After a pause, a picture at 2000 ms, when the next
                // was 350, sets it to 2050 instead of 450, so there is no catch-up burst.
                const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(1.0 / s.PictureRate));
                // Keeps the rate without drifting, yet never sends a burst after a pause.
                s.NextPicture = std::max(s.NextPicture + interval, now + interval / 2);
            }
        }
        // Counted under the lock; the shot message itself is built after the lock is released.
        if (f.shot.piezo_state == kPiezoShot) ++s.Shots;
    }
    // Whether the network thread has something to do: a message queued, or a point left in the batch.
    bool wake = !full.empty();
    if (!full.empty()) PushBatch(s, full);
    if (f.shot.piezo_state == kPiezoShot) {
        wake = true;
        TOutMessage m;
        m.Kind = TMessageKind::Shot;
        m.Topic = s.ShotsTopic;
        m.Payload.reserve(256);
        m.Payload += "{\"schema\":1,\"serial\":";
        m.Payload += s.SerialJson;
        m.Payload += ',';
        TPointSample at = sample;
        // A shot on a frame without a point carries the frame's packet, tick and time, with null
        // coordinates and valid false.
        if (!f.point) at = {f.packet_number, f.sensor_tick, Seconds(f.host_wall_time), NAN, NAN, false};
        PutPoint(m.Payload, at);
        m.Payload += ",\"shockValue\":";
        PutUnsigned(m.Payload, f.shot.shock_value);
        m.Payload += ",\"shockPhase\":";
        PutUnsigned(m.Payload, f.shot.shock_phase);
        m.Payload += '}';
        fQueue.Push(std::move(m));
    }
    // picture is set only when f.picture holds a picture, so the dereference below is covered by
    // both tests.
    if (picture && f.picture) {
        // Pictures are QoS 0: sent while the broker is there, never queued for it.
        if (!fLink().Connected) {
            // Counted as not sent, and nothing is encoded, while the link is down.
            ++fPicturesSkipped;
        } else {
            const qv::picture_view& p = *f.picture;
            TOutMessage m;
            m.Kind = TMessageKind::Picture;
            m.Topic = s.PicturesTopic;
            m.Qos = 0;
            m.Payload = EncodeGreyPng(p.bytes.data(), p.width, p.height, p.stride);
            m.ContentType = "image/png";
            char time[32];
            std::snprintf(time, sizeof time, "%.6f", Seconds(f.host_wall_time));
            m.UserProperties = {{"serial", s.Serial},
                                {"packet", std::to_string(f.packet_number)},
                                {"tick", std::to_string(f.sensor_tick)},
                                {"hostTime", time},
                                {"rowBinning", std::to_string(p.row_binning)}};
            // An empty encoding, or a buffer shorter than height times stride, drops the picture
            // without counting it.
            if (!m.Payload.empty() && p.bytes.size() >= static_cast<std::size_t>(p.height) * p.stride) {
                fQueue.Push(std::move(m));
                wake = true;
            }
        }
    }
    if (f.point) {
        // Sent from here when the link is idle (nothing queued before it, so the order holds). The
        // batch is taken with the client held, so that the network thread cannot send a later one first.
        const bool sent = fPublishNow && fPublishNow([&s](TOutMessage& m) {
            std::vector<TPointSample> batch;
            {
                std::lock_guard lock(s.Mutex);
                batch.swap(s.Batch);
            }
            if (batch.empty()) return false;
            FillBatch(s, batch, m);
            return true;
        });
        if (!sent) wake = true;
    }
    if (wake) fWake();
}

void TBridge::Tick() {
    // Busy retries are driven from here, so a retry can fall due only when Tick runs.
    RetryBusy();
    const auto now = std::chrono::steady_clock::now();
    // Rates use the actual time since the last Tick, however irregular it is.
    const double seconds = std::chrono::duration<double>(now - fLastTick).count();
    fLastTick = now;
    const TOutQueueStats q = fQueue.Stats();
    // One bridge object with the queue and link figures is copied into the stats of every sensor.
    const TLinkStats link = fLink();
    nlohmann::ordered_json bridge;
    bridge["connected"] = link.Connected;
    bridge["queueBytes"] = q.Bytes;
    bridge["queueLimitBytes"] = q.LimitBytes;
    bridge["queueMessages"] = q.Messages;
    bridge["droppedPoints"] = q.DroppedPoints;
    bridge["droppedShots"] = q.DroppedShots;
    bridge["droppedMessages"] = q.DroppedMessages;
    bridge["picturesNotSent"] = fPicturesSkipped.load();
    bridge["refusedByBroker"] = link.RefusedPublishes;
    bridge["connections"] = link.Connections;
    std::lock_guard lock(fSensorsMutex);
    for (const auto& s : fSensors) {
        std::uint64_t pictures = 0, points = 0, shots = 0;
        {
            std::lock_guard sensorLock(s->Mutex);
            pictures = s->Pictures;
            points = s->Points;
            shots = s->Shots;
        }
        const qv::stream_stats st = s->Sensor.stats();
        nlohmann::ordered_json j;
        j["schema"] = kSchema;
        j["serial"] = s->Serial;
        j["seconds"] = std::round(seconds * 1000) / 1000;
        // E.g. 1500 new pictures in 2.0 s give 750.0; rates are rounded to one decimal and seconds
        // to milliseconds.
        j["picturesPerSecond"] = seconds > 0 ? std::round(static_cast<double>(pictures - s->LastPictures) / seconds * 10) / 10 : 0.0;
        j["pointsPerSecond"] = seconds > 0 ? std::round(static_cast<double>(points - s->LastPoints) / seconds * 10) / 10 : 0.0;
        j["pictures"] = pictures;
        j["points"] = points;
        j["shots"] = shots;
        j["lostPackets"] = st.packets_lost;
        j["bridge"] = bridge;
        s->LastPictures = pictures;
        s->LastPoints = points;
        TOutMessage m;
        m.Kind = TMessageKind::Stats;
        m.Topic = s->Base + "stats";
        m.Payload = j.dump();
        // Stats are not retained, unlike info and state.
        fQueue.Push(std::move(m));
    }
    fWake();
}

void TBridge::OnCommand(TIncoming command) {
    // Handled later in RunControl, in order with the hotplug events.
    Post({TControlItem::Command, {}, std::move(command.Topic), std::move(command.Payload), std::move(command.CorrelationData)});
}

// Every reply goes to the sensor's reply topic with the request's correlation data, and carries ok
// true and no error on success.
void TBridge::Reply(const std::string& base, const std::string& command, const std::string& correlation,
                    const std::string& error, const std::string& serial) {
    nlohmann::ordered_json j;
    j["schema"] = kSchema;
    j["serial"] = serial;
    j["command"] = command;
    j["ok"] = error.empty();
    if (!error.empty()) j["error"] = error;
    TOutMessage m;
    m.Kind = TMessageKind::Reply;
    m.Topic = base + "reply";
    m.Payload = j.dump();
    m.CorrelationData = correlation;
    fQueue.Push(std::move(m));
    fWake();
}

void TBridge::HandleCommand(const TControlItem& item) {
    // "ROOT/LANE/KEY/COMMAND": the subscription gives this shape; anything else is not ours.
    if (item.Topic.compare(0, fPrefix.size(), fPrefix) != 0) return;
    // E.g. with the prefix "qv/1/", the topic "qv/1/ABC/start" gives key "ABC" and command
    // "start"; everything after the key's slash is the command, slashes included.
    const std::string rest = item.Topic.substr(fPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return;
    const std::string key = rest.substr(0, slash);
    const std::string command = rest.substr(slash + 1);
    const std::string base = fPrefix + key + "/";
    std::shared_ptr<TServed> s;
    {
        std::lock_guard lock(fSensorsMutex);
        for (const auto& served : fSensors)
            if (served->Key == key) s = served;
    }
    // With no matching sensor, the reply names the key as its serial.
    const std::string serial = s ? s->Serial : key;
    // Refusals come in this order: commands disabled, no such sensor, oversized payload, and a
    // payload that is not an object.
    if (!fOptions.AllowCommands) {
        Reply(base, command, item.CorrelationData, "commands are refused: this bridge runs without --allow-commands", serial);
        return;
    }
    if (!s) {
        Reply(base, command, item.CorrelationData, "no sensor " + key + " on lane " + fOptions.Lane, serial);
        return;
    }
    nlohmann::json payload;
    // A command is a small flat object; anything much larger is no command (and its nesting is bounded).
    if (item.Payload.size() > kMaxCommandBytes) {
        Reply(base, command, item.CorrelationData,
              "the payload is " + std::to_string(item.Payload.size()) + " bytes; a command is at most " +
                  std::to_string(kMaxCommandBytes),
              serial);
        return;
    }
    // An empty payload is allowed; start and stop need none.
    if (!item.Payload.empty()) {
        // Parsing without exceptions gives a discarded value for bad JSON.
        payload = nlohmann::json::parse(item.Payload, nullptr, false);
        if (payload.is_discarded() || !payload.is_object()) {
            Reply(base, command, item.CorrelationData, "the payload is not a JSON object", serial);
            return;
        }
    }
    // A successful start or stop also republishes the state.
    if (command == "start" || command == "stop") {
        auto done = command == "start" ? s->Sensor.start() : s->Sensor.stop();
        if (!done) {
            Reply(base, command, item.CorrelationData, done.error().message(), serial);
            return;
        }
        PublishState(*s, command == "start" ? "streaming" : "present");
        Reply(base, command, item.CorrelationData, {}, serial);
        return;
    }
    // set: {"name": "fps", "value": 100}
    if (!payload.is_object() || !payload.contains("name") || !payload["name"].is_string() || !payload.contains("value")) {
        Reply(base, command, item.CorrelationData, "a set command is {\"name\": SETTING, \"value\": VALUE}", serial);
        return;
    }
    // Every command other than start and stop is handled as a set.
    const std::string name = payload["name"].get<std::string>();
    const nlohmann::json& value = payload["value"];
    // picture-rate is the bridge's own pacing, not a device setting: 0 stops pictures, and the
    // limit is 1000 per second. A non-number or NaN is refused.
    if (name == "picture-rate") {
        if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= 1000)) {
            Reply(base, command, item.CorrelationData, "picture-rate: 0 to 1000 pictures per second", serial);
            return;
        }
        {
            std::lock_guard lock(s->Mutex);
            s->PictureRate = value.get<double>();
        }
        // The new rate shows in the republished retained info.
        PublishInfo(*s);
        Reply(base, command, item.CorrelationData, {}, serial);
        return;
    }
    // An unknown name is refused with the library's message.
    auto spec = s->Sensor.setting_info(name);
    if (!spec) {
        Reply(base, command, item.CorrelationData, spec.error().message(), serial);
        return;
    }
    std::string why;
    const std::vector<std::uint32_t> elements = SettingValue(*spec, value, why);
    if (elements.empty()) {
        Reply(base, command, item.CorrelationData, name + ": " + why, serial);
        return;
    }
    if (auto set = s->Sensor.set(name, elements); !set) {
        Reply(base, command, item.CorrelationData, set.error().message(), serial);
        return;
    }
    // The info is rebuilt so that the retained settings show the value just set.
    PublishInfo(*s);
    Reply(base, command, item.CorrelationData, {}, serial);
}

}  // namespace qv::bridge
