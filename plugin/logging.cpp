#include "plugin/logging.h"

#include "engine/app/nodwell_host.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <shared_mutex>
#include <utility>

namespace ndlumo::logging {

using lumo::utils::LogLevel;

namespace {

// ---- the process's current sink

struct Sink {
    std::shared_mutex mutex;
    std::shared_ptr<SessionLog> session_log;
    HostLog host;
};

Sink& sink() {
    static Sink* s = new Sink();  // never destroyed: threads may log while the process exits
    return *s;
}

std::once_flag g_init_once;
std::atomic<bool> g_initialized{false};
std::terminate_handler g_previous_terminate = nullptr;

// The innermost diversion of this thread's lines.
thread_local ThreadLogScope* t_scope = nullptr;
// Set while this thread is inside `record_line`: a line logged from inside (by the host's callback)
// must not take the sink's lock again.
thread_local bool t_recording = false;

void write_stderr(std::string_view text) noexcept {
    std::string line;
    try {
        line.reserve(text.size() + 8);
        line += "[lumo] ";
        line += text;
        line += '\n';
    } catch (...) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Counts and keeps a line in a log (kinds other than 0).
void keep_line(SessionLog& log, uint32_t kind, bool is_error, std::string_view text) {
    if (kind == kInfoLine) return;
    if (kind != kPluginError && !is_error)
        log.add_warning();
    else
        log.add_error();
    log.push_line(text);
}

// The GPU layer (our engine/gpu module and the names of third-party GPU and shader-translator
// libraries): every line dropped.
bool is_gpu_layer_target(std::string_view target) {
    constexpr std::string_view kGpu = "lumo::gpu";
    if (target.starts_with(kGpu) && (target.size() == kGpu.size() || target.substr(kGpu.size()).starts_with("::")))
        return true;
    return target.starts_with("wgpu") || target.starts_with("naga");
}

void terminate_hook() {
    report_panic(exception_payload(std::current_exception()));
    if (g_previous_terminate) g_previous_terminate();
    // The process is ending by the rules of the language; no handler was there to end it.
    __builtin_trap();
}

}  // namespace

struct ScopeAccess {
    static const std::shared_ptr<SessionLog>& capture(const ThreadLogScope& s) { return s.capture_; }
};

// ---- SessionLog

std::string_view cut_utf8(std::string_view text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    // Back off continuation bytes so that the cut falls before a character's first byte.
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void SessionLog::push_line(std::string_view text) noexcept {
    try {
        std::string line(cut_utf8(text, kSessionLogLineBytes));
        std::lock_guard lock(mutex_);
        if (lines_.size() >= kSessionLogLines) lines_.pop_front();
        lines_.push_back(std::move(line));
    } catch (...) {
        // Out of memory: the line is lost, the counters still hold it.
    }
}

std::vector<std::string> SessionLog::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

// ---- sink

int32_t host_level(uint32_t kind) {
    if (kind == kInfoLine) return 0;
    if (kind == kWarnOrErrorLine) return 2;
    return 3;
}

void set_session_sink(std::shared_ptr<SessionLog> log, HostLog host) {
    std::shared_ptr<SessionLog> previous;
    auto& s = sink();
    {
        std::unique_lock lock(s.mutex);
        previous = std::exchange(s.session_log, std::move(log));
        s.host = host;
    }
    // `previous` is released outside the lock.
}

bool clear_session_sink(const SessionLog* log) {
    std::shared_ptr<SessionLog> previous;
    auto& s = sink();
    std::unique_lock lock(s.mutex);
    if (!s.session_log || s.session_log.get() != log) return false;
    previous = std::move(s.session_log);
    s.session_log.reset();
    s.host = HostLog{};
    lock.unlock();
    return true;
}

std::shared_ptr<SessionLog> current_session_log() {
    auto& s = sink();
    std::shared_lock lock(s.mutex);
    return s.session_log;
}

void record_line(uint32_t kind, bool is_error, std::string_view text) noexcept {
    try {
        if (t_scope != nullptr) {
            if (const auto& capture = ScopeAccess::capture(*t_scope)) keep_line(*capture, kind, is_error, text);
            return;
        }
        if (t_recording) {
            // Logged from inside the host's callback: straight to standard error.
            if (kind != kInfoLine) write_stderr(text);
            return;
        }
        t_recording = true;
        struct Reset {
            ~Reset() { t_recording = false; }
        } reset;

        auto& s = sink();
        std::shared_lock lock(s.mutex);
        if (!s.session_log) {
            if (kind != kInfoLine) write_stderr(text);
            return;
        }
        keep_line(*s.session_log, kind, is_error, text);

        std::string host_text;
        if (kind < kPluginError && is_error) host_text = "ERROR: ";
        host_text += text;
        if (s.host.log == nullptr) {
            write_stderr(host_text);
            return;
        }
        for (char& c : host_text)
            if (c == '\0') c = ' ';
        s.host.log(s.host.user, host_level(kind), kHostLogTag, host_text.c_str());
    } catch (...) {
        // Out of memory while copying: the line is lost.
    }
}

// ---- logger

bool target_enabled(LogLevel level, std::string_view target) {
    if (is_gpu_layer_target(target)) return false;
    bool own = target.starts_with("lumo") || target.starts_with("ndlumo");
    return level <= (own ? LogLevel::Info : LogLevel::Warn);
}

bool PluginLogger::enabled(LogLevel level, std::string_view target) const { return target_enabled(level, target); }

void PluginLogger::write(const lumo::utils::LogRecord& record) {
    if (!target_enabled(record.level, record.target)) return;
    bool warn_or_error = record.level == LogLevel::Error || record.level == LogLevel::Warn;
    record_line(warn_or_error ? kWarnOrErrorLine : kInfoLine, record.level == LogLevel::Error, record.message);
}

void init() {
    std::call_once(g_init_once, [] {
        auto& logger = lumo::utils::Logger::instance();
        logger.add_sink(std::make_shared<PluginLogger>());
        logger.set_max_level(LogLevel::Info);
        g_previous_terminate = std::set_terminate(&terminate_hook);
        g_initialized.store(true, std::memory_order_release);
    });
}

bool initialized() { return g_initialized.load(std::memory_order_acquire); }

ThreadLogScope::ThreadLogScope(std::shared_ptr<SessionLog> capture) : previous_(t_scope), capture_(std::move(capture)) {
    t_scope = this;
}

ThreadLogScope::~ThreadLogScope() { t_scope = previous_; }

bool thread_log_diverted() { return t_scope != nullptr; }

// ---- faults

std::string current_thread_name() {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
    // A thread nobody named carries the process's name.
    std::string process;
    std::ifstream comm("/proc/self/comm");
    if (comm) std::getline(comm, process);
    if (process == name) return "?";
    return name;
}

std::string panic_message(std::string_view thread_name, std::string_view payload, std::string_view location) {
    std::string at = location.empty() ? std::string() : " at " + std::string(location);
    return "engine panic on thread '" + std::string(thread_name) + "': " + std::string(payload) + at;
}

void report_panic(std::string_view payload, std::string_view location) noexcept {
    try {
        std::string message = panic_message(current_thread_name(), payload, location);
        lumo::app::process::record_fault(message);
        record_line(kPluginError, true, message);
    } catch (...) {
        // Out of memory: nothing more can be reported.
    }
}

std::string exception_payload(const std::exception_ptr& error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            return e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return "panic";  // short enough to need no allocation
}

}  // namespace ndlumo::logging
