// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: a device's answers as the library decodes them, and the USB descriptor parsers. See AnswersFuzzEntry.h for the input layout.
#include "fuzz/AnswersFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv::fuzz::FuzzAnswersInput(data, size); }
