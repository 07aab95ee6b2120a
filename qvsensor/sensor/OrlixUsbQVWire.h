// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// Little-endian reads and writes of the QV sensor's wire values (internal to the sensor unit): the
/// sensor's code names core/LittleEndian.h's helpers `wire::`.
///
/// Thread contract: thread-safe (pure functions).

#include "qvsensor/core/LittleEndian.h"

namespace qv {

namespace wire = le;

}  // namespace qv
