// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Records what a simulated sensor sends, in the form qvtool record writes (docs/record-format.md): the
/// record header with the sensor's identity, then the reads the host would receive, each behind its
/// length: the driver's read stream in reads of at most 10240 bytes, or for a WinUSB-bound sensor each
/// bulk payload.
///
/// Thread contract: thread-bound (a plain value, no lock).

#include "sim/SimConfig.h"

#include <cstdint>
#include <string>

namespace qv::sim {

struct TSimRecordOptions {
    uint64_t Seed = 1;
    uint32_t Packets = 100;   ///< stream steps to record (a step is a packet and any error packet after it)
    bool MainMode = false;    ///< point packets instead of pictures
    uint16_t ShutterWidth = 0;  ///< 0: the factory value
};

/// Starts a fresh sensor of this configuration and writes its first packets to path. False with a reason.
bool RecordStream(const TSimSensorConfig& config, const TSimRecordOptions& options, const std::string& path,
                  std::string& error);

}  // namespace qv::sim
