// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// What one simulated sensor is: its identity, binding, rates and fault switches, and the SPEC text
/// form (`key=value,key=value`) by which the command line and the control socket describe it.
///
/// Thread contract: thread-bound (a plain value, no lock); parsing is thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

namespace qv::sim {

/// How the sensor is bound on the host: through the maker's driver (I/O control requests and a read
/// stream of 0x88 records) or through WinUSB (control transfers and whole payloads per pipe).
enum class TSimBinding { Driver, WinUsb };

/// Where a mid-operation disconnect strikes.
enum class TSimDisconnectAt { Never, Frame, Request };

/// Fault switches of one sensor. Every switch is off by default; a healthy sensor has none.
struct TSimFaults {
    std::set<uint8_t> Refuse;         ///< these request codes are refused (a request error)
    std::set<uint8_t> Short;          ///< these device-to-host requests answer one byte short
    std::set<uint8_t> Stall;          ///< these requests get no answer at all
    uint32_t GarbageEvery = 0;        ///< every Nth packet is preceded by garbage bytes (0: never)
    uint32_t DropEvery = 0;           ///< every Nth picture loses one continuation
    uint32_t ReorderEvery = 0;        ///< every Nth picture has two continuations swapped
    TSimDisconnectAt DisconnectAt = TSimDisconnectAt::Never;
    uint32_t DisconnectAfter = 0;     ///< frame: after this many pictures; request: at this request code
    uint32_t ReplugEveryMs = 0;       ///< unplug and replug periodically (0: never)
    uint32_t ReplugGapMs = 200;       ///< how long the sensor stays away on a replug
    /// The stream goes silent after this many packets, though the sensor stays started and answers
    /// requests (0: it never sends a packet; unset: never silent).
    std::optional<uint32_t> MuteAfter;
};

/// Identity and behaviour of one simulated sensor. The defaults describe a healthy current sensor.
struct TSimSensorConfig {
    std::string Name = "qv0";
    std::array<uint8_t, 8> Serial{0x2A, 0x00, 0x04, 0x57, 0x00, 0x00, 0x00, 0x00};  // family 0x04, counter 42
    /// The serial is the default one of the name (DefaultSerial), not given by a key or a recording.
    bool SerialFromName = true;
    uint16_t HardwareVersion = 5;
    uint16_t FirmwareVersion = 33;
    /// Stream protocol; unset means the generation that firmware of this version speaks.
    std::optional<uint16_t> ProtocolMajor;
    uint16_t ProtocolMinor = 0;
    TSimBinding Binding = TSimBinding::Driver;
    /// Version of the driver stand-in; unset means an early driver that cannot tell its version.
    std::optional<uint16_t> DriverVersion = uint16_t{0x220};
    uint16_t Model = 0;               ///< model code held in the flash record
    /// Optical centre of the flash record, chip pixels (key center=X:Y); unset: the factory's 376:240.
    /// The scene's mark sits there.
    std::optional<std::array<uint16_t, 2>> Center;
    /// The whole flash record, from a recording played (play=FILE); unset: the factory record. Center and
    /// Model still go over it.
    std::optional<std::array<uint8_t, 26>> FlashRecord;
    /// The accelerometer calibration block, from a recording played; unset: the factory block.
    std::optional<std::array<uint8_t, 44>> AccCalibration;
    uint16_t Fps = 100;               ///< factory frame rate (points per second in main mode)
    uint16_t VendorId = 0xF055;       ///< USB vendor id in the device descriptor (the simulator's own)
    uint16_t ProductId = 0x0051;
    uint16_t ActualStubVersion = 3;
    uint16_t UpdateStubVersion = 3;
    uint8_t PictureId = 3;            ///< 3 or 5
    uint32_t FullFrameEvery = 0;      ///< every Nth picture is a full frame (0: only on demand)
    uint32_t ErrorPacketEvery = 0;    ///< every Nth packet is followed by an error packet (0: only on demand)
    TSimFaults Faults;
    std::string PlayFile;             ///< play this recording instead of the scene (SimPlayback.h)
    /// Emulated USB only (`qvsim usb`): MS OS 2.0 descriptors in the BOS, the device-interface GUID
    /// they advertise, and the root-hub port (0: the next free one).
    bool MsOsDescriptors = true;
    std::string InterfaceGuid = "{6DD29847-8B42-4AB4-AB06-4B9BF751334C}";
    uint8_t UsbPort = 0;

    /// The protocol major in effect: the configured one, else what this firmware speaks.
    uint16_t EffectiveProtocolMajor() const;
};

/// Parses a SPEC. Unknown keys, malformed values and a bad serial are errors: the answer is empty
/// and `error` says why.
std::optional<TSimSensorConfig> ParseSensorSpec(std::string_view spec, std::string& error);
/// The sensors of repeated --sensor options: one healthy sensor when none is given. Null with error
/// ("--sensor SPEC: why") at the first SPEC that does not parse.
std::optional<std::vector<TSimSensorConfig>> ParseSensorSpecs(const std::vector<std::string>& specs, std::string& error);

/// The SPEC text of a configuration (parses back to the same configuration).
std::string FormatSensorSpec(const TSimSensorConfig& config);

/// The help text of SPEC: every key, its values and default.
std::string SensorSpecHelp();

/// Serial number as 16 hex digits (the 8 bytes in the order they are sent).
std::string SerialHex(const std::array<uint8_t, 8>& serial);

/// The serial a sensor gets when no key gives one: the same for a name from run to run, and different
/// for different names. "qvN" (N up to 957) gets ZT-02-(42+N), so qv0 is ZT-02-42, qv1 ZT-02-43; any
/// other name a counter from 1000 to 65534 that a hash of the name picks.
std::array<uint8_t, 8> DefaultSerial(std::string_view name);
/// The default serial after this one (the counter plus one), for a name whose serial another sensor has.
std::array<uint8_t, 8> NextDefaultSerial(const std::array<uint8_t, 8>& serial);

}  // namespace qv::sim
