// The process logger. Each line has a level, a target (the module path of its origin, such as
// "lumo::script::parser") and a message formatted with fmt's "{}" syntax. Lines go to the sinks that
// are installed; the host plug-in installs its own, tests install a CaptureSink.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::utils {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);

struct LogRecord {
    LogLevel level;
    std::string_view target;
    std::string_view message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Whether this sink wants lines of this level and target (checked before formatting).
    virtual bool enabled(LogLevel level, std::string_view target) const { return true; }
    virtual void write(const LogRecord& record) = 0;
};

// Process-wide logger state.
class Logger {
public:
    static Logger& instance();

    // Lines above this level are dropped before formatting (default Info; LUMO_LOG=trace|debug|... at
    // first use overrides it).
    void set_max_level(LogLevel level) { max_level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    LogLevel max_level() const { return static_cast<LogLevel>(max_level_.load(std::memory_order_relaxed)); }

    void add_sink(std::shared_ptr<LogSink> sink);
    void remove_sink(const std::shared_ptr<LogSink>& sink);
    void clear_sinks();

    bool enabled(LogLevel level, std::string_view target) const;
    void write(LogLevel level, std::string_view target, std::string_view message);

private:
    Logger();
    std::atomic<int> max_level_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LogSink>> sinks_;
};

inline bool log_enabled(LogLevel level, std::string_view target) { return Logger::instance().enabled(level, target); }

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    Logger& logger = Logger::instance();
    if (!logger.enabled(level, target)) return;
    logger.write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Writes lines to standard error as "LEVEL target: message" (the tools and the headless host use it).
class StderrSink : public LogSink {
public:
    explicit StderrSink(LogLevel max = LogLevel::Info) : max_(max) {}
    bool enabled(LogLevel level, std::string_view) const override { return level <= max_; }
    void write(const LogRecord& record) override;

private:
    LogLevel max_;
};

// Keeps every line in memory so tests can assert exact messages, levels and targets.
class CaptureSink : public LogSink {
public:
    struct Line {
        LogLevel level;
        std::string target;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    void write(const LogRecord& record) override;
    std::vector<Line> lines() const;
    // Lines whose message equals the text exactly.
    size_t count(std::string_view message) const;
    size_t count(LogLevel level, std::string_view target, std::string_view message) const;
    bool contains(LogLevel level, std::string_view target, std::string_view message) const {
        return count(level, target, message) > 0;
    }
    // Lines whose message contains the text.
    size_t count_containing(std::string_view fragment) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Installs a CaptureSink for the life of the object and raises the level to Trace meanwhile.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(LogLevel max = LogLevel::Trace);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    const CaptureSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    LogLevel previous_;
};

}  // namespace lumo::utils

template <>
struct fmt::formatter<lumo::utils::LogLevel> : fmt::formatter<std::string_view> {
    auto format(lumo::utils::LogLevel level, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::utils::log_level_name(level), ctx);
    }
};

#define LUMO_LOG(level, target, ...) ::lumo::utils::log(level, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) LUMO_LOG(::lumo::utils::LogLevel::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LUMO_LOG(::lumo::utils::LogLevel::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LUMO_LOG(::lumo::utils::LogLevel::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LUMO_LOG(::lumo::utils::LogLevel::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) LUMO_LOG(::lumo::utils::LogLevel::Trace, target, __VA_ARGS__)
