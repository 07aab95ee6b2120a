// SPDX-License-Identifier: Apache-2.0
#include "sim/SimPacer.h"

#include <algorithm>

namespace qv::sim {

namespace {

using TClock = std::chrono::steady_clock;

/// A sensor that does not stream is looked at this often (a request wakes it at once).
constexpr auto kIdleWait = std::chrono::milliseconds(50);
/// How long a sensor hit by a disconnect fault lets its host read what was sent, looked at this often.
constexpr auto kDrainWait = std::chrono::milliseconds(1000);
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
/// Packets due within this time of a wake-up go out in it: one wake-up serves many sensors.
constexpr auto kCoalesce = std::chrono::milliseconds(1);
/// A sensor further behind than this starts afresh from now instead of racing to catch up.
constexpr auto kFarBehind = std::chrono::seconds(1);
/// Chunks made for one sensor in one visit at most, so that one late sensor does not hold up the rest.
constexpr int kMaxBatch = 32;
/// A sensor with nothing to do (gone for good) is not looked at before this.
constexpr auto kNever = std::chrono::hours(24);

uint64_t NameHash(const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

/// Appends one chunk to another, taking its bytes.
void Append(TSimStreamChunk& to, TSimStreamChunk& from) {
    if (to.DriverBytes.empty()) to.DriverBytes = std::move(from.DriverBytes);
    else to.DriverBytes.insert(to.DriverBytes.end(), from.DriverBytes.begin(), from.DriverBytes.end());
    if (to.Payloads.empty()) {
        to.Payloads = std::move(from.Payloads);
    } else {
        for (TBytes& p : from.Payloads) to.Payloads.push_back(std::move(p));
    }
    to.Duration += from.Duration;
    to.Packets += from.Packets;
    to.Disconnect = to.Disconnect || from.Disconnect;
}

TClock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

TSimSlot::TSimSlot(const TSimSensorConfig& config, unsigned place, TSimTransport& transport,
                   const TSimOptions& options, std::weak_ptr<TSimPacer> pacer)
    : fConfig(config), fPlace(place), fTransport(transport), fOptions(options), fPacer(std::move(pacer)) {}

bool TSimSlot::PowerUp(std::string& error) {
    uint64_t cycle = 0;
    {
        TMutexLock lock(fMutex);
        cycle = fPowerCycles;
    }
    auto sensor = std::make_shared<TSimSensor>(fConfig, fOptions.Seed ^ NameHash(fConfig.Name) ^ cycle);
    if (fOptions.Log) sensor->OnLog(fOptions.Log);
    TSimActivity activity = [slot = weak_from_this(), pacer = fPacer] {
        const auto p = pacer.lock();
        const auto s = slot.lock();
        if (p && s) p->Kick(*s);
    };
    auto presence = fTransport.MakePresent(fConfig, fPlace, sensor, std::move(activity), error);
    if (!presence) return false;
    TMutexLock lock(fMutex);
    fSensor = std::move(sensor);
    fPresence = std::move(presence);
    ++fPowerCycles;
    return true;
}

void TSimSlot::PowerDown() {
    std::shared_ptr<TSimPresence> presence;
    {
        TMutexLock lock(fMutex);
        presence = std::move(fPresence);
    }
    if (presence) presence->Remove();
}

void TSimSlot::Current(std::shared_ptr<TSimSensor>& sensor, std::shared_ptr<TSimPresence>& presence) const {
    TMutexLock lock(fMutex);
    sensor = fSensor;
    presence = fPresence;
}

std::shared_ptr<TSimSensor> TSimSlot::Sensor() const {
    TMutexLock lock(fMutex);
    return fSensor;
}

TSimHostedSensor TSimSlot::Describe() const {
    std::shared_ptr<TSimPresence> presence;
    {
        TMutexLock lock(fMutex);
        presence = fPresence;
    }
    TSimHostedSensor entry;
    entry.Config = fConfig;
    entry.Path = fTransport.AwayPath(fConfig, fPlace);
    if (presence && presence->Present()) {
        entry.Present = true;
        presence->Describe(entry);
    }
    return entry;
}

TSimPacer::TSimPacer(bool maxRate) : fMaxRate(maxRate) {
    fThread = std::thread([this] { Run(); });
}

TSimPacer::~TSimPacer() { Stop(); }

void TSimPacer::Stop() {
    {
        TMutexLock lock(fMutex);
        fStop = true;
    }
    fChanged.notify_all();
    if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TSimPacer::Add(const std::shared_ptr<TSimSlot>& slot) {
    const auto now = TClock::now();
    TSimSlot::TPace& p = slot->fPace;
    p = {};
    p.Wake = now;
    p.Deadline = now;
    p.NextReplug = now + std::chrono::milliseconds(slot->Config().Faults.ReplugEveryMs);
    {
        TMutexLock lock(fMutex);
        fEntries.push_back({slot, true});
    }
    fChanged.notify_all();
}

void TSimPacer::Remove(const TSimSlot& slot) {
    TMutexLock lock(fMutex);
    std::erase_if(fEntries, [&slot](const TEntry& e) { return e.Slot.get() == &slot; });
    // The loop may be visiting it right now (it holds the slots it took): wait for that round to end.
    while (fServing) lock.Wait(fChanged);
}

void TSimPacer::Kick(const TSimSlot& slot) {
    {
        TMutexLock lock(fMutex);
        auto found = std::find_if(fEntries.begin(), fEntries.end(), [&slot](const TEntry& e) { return e.Slot.get() == &slot; });
        if (found == fEntries.end() || found->Kicked) return;
        found->Kicked = true;
        if (fServing) return;  // the loop looks at the kicked entries again before it waits
    }
    fChanged.notify_all();
}

void TSimPacer::Run() {
    std::vector<std::shared_ptr<TSimSlot>> due;
    TMutexLock lock(fMutex);
    while (!fStop) {
        const auto now = TClock::now();
        auto next = now + kNever;
        due.clear();
        for (TEntry& e : fEntries) {
            // The loop alone writes Wake, so it reads it here without the slot's lock.
            if (e.Kicked || e.Slot->fPace.Wake <= now + kCoalesce) {
                e.Kicked = false;
                due.push_back(e.Slot);
            } else {
                next = std::min(next, e.Slot->fPace.Wake);
            }
        }
        if (due.empty()) {
            lock.WaitUntil(fChanged, next);
            continue;
        }
        fServing = true;
        lock.Unlock();
        for (const std::shared_ptr<TSimSlot>& slot : due) slot->fPace.Wake = Step(*slot, TClock::now());
        due.clear();  // the last reference to an unplugged slot goes here, outside the lock
        lock.Lock();
        fServing = false;
        fChanged.notify_all();
    }
}

TClock::time_point TSimPacer::Step(TSimSlot& slot, TClock::time_point now) {
    TSimSlot::TPace& p = slot.fPace;
    const TSimFaults& faults = slot.Config().Faults;
    if (p.Gone) return now + kNever;
    if (faults.ReplugEveryMs) {
        if (p.Away) {
            if (now < p.AwayUntil) return p.AwayUntil;
            p.Away = false;
            std::string error;
            if (!slot.PowerUp(error)) {
                p.Gone = true;
                return now + kNever;
            }
            p.NextReplug = now + std::chrono::milliseconds(faults.ReplugEveryMs);
            p.Deadline = now;
        } else if (now >= p.NextReplug && !p.Draining) {
            slot.PowerDown();
            p.Away = true;
            p.AwayUntil = now + std::chrono::milliseconds(faults.ReplugGapMs);
            return p.AwayUntil;
        }
        const auto wake = Serve(slot, now);
        return p.Draining || p.Gone ? wake : std::min(wake, p.NextReplug);
    }
    return Serve(slot, now);
}

TClock::time_point TSimPacer::Serve(TSimSlot& slot, TClock::time_point now) {
    TSimSlot::TPace& p = slot.fPace;
    std::shared_ptr<TSimSensor> sensor;
    std::shared_ptr<TSimPresence> presence;
    slot.Current(sensor, presence);
    if (!sensor || !presence) return now + kIdleWait;
    if (sensor->DisconnectPending()) {
        // Let the host read what was sent, then vanish for good.
        if (!p.Draining) {
            p.Draining = true;
            p.DrainUntil = now + kDrainWait;
        }
        if (presence->Queued() > 0 && now < p.DrainUntil) return std::min(p.DrainUntil, now + kDrainPoll);
        slot.PowerDown();
        p.Gone = true;
        return now + kNever;
    }
    if (!sensor->Streaming()) {
        p.Deadline = now;
        return now + kIdleWait;
    }
    const TSimQueueLimits limits = presence->Limits();
    if (fMaxRate) {
        // The next chunk once the host has nearly caught up; its reads kick the sensor again.
        if (presence->Queued() > limits.MaxRateLowWater) return now + kIdleWait;
        TSimStreamChunk chunk = sensor->NextStream();
        presence->Push(chunk);
        return now;
    }
    const auto horizon = now + kCoalesce;
    if (p.Deadline > horizon) return p.Deadline;
    TSimStreamChunk batch;
    for (int n = 0; n < kMaxBatch && p.Deadline <= horizon && !batch.Disconnect; ++n) {
        TSimStreamChunk chunk = sensor->NextStream();
        if (chunk.Packets == 0 && chunk.Duration <= 0) break;  // stopped since it was asked
        p.Deadline += Seconds(chunk.Duration);
        Append(batch, chunk);
    }
    if (p.Deadline < now - kFarBehind) p.Deadline = now;
    // A host that does not read loses packets, as the firmware's buffer would overflow.
    if ((presence->Queued() < limits.RealTimeBacklog || batch.Disconnect) &&
        (!batch.DriverBytes.empty() || !batch.Payloads.empty()))
        presence->Push(batch);
    return std::max(p.Deadline, now);
}

}  // namespace qv::sim
