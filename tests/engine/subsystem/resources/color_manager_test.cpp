/*
 * Checks the colour palette: its stored entries, ids taken modulo the 256 entries, and id -1,
 * which is put together from four script globals and not read from the table. Those globals are
 * process-wide, so the helper initialises them again whenever it sets new channel values.
 */
#include "engine/subsystem/resources/color_manager.h"

#include "engine/script/global.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::resources {
namespace {

using script::Variant;

// Fills the process-wide globals: 10 non-volatile, 20 volatile; volatile 5..8 as given.
void set_colour_globals(Variant r, Variant g, Variant b, Variant a) {
    // Volatile globals start after the 10 non-volatile ones, so volatile 5 is global 15. The lock
    // ends with this function, before a test calls color.
    auto globals = script::lock_globals();
    globals->init(10, 20);
    globals->set(15, std::move(r));
    globals->set(16, std::move(g));
    globals->set(17, std::move(b));
    globals->set(18, std::move(a));
}

TEST(ColorManager, FreshPalette) {
    ColorManager c;
    EXPECT_EQ(c.color(0), 0u);
    EXPECT_EQ(c.color(1), 0xFF000000u);  // opaque black
    EXPECT_EQ(c.color(2), 0xFFFFFFFFu);  // opaque white
    for (int id = 3; id < 256; ++id) EXPECT_EQ(c.entry(static_cast<uint8_t>(id)), 0u) << id;
}

TEST(ColorManager, IdsWrapModuloTheTable) {
    ColorManager c;
    c.set(254, 0x11223344);
    c.set(4, 0x55667788);
    // -2 + 256 = 254 and 260 - 256 = 4.
    EXPECT_EQ(c.color(-2), 0x11223344u);
    EXPECT_EQ(c.color(260), 0x55667788u);
}

TEST(ColorManager, SetChannelsReplacesOnlyTheGivenBytes) {
    ColorManager c;
    c.set(4, pack_rgba(1, 2, 3, 4));
    c.set_channels(4, 10, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(c.entry(4), pack_rgba(10, 2, 3, 4));
    c.set_channels(4, std::nullopt, 20, 30, 40);
    EXPECT_EQ(c.entry(4), pack_rgba(10, 20, 30, 40));
}

TEST(ColorManager, ColourMinusOneComesFromTheGlobals) {
    ColorManager c;
    set_colour_globals(Variant::from_int(300), Variant::from_int(2), Variant::from_int(3), Variant::from_int(4));
    // A channel takes the low byte of its global: 300 - 256 = 44, and the -1 further down gives
    // 255.
    EXPECT_EQ(c.color(-1), pack_rgba(44, 2, 3, 4));
    {
        auto globals = script::lock_globals();
        // This overload reads through the lock the caller already holds.
        EXPECT_EQ(c.color(-1, *globals), pack_rgba(44, 2, 3, 4));
    }
    // Missing or non-Int globals read as 0.
    set_colour_globals(Variant::from_float(9.0f), Variant::from_string("x"), Variant::from_int(-1), Variant());
    EXPECT_EQ(c.color(-1), pack_rgba(0, 0, 255, 0));
    {
        auto globals = script::lock_globals();
        globals->init(0, 0);
        EXPECT_EQ(c.color(-1, *globals), 0u);
    }
    EXPECT_EQ(c.color(-1), 0u);
}

}  // namespace
}  // namespace lumo::subsystem::resources
