// SPDX-License-Identifier: Apache-2.0
#pragma once
/// @file
/// QV_API marks what the shared library exports. The library is built with hidden symbols by default,
/// so everything without this mark (the engine underneath) stays private to it and may change freely
/// between releases of the same ABI.
///
/// Thread contract: none (a macro).

#if defined(__GNUC__) || defined(__clang__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif
