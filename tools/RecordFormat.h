// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The file format of recorded sensor streams, as the tool names it: the library's record file
/// (qvsensor/core/RecordFile.h, docs/record-format.md).
///
/// Thread contract: thread-safe (pure functions over the caller's bytes).

#include "qvsensor/core/RecordFile.h"

namespace qv::tool {

using TTransport = TRecordTransport;
using qv::EncodeReadRecordHeader;
using qv::EncodeRecordHeader;
using qv::TRecordHeader;
using qv::TRecordReader;

}  // namespace qv::tool
