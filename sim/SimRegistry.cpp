// SPDX-License-Identifier: Apache-2.0
#include "sim/SimRegistry.h"

#include <set>

namespace qv::sim {

// fPacer is built from fOptions.MaxRate, which works because fOptions is declared, and so
// initialised, before fPacer.
TSimRegistry::TSimRegistry(TSimTransport& transport, TSimOptions options)
    : fTransport(transport), fOptions(std::move(options)), fPacer(std::make_shared<TSimPacer>(fOptions.MaxRate)) {}

TSimRegistry::~TSimRegistry() {
    UnplugAll();
    // Stopped here, so that a handler still holding the loop (emulated USB answers after unplug) never
    // ends up joining it.
    fPacer->Stop();
}

// Plug asks for place 0; the transport decides the place actually given.
bool TSimRegistry::Plug(const TSimSensorConfig& config, std::string& error) { return PlugAt(config, 0, error); }

bool TSimRegistry::PlugAt(TSimSensorConfig config, unsigned preferredPlace, std::string& error) {
    // The lock is held from the name check to the insert, so two plugs of one name cannot both
    // pass.
    TMutexLock lock(fMutex);
    if (fSlots.count(config.Name)) {
        error = "a sensor named " + config.Name + " is already plugged";
        return false;
    }
    std::vector<unsigned> places;
    std::set<std::array<uint8_t, 8>> serials;
    // The places and serials of the plugged sensors, for the transport's choice and for moving a
    // serial on.
    for (const auto& [name, slot] : fSlots) {
        places.push_back(slot->Place());
        serials.insert(slot->Config().Serial);
    }
    // The serial is stepped until no plugged sensor has it, for at most 0x10000 tries; after that
    // the last one is kept.
    if (config.SerialFromName)
        for (size_t tries = 0; serials.count(config.Serial) && tries < 0x10000; ++tries)
            config.Serial = NextDefaultSerial(config.Serial);
    unsigned place = 0;
    if (!fTransport.Admit(config, preferredPlace, places, place, error)) return false;
    auto slot = std::make_shared<TSimSlot>(config, place, fTransport, fOptions, fPacer);
    // A slot that fails to power up is dropped before it reaches the pacer or the map.
    if (!slot->PowerUp(error)) return false;
    fPacer->Add(slot);
    fSlots.emplace(config.Name, std::move(slot));
    return true;
}

bool TSimRegistry::Unplug(const std::string& name) {
    std::shared_ptr<TSimSlot> slot;
    {
        TMutexLock lock(fMutex);
        auto found = fSlots.find(name);
        if (found == fSlots.end()) return false;
        // Taken out of the map under the lock; the pacer removal and power-down run after the lock
        // is released.
        slot = std::move(found->second);
        fSlots.erase(found);
    }
    // Leaves the pacing loop before powering down.
    fPacer->Remove(*slot);
    slot->PowerDown();
    return true;
}

bool TSimRegistry::Replug(const std::string& name, std::string& error) {
    // The held pointer keeps the old slot's config and place readable after Unplug has erased it.
    const std::shared_ptr<TSimSlot> slot = Slot(name);
    if (!slot) {
        error = "no sensor named " + name;
        return false;
    }
    Unplug(name);
    // Plugs the same config again, asking for the place it had.
    return PlugAt(slot->Config(), slot->Place(), error);
}

void TSimRegistry::UnplugAll() {
    std::map<std::string, std::shared_ptr<TSimSlot>> slots;
    {
        TMutexLock lock(fMutex);
        // The swap empties the map in one step under the lock; the slots then power down outside
        // it.
        slots.swap(fSlots);
    }
    for (auto& [name, slot] : slots) {
        fPacer->Remove(*slot);
        slot->PowerDown();
    }
}

std::vector<TSimHostedSensor> TSimRegistry::List() const {
    std::vector<std::shared_ptr<TSimSlot>> slots;
    {
        TMutexLock lock(fMutex);
        // Only the pointers are copied under the lock; Describe runs outside it.
        for (const auto& [name, slot] : fSlots) slots.push_back(slot);
    }
    std::vector<TSimHostedSensor> list;
    for (const auto& slot : slots) list.push_back(slot->Describe());
    return list;
}

std::optional<TSimHostedSensor> TSimRegistry::Find(const std::string& name) const {
    const std::shared_ptr<TSimSlot> slot = Slot(name);
    if (!slot) return std::nullopt;
    return slot->Describe();
}

std::shared_ptr<TSimSensor> TSimRegistry::Sensor(const std::string& name) const {
    const std::shared_ptr<TSimSlot> slot = Slot(name);
    return slot ? slot->Sensor() : nullptr;
}

std::shared_ptr<TSimSlot> TSimRegistry::Slot(const std::string& name) const {
    TMutexLock lock(fMutex);
    auto found = fSlots.find(name);
    // A shared pointer is returned, so the slot stays alive after the lock is released even if it
    // is unplugged meanwhile.
    return found == fSlots.end() ? nullptr : found->second;
}

}  // namespace qv::sim
