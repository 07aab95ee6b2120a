// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the device protocol as both ends receive it. See ProtocolFuzzEntry.h for the input layout.
#include "fuzz/ProtocolFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzProtocolInput(data, size); }
