// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: setting values and names, template descriptions, vendor request texts, USB ID lists. See TextFuzzEntry.h for the input layout.
#include "fuzz/TextFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzTextInput(data, size); }
