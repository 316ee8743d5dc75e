// The session report: the engine-state snapshot with fourteen summary keys of the session added at its
// top level (title, script, encoding, scene_title, recent_log, steps, saves, global_saves, warnings,
// errors, virtual_width, virtual_height, main_thread_exited, halted), each replacing a snapshot key of
// the same name. Keys come out in byte order at every level, the text is compact, and the snapshot's
// size cap applies to the whole report.
//
// Entry for the descriptor's session_report slot: resolve the instance (NULL or stale: the slot answers
// -1 without calling here), take the instance lock, fill a `machine_state::EngineStateInputs` from the
// session and call `session_report_json`; an instance without a session passes NULL and gets the
// fourteen keys at their empty values. The phase of the engine is the snapshot's "/execution/phase":
// "booting" before start, "running" (or "waiting", ...) after.
#pragma once

#include "plugin/machine_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace ndlumo::session_report {

// Bounds of the report's string values (cut back to a UTF-8 boundary; a NUL byte ends the value).
inline constexpr size_t kMaxNameBytes = 511;     // title, script, scene_title
inline constexpr size_t kMaxEncodingBytes = 15;  // encoding
// The length the size hint reports at most.
inline constexpr uint64_t kMaxReportedLength = 2147483646;

// The value as the report keeps it: up to the first NUL byte, then at most `max` bytes ending on a
// UTF-8 character boundary.
std::string bounded_text(std::string_view text, size_t max);

// The report document of the session (the snapshot, the fourteen keys, the cap). NULL: no session, so
// no snapshot; the fourteen keys read empty, 0 and false.
nlohmann::json build_session_report(const machine_state::EngineStateInputs* session);

// The body of the session_report slot (the slot answers -1 itself for a NULL instance): the report's
// length (without the NUL) after writing it and a NUL into `out` when `out` is not NULL and `out_cap`
// is larger than the length; otherwise nothing is written and the result is -(length + 1), the length
// first limited to 2,147,483,646.
int32_t session_report_json(const machine_state::EngineStateInputs* session, char* out, uint64_t out_cap);

}  // namespace ndlumo::session_report
