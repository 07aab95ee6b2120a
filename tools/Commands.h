// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The command families of qvtool; each registers its commands on the application.
///
/// Thread contract: thread-bound to the main thread.

#include "Common.h"

namespace qv::tool {

/// qvtool list
void AddListCommand(CLI::App& app, TCommandList& commands);
/// qvtool info
void AddInfoCommand(CLI::App& app, TCommandList& commands);
/// qvtool get, set, start, stop, reset
void AddSettingsCommands(CLI::App& app, TCommandList& commands);
/// qvtool template
void AddTemplateCommand(CLI::App& app, TCommandList& commands);
/// qvtool record
void AddRecordCommand(CLI::App& app, TCommandList& commands);
/// qvtool doctor
void AddDoctorCommand(CLI::App& app, TCommandList& commands);
/// qvtool watch
void AddWatchCommand(CLI::App& app, TCommandList& commands);
/// qvtool plot
void AddPlotCommand(CLI::App& app, TCommandList& commands);
/// qvtool controls
void AddControlsCommand(CLI::App& app, TCommandList& commands);
/// qvtool stream
void AddStreamCommand(CLI::App& app, TCommandList& commands);
/// qvtool snapshot
void AddSnapshotCommand(CLI::App& app, TCommandList& commands);

}  // namespace qv::tool
