// The plug-in's logging and fault capture.
//
// `PluginLogger` joins the engine's process logger and passes lines of the engine's own targets
// ("lumo...", "ndlumo...") up to info and every other target up to warn; the GPU layer's lines are
// dropped. Each passed line goes to `record_line`, which counts warnings and errors of the current
// session, keeps them in the session's `SessionLog` ring and forwards the line to the host's log
// callback with the tag "lumo" (to standard error, prefixed "[lumo] ", when the host gave none).
//
// The current session's sink is process-wide (create sets it, destroy clears it). A thread can divert
// its own lines for a while with `ThreadLogScope` (the code-page detection's trial parses drop theirs,
// a probe may capture its own): the diversion is per thread, so a probe on one thread never silences
// or captures the lines of a game running on others.
//
// Faults: `report_panic` turns an unrecoverable error on any thread into one error line and records it
// as the process's first fault (engine/app/process.h) when none is kept yet; the next host step takes
// it as the instance's fault.
// Thread bodies run under `catch_panics`; `init` also chains a terminate handler that reports the
// exception that ends the process before the previous handler runs.
//
// Nothing here lets an exception out: every function that the engine, a thread body or a C entry
// point calls is noexcept.
#pragma once

#include "engine/utils/logger.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::logging {

inline constexpr size_t kSessionLogLines = 64;
inline constexpr size_t kSessionLogLineBytes = 512;
inline constexpr char kHostLogTag[] = "lumo";

// The first argument of `record_line`.
enum LineKind : uint32_t {
    kInfoLine = 0,         // a logger line of level Info
    kWarnOrErrorLine = 1,  // a logger line of level Warn or Error
    kPluginError = 2,      // an error the plug-in reports itself (faults, start and save failures)
};

// One session's warning and error lines (the most recent 64, each cut to 512 bytes on a UTF-8
// boundary) and counters that never decrease.
class SessionLog {
public:
    uint64_t warnings() const { return warnings_.load(std::memory_order_relaxed); }
    uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
    void add_warning() { warnings_.fetch_add(1, std::memory_order_relaxed); }
    void add_error() { errors_.fetch_add(1, std::memory_order_relaxed); }

    // Appends a line, dropping the oldest when 64 are held.
    void push_line(std::string_view text) noexcept;
    // A copy of the lines, oldest first.
    std::vector<std::string> lines() const;

private:
    std::atomic<uint64_t> warnings_{0};
    std::atomic<uint64_t> errors_{0};
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// The longest prefix of at most `max` bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, size_t max);

// The host's log callback: (user, level, tag, message).
using HostLogFn = void (*)(void* user, int32_t level, const char* tag, const char* message);
struct HostLog {
    HostLogFn log = nullptr;
    void* user = nullptr;
};

// Host level of a line kind: 0 for information, 2 for warnings and errors, 3 for the plug-in's own
// errors.
int32_t host_level(uint32_t kind);

// ---- the current session's sink

// Makes `log` the process's current session log, with the host's callback (a NULL `host.log` sends
// lines to standard error). Replaces any earlier sink.
void set_session_sink(std::shared_ptr<SessionLog> log, HostLog host);
// Clears the sink when it still holds `log`; returns whether it did.
bool clear_session_sink(const SessionLog* log);
std::shared_ptr<SessionLog> current_session_log();

// Records one line (see the file comment). With a session log: kinds other than 0 count a warning
// (kind 1 and not `is_error`) or an error and enter the ring; the host gets "ERROR: " + text for a
// logger error line (kind below 2 and `is_error`), else the text, NUL bytes turned into spaces. Without
// one: information lines vanish, others go to standard error unprefixed.
void record_line(uint32_t kind, bool is_error, std::string_view text) noexcept;

// ---- the logger

// Whether a line of this level and target passes the plug-in's filter (raw byte prefixes,
// case-sensitive): the GPU layer's targets never; "lumo..." and "ndlumo..." up to Info; others up to
// Warn.
bool target_enabled(lumo::utils::LogLevel level, std::string_view target);

class PluginLogger final : public lumo::utils::LogSink {
public:
    bool enabled(lumo::utils::LogLevel level, std::string_view target) const override;
    void write(const lumo::utils::LogRecord& record) override;
};

// Once per process (create and probe call it): joins `PluginLogger` to the process logger, sets the
// logger's maximum level to Info and chains the terminate handler.
void init();
bool initialized();

// Lines logged by the calling thread while the scope lives are diverted: into `capture` (counted and
// kept like a session's, never forwarded) or, without one, dropped. Scopes nest; other threads are not
// affected.
class ThreadLogScope {
public:
    explicit ThreadLogScope(std::shared_ptr<SessionLog> capture = nullptr);
    ~ThreadLogScope();
    ThreadLogScope(const ThreadLogScope&) = delete;
    ThreadLogScope& operator=(const ThreadLogScope&) = delete;

private:
    ThreadLogScope* previous_;
    std::shared_ptr<SessionLog> capture_;
    friend struct ScopeAccess;
};

// Whether the calling thread's lines are diverted now.
bool thread_log_diverted();

// ---- faults

// The calling thread's name: its own name when it has one, "main" for the process's main thread
// without one, "?" otherwise.
std::string current_thread_name();

// "engine panic on thread '{}': {}{}" with the thread name, the payload and " at file:line" (or
// nothing when `location` is empty).
std::string panic_message(std::string_view thread_name, std::string_view payload, std::string_view location);

// Reports an unrecoverable error of the calling thread: keeps the message as the process's first fault
// when none is kept, then records it as a plug-in error line. `location` is "file:line" or empty.
void report_panic(std::string_view payload, std::string_view location = {}) noexcept;
// The payload text of an exception: what() of a std::exception, else "panic".
std::string exception_payload(const std::exception_ptr& error) noexcept;

// Runs `body`; an exception escaping it is reported with `report_panic` and swallowed. Returns whether
// the body completed.
template <typename F>
bool catch_panics(F&& body, std::string_view location = {}) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        report_panic(exception_payload(std::current_exception()), location);
        return false;
    }
}

}  // namespace ndlumo::logging
