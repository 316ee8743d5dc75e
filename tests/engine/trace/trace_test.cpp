/*
 * Checks how the LUMO_TRACE variables turn into a TraceConfig, and that trace lines are written
 * only with the render switch on. Most tests pass a map through lookup_of and config_of, so the
 * parsing rules run without touching the process environment; one test sets real variables to
 * cover from_env. The switches form a bit mask of vm 1, syscall 2, prim 4, tree 8, motion 16 and
 * render 32, which makes 63 for all of them. Unusable values fall back to the defaults instead of
 * failing.
 */
#include "engine/trace.h"

#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace lumo::trace {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup refers to the map and does not copy it, so the map must outlive it. A temporary map
// is fine only within the same full expression.
EnvLookup lookup_of(const Env& env) {
    return [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TraceConfig config_of(const Env& env) { return TraceConfig::from_lookup(lookup_of(env)); }

TEST(TraceConfig, NothingSetMeansEverySwitchOffAndDefaultLimits) {
    TraceConfig c = config_of({});
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.prim_tree_every, 60u);
    EXPECT_EQ(c.motion_every, 30u);
    EXPECT_EQ(c.prim_tree_max_nodes, 256u);
    EXPECT_EQ(c.prim_tree_max_depth, 32u);
    EXPECT_EQ(c.motion_max, 16u);
}

TEST(TraceConfig, ListTokens) {
    struct Case {
        std::string list;
        uint32_t flags;
    };
    // Tokens are split at commas, semicolons and white space, empty pieces are skipped, and case
    // does not matter. A token must match as a whole: vmprim and prim-tree match nothing and add
    // no bits, but do not spoil their neighbours.
    const Case cases[] = {
        {"VM;Render", 1 | 32},
        {"vm render", 1 | 32},
        {"vm,render", 1 | 32},
        {"sc", 2},
        {"SYSCALL", 2},
        {"prim", 4},
        {"tree", 8},
        {"prim_tree", 8},
        {"motion", 16},
        {"all", 63},
        {"ALL,unknown", 63},
        {"bogus", 0},
        {"", 0},
        {" ,; vm\t\n;;motion ", 1 | 16},
        {"vm\u3000prim", 1 | 4},        // ideographic space separates tokens
        {"vm\u00a0prim", 1 | 4},        // so does a no-break space
        {"vmprim", 0},
        {"prim-tree", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_of({{"LUMO_TRACE", c.list}}).flags, c.flags) << "LUMO_TRACE=" << c.list;
    }
}

TEST(TraceConfig, SwitchVariablesAddTheirBits) {
    // The list gives 8 and the separate switch adds 16, so the two sources are combined and
    // neither replaces the other.
    EXPECT_EQ(config_of({{"LUMO_TRACE", "tree"}, {"LUMO_TRACE_MOTION", "yes"}}).flags, 24u);
    const std::pair<const char*, uint32_t> vars[] = {
        {"LUMO_TRACE_VM", 1},        {"LUMO_TRACE_SYSCALL", 2}, {"LUMO_TRACE_PRIM", 4},
        {"LUMO_TRACE_PRIM_TREE", 8}, {"LUMO_TRACE_MOTION", 16}, {"LUMO_TRACE_RENDER", 32},
    };
    for (const auto& [name, bit] : vars) EXPECT_EQ(config_of({{name, "1"}}).flags, bit) << name;
}

TEST(TraceConfig, BooleanValues) {
    struct Case {
        std::string value;
        bool on;
    };
    // After trimming and ignoring case, only an empty value, 0, off, no and false mean off.
    // Anything else turns the switch on, even 2 or x.
    const Case cases[] = {
        {"1", true},   {"on", true},     {"ON", true},    {"yes", true},   {"Yes", true},
        {"true", true}, {"TRUE", true},  {"2", true},     {"x", true},     {"  on  ", true},
        {"0", false},  {"off", false},   {"OFF", false},  {"no", false},   {"false", false},
        {"FALSE", false}, {"", false},   {"   ", false},  {" off\t", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_of({{"LUMO_TRACE_PRIM", c.value}}).prim(), c.on) << "'" << c.value << "'";
    }
}

TEST(TraceConfig, NumberValues) {
    struct Case {
        std::string value;
        uint64_t expected;
    };
    // A number may have white space around it and one leading plus; the rest must be digits that
    // fit in 64 bits. Anything else gives the default of 60, while 0 is a valid value and is kept.
    const Case cases[] = {
        {"+5", 5},
        {"5", 5},
        {" 7 ", 7},
        {"0", 0},
        {"-5", 60},
        {"5a", 60},
        {"+", 60},
        {"-", 60},
        {"", 60},
        {"99999999999999999999", 60},  // twenty nines do not fit in 64 bits
        {"18446744073709551615", 18446744073709551615ull},
        {"1 2", 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_of({{"LUMO_TRACE_PRIM_TREE_EVERY", c.value}}).prim_tree_every, c.expected)
            << "'" << c.value << "'";
    }
    // The four values differ from each other and from the defaults, so a variable stored in the
    // wrong field would show.
    TraceConfig limits = config_of({{"LUMO_TRACE_MOTION_EVERY", "4"},
                                    {"LUMO_TRACE_PRIM_TREE_MAX_NODES", "10"},
                                    {"LUMO_TRACE_PRIM_TREE_MAX_DEPTH", "3"},
                                    {"LUMO_TRACE_MOTION_MAX", "2"}});
    EXPECT_EQ(limits.motion_every, 4u);
    EXPECT_EQ(limits.prim_tree_max_nodes, 10u);
    EXPECT_EQ(limits.prim_tree_max_depth, 3u);
    EXPECT_EQ(limits.motion_max, 2u);
}

TEST(TraceConfig, IntervalRule) {
    TraceConfig c = config_of({{"LUMO_TRACE", "tree"}});
    EXPECT_TRUE(c.prim_tree_due(0));
    EXPECT_FALSE(c.prim_tree_due(59));
    EXPECT_TRUE(c.prim_tree_due(120));
    // Frame 30 is a multiple of the default motion interval, so only the missing switch makes this
    // false.
    EXPECT_FALSE(c.motion_due(30));  // switch off
    // An interval of 0 means every frame; it needs its own case because it cannot serve as a
    // divisor.
    TraceConfig every = config_of({{"LUMO_TRACE", "tree"}, {"LUMO_TRACE_PRIM_TREE_EVERY", "0"}});
    for (uint64_t f : {1, 2, 3, 61}) EXPECT_TRUE(every.prim_tree_due(f));
}

TEST(TraceConfig, InvalidUtf8CountsAsUnset) {
    // One bad byte discards the whole value, including the valid vm token before it.
    EXPECT_EQ(config_of({{"LUMO_TRACE", "vm,\xff"}}).flags, 0u);
    // This overlong sequence is not empty, so it would turn the switch on if it were not rejected
    // as UTF-8.
    EXPECT_FALSE(config_of({{"LUMO_TRACE_VM", "\xc0\x80"}}).vm());
    EXPECT_EQ(config_of({{"LUMO_TRACE_MOTION_MAX", "\xe2\x82"}}).motion_max, 16u);
}

TEST(TraceConfig, ReadsTheProcessEnvironment) {
    ::setenv("LUMO_TRACE", "motion", 1);
    ::setenv("LUMO_TRACE_RENDER", "On", 1);
    ::setenv("LUMO_TRACE_MOTION_MAX", "+9", 1);
    // The config keeps what it read, so the variables can be unset at once and do not leak into
    // later tests in this process.
    TraceConfig c = TraceConfig::from_env();
    ::unsetenv("LUMO_TRACE");
    ::unsetenv("LUMO_TRACE_RENDER");
    ::unsetenv("LUMO_TRACE_MOTION_MAX");
    EXPECT_EQ(c.flags, 16u | 32u);
    EXPECT_EQ(c.motion_max, 9u);
    EXPECT_TRUE(env_bool(lookup_of({{"A", "yes"}}), "A"));
    // The forms without a lookup read the process environment, where a missing name gives false or
    // the fallback passed in.
    EXPECT_FALSE(env_bool("LUMO_TRACE_SURELY_UNSET_NAME"));
    EXPECT_EQ(env_u64("LUMO_TRACE_SURELY_UNSET_NAME", 7), 7u);
}

TEST(TraceLog, WritesOnlyWithTheRenderSwitch) {
    utils::ScopedLogCapture cap;
    log_trace("walk: 3 prims");
    // The process-wide switches come from this test process's environment, where none is set.
    EXPECT_EQ(config().render(), cap->contains(utils::LogLevel::Info, "lumo::trace", "walk: 3 prims"));
    // With the switch off, nothing at all may be logged, not merely no line with this text.
    if (!config().render()) {
        EXPECT_TRUE(cap->lines().empty());
    }
}

}  // namespace
}  // namespace lumo::trace
