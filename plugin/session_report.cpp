/*
 * Builds the JSON report of a session and copies its text into the caller's buffer. The document
 * starts as the engine-state snapshot, gives up its recent log lines, then has the summary keys
 * written over it, and is capped in size last. The session is only read, and the one static object
 * is an empty constant input.
 */
#include "plugin/session_report.h"

#include "plugin/logging.h"

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace ndlumo::session_report {

namespace {

using json = nlohmann::json;

// The string items of "/faultContext/recentLogs", joined with "\n".
std::string recent_log(const json& snapshot) {
    // Each level is checked for presence and type, so a snapshot without logs gives an empty
    // string.
    std::string out;
    if (!snapshot.is_object()) return out;
    const auto context = snapshot.find("faultContext");
    if (context == snapshot.end() || !context->is_object()) return out;
    const auto logs = context->find("recentLogs");
    if (logs == context->end() || !logs->is_array()) return out;
    bool first = true;
    for (const json& line : *logs) {
        if (!line.is_string()) continue;
        // The flag, not an empty `out`, decides the separator: the items "" and "a" give "\na".
        if (!first) out.push_back('\n');
        first = false;
        out += line.get_ref<const std::string&>();
    }
    return out;
}

}  // namespace

std::string bounded_text(std::string_view text, size_t max) {
    // The NUL cut comes first, so bytes behind a NUL never count towards `max`.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    return std::string(logging::cut_utf8(text, max));
}

json build_session_report(const machine_state::EngineStateInputs* session_or_null) {
    // Without a session there is no snapshot: the report is the fourteen keys at their empty values.
    static const machine_state::EngineStateInputs kNoSession{};
    const machine_state::EngineStateInputs& session = session_or_null ? *session_or_null : kNoSession;
    json report = session_or_null ? machine_state::engine_state_document(session) : json::object();
    // Writing a string key into an array or a scalar would throw, so anything else becomes an
    // empty object.
    if (!report.is_object()) report = json::object();

    const machine_state::EngineFacts none{};
    const machine_state::EngineFacts& engine = session.engine ? *session.engine : none;
    // Taken before the cap runs, while the snapshot is still whole.
    const std::string log = recent_log(report);
    const std::string_view encoding =
        session.detected_encoding ? machine_state::encoding_name(*session.detected_encoding) : std::string_view{};

    report["title"] = bounded_text(engine.title, kMaxNameBytes);
    report["script"] = bounded_text(session.script, kMaxNameBytes);
    report["encoding"] = bounded_text(encoding, kMaxEncodingBytes);
    report["scene_title"] = bounded_text(engine.scene_title, kMaxNameBytes);
    report["recent_log"] = log;
    report["steps"] = engine.steps;
    report["saves"] = session.saves;
    report["global_saves"] = session.global_saves;
    report["warnings"] = session.session_log ? session.session_log->warnings() : 0;
    report["errors"] = session.session_log ? session.session_log->errors() : 0;
    report["virtual_width"] = engine.canvas_width;
    report["virtual_height"] = engine.canvas_height;
    report["main_thread_exited"] = engine.main_thread_exited;
    report["halted"] = engine.vm_halted;

    machine_state::cap_snapshot_size(report);
    return report;
}

int32_t session_report_json(const machine_state::EngineStateInputs* session, char* out, uint64_t out_cap) {
    const std::string text = machine_state::to_json_text(build_session_report(session));
    const uint64_t length = text.size();
    // Strictly larger leaves room for the NUL: 10 bytes of text need a capacity of 11.
    if (out && out_cap > length) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        return static_cast<int32_t>(std::min<uint64_t>(length, kMaxReportedLength + 1));
    }
    // Limiting before adding 1 keeps the result within int32_t; a 10-byte text that does not fit
    // gives -11.
    return -static_cast<int32_t>(std::min(length, kMaxReportedLength) + 1);
}

}  // namespace ndlumo::session_report
