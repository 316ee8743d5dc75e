/*
 * Turns colour ids into packed colours and patches single channels of palette entries. Both
 * lookups follow one rule: id -1 is assembled from four consecutive script globals at the moment
 * of the call, while other ids index the stored table. They differ in how the globals are reached:
 * one goes through the script accessor, the other reads the table its caller passes in.
 */
#include "engine/subsystem/resources/color_manager.h"

#include "engine/script/global.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

// Offsets (after the non-volatile globals) of the red, green, blue and alpha globals of colour -1.
constexpr uint16_t kRedGlobal = 5;

// An absent global, or one that holds no integer, counts as 0, so a missing alpha makes colour -1
// fully transparent.
int32_t volatile_int(const script::GlobalTable& globals, uint16_t n) {
    const script::Variant* v = globals.find(static_cast<int16_t>(globals.non_volatile + n));
    if (v == nullptr) return 0;
    if (auto i = v->as_int()) return *i;
    return 0;
}

}  // namespace

uint32_t ColorManager::color(int16_t id) const {
    if (id == -1) {
        return color_from_global_ints(script::get_volatile_int(kRedGlobal), script::get_volatile_int(kRedGlobal + 1),
                                      script::get_volatile_int(kRedGlobal + 2),
                                      script::get_volatile_int(kRedGlobal + 3));
    }
    // The cast keeps the index within the table: id 256 reads entry 0 and id -2 reads entry 254.
    return colors[static_cast<uint8_t>(id)];
}

uint32_t ColorManager::color(int16_t id, const script::GlobalTable& globals) const {
    if (id == -1) {
        return color_from_global_ints(volatile_int(globals, kRedGlobal), volatile_int(globals, kRedGlobal + 1),
                                      volatile_int(globals, kRedGlobal + 2), volatile_int(globals, kRedGlobal + 3));
    }
    return colors[static_cast<uint8_t>(id)];
}

void ColorManager::set_channels(uint8_t id, std::optional<uint8_t> r, std::optional<uint8_t> g,
                                std::optional<uint8_t> b, std::optional<uint8_t> a) {
    uint32_t c = colors[id];
    // The channel's byte is cleared before the merge; otherwise old bits would survive. Green 0x80
    // turns 0xFF0000FF into 0xFF0080FF.
    auto put = [&c](std::optional<uint8_t> value, uint32_t shift) {
        if (value) c = (c & ~(uint32_t{0xFF} << shift)) | (uint32_t{*value} << shift);
    };
    put(r, 0);
    put(g, 8);
    put(b, 16);
    put(a, 24);
    colors[id] = c;
}

}  // namespace lumo::subsystem::resources
