/*
 * Decides by target and level which log lines reach a writer, formats them with terminal colours,
 * and lets at most one sink become the process logger. init builds a ConsoleLogger, reads its most
 * verbose filter and hands both to install_process_logger, which registers the sink with
 * utils::Logger while holding the mutex of a process-wide record. That record and the facade's own
 * answer are both consulted, so a sink added by other code counts as an installed logger too.
 */
#include "engine/app/logger_setup.h"

#include <algorithm>
#include <cstdio>

#include "engine/utils/forbidden.h"

namespace lumo::app::logger_setup {

using utils::LogLevel;

namespace {

constexpr std::string_view kTarget = "lumo::utils::logger";

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// `target` is `root` or lies below it ("root::...").
bool at_or_below(std::string_view target, std::string_view root) {
    // The separator test keeps longer names out: below "lumo", the target "lumo::gpu" leaves
    // "::gpu" and matches, while "lumo_render" leaves "_render" and does not.
    return has_prefix(target, root) && (target.size() == root.size() || has_prefix(target.substr(root.size()), "::"));
}

struct ProcessLogger {
    std::mutex mutex;
    std::shared_ptr<utils::LogSink> sink;
};

ProcessLogger& process_logger() {
    // Never destroyed: threads may log while the process exits.
    static ProcessLogger* p = new ProcessLogger();
    return *p;
}

// Another logger already takes the engine's error lines.
bool foreign_logger_present() { return utils::Logger::instance().enabled(LogLevel::Error, "lumo"); }

}  // namespace

std::string_view level_filter_name(LevelFilter filter) {
    switch (filter) {
        case LevelFilter::Off: return "Off";
        case LevelFilter::Error: return "Error";
        case LevelFilter::Warn: return "Warn";
        case LevelFilter::Info: return "Info";
        case LevelFilter::Debug: return "Debug";
        case LevelFilter::Trace: return "Trace";
    }
    return "Off";
}

// Compares the enums by number, so LogLevel must keep the numbering of LevelFilter: with the
// filter at Warn (2), a level numbered 3 is dropped.
bool level_passes(LogLevel level, LevelFilter filter) { return static_cast<int>(level) <= static_cast<int>(filter); }

std::string debug_string(const LoggerConfig& config) {
    return fmt::format("LoggerConfig {{ app_level_filter: {}, level_filter: {} }}", config.app_level_filter,
                       config.level_filter);
}

bool is_engine_target(std::string_view target) { return at_or_below(target, "lumo"); }

bool is_gpu_layer_target(std::string_view target) {
    return at_or_below(target, "lumo::gpu") || has_prefix(target, "wgpu") || has_prefix(target, "naga");
}

std::string coloured_level(LogLevel level) {
    int code = 37;
    switch (level) {
        case LogLevel::Error: code = 31; break;
        case LogLevel::Warn: code = 33; break;
        case LogLevel::Info: code = 34; break;
        case LogLevel::Debug: code = 37; break;
        case LogLevel::Trace: code = 97; break;
    }
    return fmt::format("\x1b[{}m{}\x1b[0m", code, utils::log_level_name(level));
}

std::string format_record(const utils::LogRecord& record) {
    return fmt::format("[{}][{}] : \n    -> {}", coloured_level(record.level), record.target, record.message);
}

void stdout_writer(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ConsoleLogger::ConsoleLogger(const std::optional<LoggerConfig>& config, Writer writer)
    : engine_filter_(config ? config->app_level_filter : LevelFilter::Info),
      base_filter_(config ? config->level_filter : LevelFilter::Info),
      writer_(std::move(writer)) {}

bool ConsoleLogger::enabled(LogLevel level, std::string_view target) const {
    // Tested before the engine check because "lumo::gpu" is an engine target as well and would
    // otherwise pass at engine_filter_.
    if (is_gpu_layer_target(target)) return false;
    return level_passes(level, is_engine_target(target) ? engine_filter_ : base_filter_);
}

void ConsoleLogger::write(const utils::LogRecord& record) {
    // The filters apply here again, so a record written without a prior call to enabled is still
    // dropped. An empty std::function would throw when called.
    if (!enabled(record.level, record.target) || !writer_) return;
    std::string line = format_record(record);
    line += '\n';
    // Formatting is done before the lock; the mutex only keeps whole records from mixing. The
    // writer must not log back into this logger, as the mutex is not recursive.
    std::lock_guard lock(mutex_);
    writer_(line);
}

LevelFilter ConsoleLogger::max_filter() const {
    return static_cast<LevelFilter>(std::max(static_cast<int>(engine_filter_), static_cast<int>(base_filter_)));
}

bool install_process_logger(std::shared_ptr<utils::LogSink> sink, LevelFilter max_level) {
    auto& p = process_logger();
    std::lock_guard lock(p.mutex);
    // Check and registration share one critical section, so two threads calling at once cannot
    // both install their sink.
    if (p.sink || foreign_logger_present()) return false;
    p.sink = sink;
    auto& logger = utils::Logger::instance();
    logger.add_sink(std::move(sink));
    logger.set_max_level(static_cast<LogLevel>(static_cast<int>(max_level)));
    return true;
}

bool process_logger_installed() {
    auto& p = process_logger();
    std::lock_guard lock(p.mutex);
    return p.sink != nullptr || foreign_logger_present();
}

void init(const std::optional<LoggerConfig>& config, Writer writer) {
    auto console = std::make_shared<ConsoleLogger>(config, std::move(writer));
    // Read before the call below moves console away and leaves it null.
    LevelFilter max = console->max_filter();
    if (!install_process_logger(std::move(console), max)) {
        LOG_DEBUG(kTarget, "Logger can be set only one time, skipping.");
    }
}

void reset_process_logger_for_tests() {
    auto& p = process_logger();
    std::lock_guard lock(p.mutex);
    // Only the sink recorded here is removed. A logger added elsewhere stays, and
    // process_logger_installed may still answer true.
    if (p.sink) utils::Logger::instance().remove_sink(p.sink);
    p.sink.reset();
}

}  // namespace lumo::app::logger_setup
