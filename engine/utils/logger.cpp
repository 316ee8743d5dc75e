/*
 * Passes log lines to the installed sinks and provides sinks for standard error and for in-memory
 * capture. The log template asks Logger::enabled first, formats only if some sink wants the line,
 * then calls Logger::write, which asks each sink again. The level is an atomic read without the
 * lock, while the sink list is guarded by the logger's mutex and each CaptureSink guards its own
 * lines.
 */
#include "engine/utils/logger.h"
#include "engine/utils/ascii.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumo::utils {

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "?";
}

namespace {
// An unset or unrecognised value gives Info, as does "info" itself.
LogLevel level_from_env() {
    const char* v = std::getenv("LUMO_LOG");
    if (!v) return LogLevel::Info;
    const std::string s = ascii_lower(v);
    if (s == "error") return LogLevel::Error;
    if (s == "warn") return LogLevel::Warn;
    if (s == "debug") return LogLevel::Debug;
    if (s == "trace") return LogLevel::Trace;
    return LogLevel::Info;
}
}  // namespace

// The environment is read once, when instance() first builds the logger; later changes go through
// set_max_level.
Logger::Logger() : max_level_(static_cast<int>(level_from_env())) {}

Logger& Logger::instance() {
    // Never destroyed: threads may log while the process exits.
    static Logger* logger = new Logger();
    return *logger;
}

void Logger::add_sink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void Logger::remove_sink(const std::shared_ptr<LogSink>& sink) {
    std::lock_guard lock(mutex_);
    // Matches by pointer and drops every entry of that sink, even if it was added twice.
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void Logger::clear_sinks() {
    std::lock_guard lock(mutex_);
    sinks_.clear();
}

bool Logger::enabled(LogLevel level, std::string_view target) const {
    // Higher numbers are more verbose: with the limit at Info (3), Debug (4) stops here without
    // taking the lock.
    if (static_cast<int>(level) > max_level_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    // Sinks are asked while mutex_ is held, so a sink's enabled() must not call back into the
    // logger's locking methods.
    for (const auto& s : sinks_)
        if (s->enabled(level, target)) return true;
    return false;
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) {
    std::vector<std::shared_ptr<LogSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        // Copying the list lets sinks write without the logger's lock, so a sink's write() may
        // itself log or remove a sink. The shared pointers keep each sink alive meanwhile, and one
        // removed during the call may still get this line.
        sinks = sinks_;
    }
    LogRecord record{level, target, message};
    for (const auto& s : sinks)
        if (s->enabled(level, target)) s->write(record);
}

void StderrSink::write(const LogRecord& record) {
    // The level is padded to five characters so targets line up, and the line goes out in a single
    // fwrite.
    std::string line = fmt::format("{:5} {}: {}\n", log_level_name(record.level), record.target, record.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    // The record only holds views, so the text is copied to outlive the call.
    lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.message == message; });
}

size_t CaptureSink::count(LogLevel level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
        return l.level == level && l.target == target && l.message == message;
    });
}

size_t CaptureSink::count_containing(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const Line& l) { return l.message.find(fragment) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// The old level is saved before it is raised. Sinks already installed stay in place and still
// apply their own filters.
ScopedLogCapture::ScopedLogCapture(LogLevel max)
    : sink_(std::make_shared<CaptureSink>()), previous_(Logger::instance().max_level()) {
    Logger::instance().set_max_level(max);
    Logger::instance().add_sink(sink_);
}

// Restores the level saved at construction, so nested captures must end in reverse order.
ScopedLogCapture::~ScopedLogCapture() {
    Logger::instance().remove_sink(sink_);
    Logger::instance().set_max_level(previous_);
}

}  // namespace lumo::utils
