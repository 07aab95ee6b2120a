// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: arbitrary bytes to the QV sensor's stream path under every protocol major and both
// transports, and to the vendor request's text form. See StreamFuzzEntry.h for the input layout.
#include "fuzz/StreamFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzOneInput(data, size); }
