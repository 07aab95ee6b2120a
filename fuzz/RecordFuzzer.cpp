// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: recorded stream files through the shared reader into a sensor, and the fixed records
// of a sensor's answers. See RecordFuzzEntry.h for the input layout.
#include "fuzz/RecordFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzRecordInput(data, size); }
