// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: what qvsim takes from outside (SPECs, control lines, recorded reads, recordings). See SimFuzzEntry.h for the input layout.
#include "fuzz/SimFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzSimInput(data, size); }
