// The exported C interface of libengine_lumo.so: the descriptor function, the descriptor's slots and
// the two text exports.
//
// Every slot resolves its handle against the live instance (a NULL, stale or foreign handle is no
// instance), catches everything at its boundary (C++ exceptions included) and returns its failure
// value; the lock-holding slots mark the instance poisoned as they unwind. `step` turns an
// unrecoverable error into the session's permanent fault.
#pragma once

#include "plugin/descriptor.h"

#include <cstdint>
#include <string_view>

#if defined(NDLUMO_STATIC)
#define NDLUMO_EXPORT
#else
#define NDLUMO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
#if !defined(NDLUMO_STATIC)
NDLUMO_EXPORT const PluginDescriptor* nd_android_engine_plugin_v1(void);
NDLUMO_EXPORT int32_t nd_android_copy_text_layout_v1(NdInstance* inst, uint64_t* out_sequence, char* out,
                                                     uint64_t out_cap);
NDLUMO_EXPORT int32_t nd_android_copy_recent_line_source_v1(NdInstance* inst, uint64_t line_id, char* out,
                                                            uint64_t out_cap);
#endif
}

namespace ndlumo::android_plugin {

inline constexpr char kEngineId[] = "lumo";
inline constexpr char kVersionText[] = "ndlumo 0.1.0 (lumo 9f07ade)";
inline constexpr char kNotStarted[] = "the game has not started";

// The descriptor, filled on the first call; the same address every time (the exported function's
// body; also reachable from tests that link the plug-in statically).
const PluginDescriptor* descriptor();

// The text exports' bodies.
// The text-layout JSON of what is on screen and its sequence number (NodwellHost::copy_text_layout):
// its length, also with a NULL `out` (the length the host needs, less the NUL); -2 when `out` is too
// small; before start 0 with an empty text and sequence 0; -1 for a NULL instance or no session.
int32_t copy_text_layout(NdInstance* inst, uint64_t* out_sequence, char* out, uint64_t out_cap);
// The source text of the line copy_current_message delivered last: its length; -1 when there is none
// or `line_id` is neither 0 nor that line's id; -2 when `out` is NULL or too small.
int32_t copy_recent_line_source(NdInstance* inst, uint64_t line_id, char* out, uint64_t out_cap);

// The milliseconds one host step hands the engine: dt (seconds) clamped to 0..0.1 s when finite,
// else 0, plus the carry; the whole part, at least 1; the rest is the new carry, kept within
// [-1, 1] so a run of zero deltas cannot bank an unbounded debt.
uint32_t quantise_step(double dt_seconds, double& carry_ms);

// Adds with saturation at the largest uint64_t.
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace ndlumo::android_plugin
