/*
 * Checks how log records are formatted and coloured, which of them pass the filters for their
 * target, and what a second setup of the process logger does. The format and filter tests work on
 * plain values and a local ConsoleLogger. The setup tests go through init and the LOG_ macros and
 * so touch process-wide state, which their fixture clears before and after each one. Output is
 * collected by a writer callback in a vector instead of going to a console.
 */
#include "engine/app/logger_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::app::logger_setup {
namespace {

using utils::LogLevel;

struct Printed {
    std::vector<std::string> records;
    // The callback keeps a pointer to this object, so the Printed has to stay in place while
    // records are written through it.
    Writer writer() {
        return [this](std::string_view text) { records.emplace_back(text); };
    }
};

// Runs a test with no logger installed in the process and restores the facade's level afterwards.
class LoggerSetupTest : public ::testing::Test {
protected:
    // The level is read first, so that TearDown can put it back whatever init makes of it in
    // between.
    void SetUp() override {
        previous_ = utils::Logger::instance().max_level();
        reset_process_logger_for_tests();
    }
    void TearDown() override {
        reset_process_logger_for_tests();
        utils::Logger::instance().set_max_level(previous_);
    }
    LogLevel previous_ = LogLevel::Info;
};

TEST(LoggerFormat, RecordTakesTwoLinesWithColouredLevel) {
    utils::LogRecord record{LogLevel::Info, "lumo::app", "abc"};
    // format_record leaves off the final newline; records that arrive at a writer do end with one.
    EXPECT_EQ(format_record(record), "[\x1b[34mINFO\x1b[0m][lumo::app] : \n    -> abc");

    struct Case {
        LogLevel level;
        const char* text;
    } cases[] = {{LogLevel::Error, "\x1b[31mERROR\x1b[0m"}, {LogLevel::Warn, "\x1b[33mWARN\x1b[0m"},
                 {LogLevel::Info, "\x1b[34mINFO\x1b[0m"}, {LogLevel::Debug, "\x1b[37mDEBUG\x1b[0m"},
                 {LogLevel::Trace, "\x1b[97mTRACE\x1b[0m"}};
    for (const auto& c : cases) EXPECT_EQ(coloured_level(c.level), c.text);
}

TEST(LoggerFormat, ConfigDebugForm) {
    LoggerConfig config{LevelFilter::Info, LevelFilter::Debug};
    EXPECT_EQ(fmt::format("{}", config), "LoggerConfig { app_level_filter: Info, level_filter: Debug }");
}

// Without a config, Info is the limit for every target in the table. With one, "lumo" and targets
// below it take the first filter and foreign ones the second. The gpu, wgpu_core and naga targets
// stay silent even at Error with both filters at Trace, while "lumo::gpux" prints because names
// match by whole path segment.
TEST(LoggerFilters, PerTargetTable) {
    const std::optional<LoggerConfig> none;
    const std::optional<LoggerConfig> app_default = LoggerConfig{LevelFilter::Info, LevelFilter::Debug};
    const std::optional<LoggerConfig> verbose = LoggerConfig{LevelFilter::Trace, LevelFilter::Trace};
    struct Case {
        const std::optional<LoggerConfig>* config;
        LogLevel level;
        const char* target;
        bool printed;
    } cases[] = {
        {&none, LogLevel::Debug, "lumo::app", false},
        {&none, LogLevel::Info, "lumo::app", true},
        {&none, LogLevel::Info, "other::crate", true},
        {&none, LogLevel::Debug, "other::crate", false},
        {&app_default, LogLevel::Debug, "lumo::app", false},
        {&app_default, LogLevel::Info, "lumo", true},
        {&app_default, LogLevel::Debug, "other::crate", true},
        {&app_default, LogLevel::Trace, "other::crate", false},
        // "lumox" is not below "lumo": it takes the base filter.
        {&app_default, LogLevel::Debug, "lumox", true},
        {&verbose, LogLevel::Error, "lumo::gpu", false},
        {&verbose, LogLevel::Error, "lumo::gpu::device", false},
        {&verbose, LogLevel::Error, "wgpu_core::device", false},
        {&verbose, LogLevel::Error, "naga::front", false},
        {&verbose, LogLevel::Trace, "lumo::gpux", true},
    };
    for (const auto& c : cases) {
        Printed printed;
        ConsoleLogger logger(*c.config, printed.writer());
        EXPECT_EQ(logger.enabled(c.level, c.target), c.printed) << c.target << " " << utils::log_level_name(c.level);
        // write filters by itself too, so calling it without asking enabled first prints nothing
        // extra.
        logger.write({c.level, c.target, "m"});
        EXPECT_EQ(printed.records.size(), c.printed ? 1u : 0u) << c.target;
        if (c.printed) {
            EXPECT_EQ(printed.records[0].back(), '\n');
        }
    }
}

TEST_F(LoggerSetupTest, InitInstallsConsoleLoggerAndRaisesFacadeLevel) {
    Printed printed;
    init(LoggerConfig{LevelFilter::Info, LevelFilter::Debug}, printed.writer());
    EXPECT_TRUE(process_logger_installed());
    // The facade takes the more verbose of the two filters. With Info here, the debug line for
    // "some::other" would not get as far as the logger.
    EXPECT_EQ(utils::Logger::instance().max_level(), LogLevel::Debug);

    LOG_DEBUG("lumo::app", "dropped");
    LOG_INFO("lumo::app", "abc");
    LOG_DEBUG("some::other", "kept");
    LOG_ERROR("wgpu_hal::vulkan", "never");
    ASSERT_EQ(printed.records.size(), 2u);
    EXPECT_EQ(printed.records[0], "[\x1b[34mINFO\x1b[0m][lumo::app] : \n    -> abc\n");
    EXPECT_EQ(printed.records[1], "[\x1b[37mDEBUG\x1b[0m][some::other] : \n    -> kept\n");
}

TEST_F(LoggerSetupTest, SecondInitKeepsTheFirstLogger) {
    Printed first;
    init(LoggerConfig{LevelFilter::Debug, LevelFilter::Debug}, first.writer());
    Printed second;
    init(std::nullopt, second.writer());
    // The notice about the refused setup goes out at Debug through the first logger, whose filters
    // let it pass.
    EXPECT_TRUE(second.records.empty());
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0],
              "[\x1b[37mDEBUG\x1b[0m][lumo::utils::logger] : \n    -> Logger can be set only one time, skipping.\n");
}

TEST_F(LoggerSetupTest, SecondInitIsSilentWhenDebugDoesNotPass) {
    Printed first;
    init(std::nullopt, first.writer());
    Printed second;
    init(LoggerConfig{LevelFilter::Trace, LevelFilter::Trace}, second.writer());
    EXPECT_TRUE(first.records.empty());
    EXPECT_TRUE(second.records.empty());
    // The refused config asks for Trace, yet the level stays at the Info that the first init set.
    EXPECT_EQ(utils::Logger::instance().max_level(), LogLevel::Info);
}

TEST_F(LoggerSetupTest, AnotherLoggerInPlaceWins) {
    // A logger that takes the engine's lines (the plug-in's, a tool's) is the process logger already.
    utils::ScopedLogCapture cap;
    Printed printed;
    init(LoggerConfig{LevelFilter::Trace, LevelFilter::Trace}, printed.writer());
    LOG_INFO("lumo::app", "hello");
    // The writer handed to a refused init is never used; the notice lands in the capture.
    EXPECT_TRUE(printed.records.empty());
    EXPECT_TRUE(cap->contains(LogLevel::Debug, "lumo::utils::logger", "Logger can be set only one time, skipping."));
}

}  // namespace
}  // namespace lumo::app::logger_setup
