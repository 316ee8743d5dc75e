// The engine's console logger and its one-time installation as the process logger.
//
// `init` is called by App::builder with the configuration's optional LoggerConfig. Only one process
// logger exists: in the host build the plug-in installs its own logger first, so `init` normally
// finds one in place, logs "Logger can be set only one time, skipping." at debug level and changes
// nothing. Without another logger, the console logger prints to standard output with these filters:
// targets of the engine's own modules ("lumo" and below) at `app_level_filter` (Info without a
// configuration), the GPU layer's and shader translator's targets never, every other target at
// `level_filter` (Info without a configuration).
//
// Each record takes two lines: "[<coloured level>][<target>] : " and "    -> <message>".
#pragma once

#include "engine/utils/logger.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::app::logger_setup {

// A level filter of the logging facade: lines at or below the filter pass; Off passes nothing.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "Off", "Error", "Warn", "Info", "Debug", "Trace".
std::string_view level_filter_name(LevelFilter filter);
bool level_passes(utils::LogLevel level, LevelFilter filter);

// The logger part of the start-up configuration.
struct LoggerConfig {
    LevelFilter app_level_filter = LevelFilter::Info;  // targets "lumo" and below
    LevelFilter level_filter = LevelFilter::Info;      // every other target
    bool operator==(const LoggerConfig&) const = default;
};

// The structured debug form: "LoggerConfig { app_level_filter: Info, level_filter: Debug }".
std::string debug_string(const LoggerConfig& config);

// Whether a target belongs to the engine's own modules ("lumo" and every "lumo::..." target).
bool is_engine_target(std::string_view target);
// Whether a target belongs to the GPU layer or its shader translator ("lumo::gpu" and below, "wgpu*",
// "naga*").
bool is_gpu_layer_target(std::string_view target);

// "\x1b[<code>m<NAME>\x1b[0m" with the level's colour: ERROR 31, WARN 33, INFO 34, DEBUG 37, TRACE 97.
std::string coloured_level(utils::LogLevel level);
// "[{coloured level}][{target}] : \n    -> {message}" (without the line separator).
std::string format_record(const utils::LogRecord& record);

// Receives one whole formatted record, line separator included.
using Writer = std::function<void(std::string_view)>;
// Writes to the process's standard output.
void stdout_writer(std::string_view text);

// The console logger: per-target filters, one output, "\n" after each record; each record is
// formatted and written as one unit.
class ConsoleLogger : public utils::LogSink {
public:
    // Filters chosen from the optional configuration as described above.
    explicit ConsoleLogger(const std::optional<LoggerConfig>& config, Writer writer = stdout_writer);

    bool enabled(utils::LogLevel level, std::string_view target) const override;
    void write(const utils::LogRecord& record) override;

    LevelFilter engine_filter() const { return engine_filter_; }
    LevelFilter base_filter() const { return base_filter_; }
    // The most verbose of the logger's filters.
    LevelFilter max_filter() const;

private:
    LevelFilter engine_filter_;
    LevelFilter base_filter_;
    Writer writer_;
    std::mutex mutex_;
};

// Installs `sink` as the process logger when none is installed yet (and raises the facade's maximum
// level to `max_level`). Returns false, changing nothing, when a process logger is already in place:
// one installed through this call, or any logger sink already taking the engine's error lines (the
// plug-in's logger, a tool's console sink, a test capture).
bool install_process_logger(std::shared_ptr<utils::LogSink> sink, LevelFilter max_level);
bool process_logger_installed();

// Installs the console logger for the configuration (see above). `writer` is where the console
// logger prints (tests pass their own).
void init(const std::optional<LoggerConfig>& config, Writer writer = stdout_writer);

// Tests only: removes a logger installed by `init` or `install_process_logger` and forgets it.
void reset_process_logger_for_tests();

}  // namespace lumo::app::logger_setup

template <>
struct fmt::formatter<lumo::app::logger_setup::LevelFilter> : fmt::formatter<std::string_view> {
    auto format(lumo::app::logger_setup::LevelFilter filter, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::app::logger_setup::level_filter_name(filter), ctx);
    }
};

template <>
struct fmt::formatter<lumo::app::logger_setup::LoggerConfig> : fmt::formatter<std::string_view> {
    auto format(const lumo::app::logger_setup::LoggerConfig& config, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::app::logger_setup::debug_string(config), ctx);
    }
};
