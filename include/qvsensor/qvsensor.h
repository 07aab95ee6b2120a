// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// The one header of the qvsensor API: `#include <qvsensor/qvsensor.h>`, namespace qv.
///
/// @code
///   auto ctx = qv::context::create();              // an event thread of its own
///   auto qv0 = ctx->open("qv0");                    // by path, name or serial
///   if (!qv0) { std::puts(qv0.error().message().c_str()); return 1; }
///   qv0->start();
///   while (auto f = qv0->next(std::chrono::seconds(1)))
///       if (f->point) std::printf("%.2f %.2f\n", f->point->x_mm, f->point->y_mm);
/// @endcode
///
/// Thread contract: each header states its own; the words are defined on the main page.

#include <qvsensor/context.h>
#include <qvsensor/diagnostics.h>
#include <qvsensor/error.h>
#include <qvsensor/export.h>
#include <qvsensor/frame.h>
#include <qvsensor/log.h>
#include <qvsensor/raw.h>
#include <qvsensor/recording.h>
#include <qvsensor/result.h>
#include <qvsensor/sensor.h>
#include <qvsensor/settings.h>
#include <qvsensor/templates.h>
#include <qvsensor/types.h>
