// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The plain values of the API: what is known of a sensor before and after opening it, its settings,
/// and the counters of its stream. Every type here is a copyable struct of standard types.
///
/// Thread contract: thread-bound (plain values, no lock): copy them freely, share a copy between threads only
/// to read it.

#include <qvsensor/error.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// How a sensor is reached.
enum class bus : std::uint8_t {
    socket,  ///< a Unix-domain socket in the device directory (the simulator, or a device host)
    usb,     ///< a real sensor on USB (path "usb:BUS-PORT...")
    replay,  ///< no device: a recording played back as a sensor (context::open_replay; path: the file)
};

/// Which of the sensor's two transports carries its requests and stream.
enum class transport : std::uint8_t {
    unknown,  ///< not known (the sensor was not opened or did not answer)
    driver,   ///< the maker's driver stream: one byte stream of framed records
    winusb,   ///< generic USB pipes: one bulk pipe of payloads and one interrupt pipe
};

/// A present sensor as context::sensors() lists it, known without opening it for use.
struct sensor_info {
    std::string path;  ///< what context::open() takes: a socket path or "usb:BUS-PORT"
    std::string name;  ///< the socket's file name ("qv0"); empty for a USB sensor
    qv::bus bus = qv::bus::socket;
    qv::transport transport = qv::transport::unknown;
    std::string serial;  ///< as the sensor's label shows it; empty when it did not tell
    std::array<std::uint8_t, 8> serial_bytes{};  ///< the 8 bytes in the order sent (when problem is empty)
    std::string model;   ///< developer name of the model; empty when it did not tell
    bool open_here = false;  ///< a handle of this context has it open (nothing was asked of it)
    /// Why the identity is missing: busy (another program has it), timeout (it does not answer),
    /// access_denied, removed, ... Empty when the sensor told its identity.
    std::optional<qv::error> problem;    std::string model_type;  ///< the model's product type; empty when it did not tell
    std::uint16_t firmware = 0;        ///< 0 when it did not tell its versions
    std::uint16_t hardware = 0;
    std::uint16_t protocol_major = 0;  ///< 0.0 when it did not tell its protocol version
    std::uint16_t protocol_minor = 0;
};

/// Who the opened sensor is. Fixed while the handle is open.
struct sensor_identity {
    std::string serial;  ///< as the sensor's label shows it
    std::array<std::uint8_t, 8> serial_bytes{};  ///< the 8 bytes in the order the sensor sends them
    std::string model;       ///< developer name of the model
    std::string model_type;  ///< the model's product type
    std::uint16_t model_code = 0;  ///< from the sensor's flash record
    std::uint16_t hardware = 0;
    std::uint16_t firmware = 0;
    std::uint16_t protocol_major = 0;
    std::uint16_t protocol_minor = 0;
    qv::transport transport = qv::transport::unknown;
    qv::bus bus = qv::bus::socket;
    std::string path;
    bool serial_valid = false;  ///< the sensor told its serial; false: serial and serial_bytes are not its own
    std::string model_description;  ///< the model in words
    bool archery = false;           ///< an archery model
    std::string driver_version;     ///< of the maker's driver ("0x220"); empty when it did not tell
    bool driver_log = false;        ///< the driver keeps a log of requests
    std::uint16_t usb_vendor_id = 0;   ///< of the USB device descriptor
    std::uint16_t usb_product_id = 0;
    std::uint16_t frame_size_min = 0;  ///< the frame sizes this firmware takes, pixels
    std::uint16_t frame_size_max = 0;
};

/// The sensor's flash record as the library holds it (read at open; the library's assumption when the
/// sensor did not give it).
struct flash_record {
    bool known = false;  ///< read from the sensor
    std::uint16_t size = 0;  ///< bytes of the record on this firmware
    std::uint32_t calibrated_distance = 0;  ///< millimetres as 16.16 fixed point; 0xFFFFFFFF: never calibrated
    bool distance_calibrated = false;
    std::uint16_t optical_centre_x = 0;  ///< chip pixels
    std::uint16_t optical_centre_y = 0;
    double scale_k = 0;
    double lens_distance_mm = 0;
    std::array<std::uint8_t, 8> row_noise{};  ///< the row noise constants
    std::uint16_t model = 0;  ///< the model code
};

/// The accelerometer's calibration as the library holds it.
struct accelerometer_calibration {
    bool calibrated = false;  ///< the sensor holds a valid calibration (offsets and checksum are then its own)
    bool in_use = false;      ///< the sensor applies it
    std::array<std::int16_t, 3> offsets{};  ///< x, y, z
    std::uint16_t checksum = 0;
};

/// A value of the optics, and where it came from.
struct calibrated_value {
    double value = 0;
    bool from_sensor = false;  ///< read from the sensor; false: the library's assumption
};

/// The optics in force, which turn chip pixels into millimetres on the target.
struct sensor_calibration {
    calibrated_value centre_x_px;          ///< optical centre on the image chip, column
    calibrated_value centre_y_px;          ///< optical centre on the image chip, row
    calibrated_value working_distance_mm;  ///< distance to the target
    calibrated_value lens_distance_mm;     ///< focal distance of the lens
    calibrated_value mm_per_pixel;         ///< on the target, at the working distance
    calibrated_value pixel_size_mm;        ///< pitch of the image chip's pixels
    calibrated_value centre_x_mm;          ///< the aiming centre in force, millimetres on the chip
    calibrated_value centre_y_mm;
};

/// The kind of a setting's value.
enum class setting_type : std::uint8_t {
    boolean,  ///< 0 or 1
    byte,
    word,
    dword,
    mode,  ///< 1 adjust, 2 main (elements 2 and 3: the window position), 3 biathlon adjust
};

/// One setting of the library's settings table, as this sensor's firmware has it.
struct setting_spec {
    std::string name;  ///< lower case with '-', as qvtool spells it ("shutter-width")
    setting_type type = setting_type::word;
    std::string unit;  ///< empty for a plain number, a code or a flag
    std::uint32_t min = 0;  ///< per element
    std::uint32_t max = 0;
    std::uint32_t step = 1;
    std::vector<std::uint32_t> default_value;  ///< what the library assumes before reading it
    std::uint8_t count = 1;  ///< elements of a value
    std::string help;
    std::string range;  ///< the range in words for this sensor ("1, 2 or 4", "40 to 80")
    bool readable = false;  ///< this firmware answers a read of it
    bool writable = false;  ///< this firmware takes a write of it
    // How the library reaches it, for messages and references. Requests are in words ("0x82",
    // "0xBA index 21": working parameter 21), for this sensor's firmware.
    std::string read_operation;   ///< the library's read of it ("GetFPS"); empty: none, its copy is all there is
    std::string write_operation;  ///< the library's write of it ("SetFPS"); empty: read-only
    std::string read_request;     ///< the request that reads it; empty: none
    std::string write_request;    ///< the request that writes it; empty: none
    std::string request;          ///< both ("0x82", or "0x98 / 0x99" where they differ)
    std::string firmware_ffff_request;  ///< on a sensor reporting firmware 0xFFFF, where that differs; else empty
    std::string gates;            ///< the firmware and hardware it needs, in words; empty: none
    std::string type_text;        ///< the type in words, as the reference gives it
    bool read_at_open = false;    ///< the open sequence reads it
    bool kept = true;             ///< the library keeps a copy of it (sensor::cached() can tell it)
    /// The only values this sensor takes, when they are not every number from min to max (row binning:
    /// 1, 2, 4); empty otherwise, and for the table without a sensor.
    std::vector<std::uint32_t> values;
};

/// How the library holds a setting of an open sensor (sensor::state_of()), nothing asked.
enum class setting_state : std::uint8_t {
    unknown,      ///< never read nor set since the open: the library's copy is its assumption
    read,         ///< read from the sensor
    written,      ///< set by this program, and the sensor accepted it
    failed,       ///< the last read failed, and nothing was known before it
    unavailable,  ///< this firmware or hardware cannot report it, and it was not set here
    stale,        ///< the last read failed; the copy is what was read or set before it
};

/// A command of the sensor that is not a setting.
enum class sensor_command : std::uint8_t {
    start,           ///< sensor::start()
    stop,            ///< sensor::stop()
    reset_settings,  ///< sensor::reset_settings()
    load_template,   ///< loading a round target's template into the sensor's slots (sensor::load_template)
    load_archery_template,  ///< loading an archery face's template
    load_shooting_event,    ///< loading the template of a numbered shooting event
};

/// How the library sends a command, for messages ("Start (request 0x80) failed: ...").
struct command_spec {
    std::string operation;  ///< the library's name of it ("Start")
    std::string request;    ///< its requests in words ("request 0x80", "requests 0xB1, 0xB2, 0xB3")
    std::uint16_t firmware = 0;  ///< the lowest firmware that takes it; 0: any
};

/// Where a setting's value comes from.
enum class value_source : std::uint8_t {
    read,     ///< read from the sensor (now, or when it was opened)
    written,  ///< set by this program, and the sensor accepted it
    unknown,  ///< never read or set: the library's assumption
};

/// A setting's value: one number per element (records have two or three).
struct setting_value {
    std::vector<std::uint32_t> elements;
    value_source source = value_source::unknown;
};

/// Counters of a sensor's stream since it was opened.
struct stream_stats {
    std::uint64_t frames_delivered = 0;  ///< to on_frame or into the queue
    std::uint64_t frames_dropped = 0;    ///< the oldest frame of a full queue, dropped for a new one
    std::uint64_t packets_lost = 0;      ///< gaps in the sensor's packet numbers (lost on the wire)
    std::uint64_t pictures = 0;
    std::uint64_t points = 0;
    std::size_t queued = 0;  ///< frames waiting for next() now
};

/// How a sensor's recording stands (sensor::recording()).
struct recording_progress {
    bool running = false;     ///< a recording runs (started and not yet stopped)
    std::uint64_t bytes = 0;  ///< written to it so far, its header included
    /// Set once a write failed: the recording ended there (stop_recording() fails with it too).
    std::optional<qv::error> failure;
};

/// How the playback of a recording stands (sensor::replay()).
struct replay_progress {
    bool playing = false;  ///< started (or resumed) and neither paused nor ended
    bool ended = false;    ///< the stream ended: at the file's end (without loop), or at a damaged part
    std::uint64_t frames = 0;  ///< frames delivered since the replay was opened, over every pass
    /// Times the file was begun: 1 at open, one more at each loop and at each start() after the end.
    std::uint64_t passes = 0;
    /// Set when the playback stopped at a part of the file it cannot read (next() tells it too, after the
    /// frames before it).
    std::optional<qv::error> failure;
};

}  // namespace qv
