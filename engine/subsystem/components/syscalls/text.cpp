/*
 * Implements the script's text calls on the slots of the text manager inside the motion manager.
 * Most setters check an id, write the fields whose arguments pass and mark the slot changed,
 * leaving the layout to a later refresh. TextPrint is the main path: it sets the text, hands it to
 * the translation and page-history code, lays the slot out at once and, if the text is to be
 * typed, makes the script thread wait. An adapter at the end lets the page history save and
 * restore the same slots through snapshots.
 */
#include "engine/subsystem/components/syscalls/text.h"

#include "engine/script/global.h"
#include "engine/script/vm_request.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/text_manager/fonts/registry_glyphs.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::text";

using resources::TextManager;
using resources::TextSlot;
namespace tm = resources::text_manager;

constexpr uint32_t kSkipHeldBit = 1u << 1;  // key 1 held
// Counted in bytes, not characters, so text in a multi-byte encoding reaches the limit sooner.
constexpr size_t kMaxPrintBytes = 511;

TextManager& text_manager(World& world) { return world.motion_manager.text_manager; }

// The full slot-id check: an Int whose value, taken as unsigned, is below 32.
std::optional<uint32_t> full_id(const SyscallArgs& args, std::string_view prefix) {
    // The prefix only names the calling syscall in the log. Every refusal gives an empty result,
    // on which the callers return Nil.
    auto v = arg_int(args, 0);
    if (!v) {
        LOG_DEBUG(kTarget, "{}: invalid id type", prefix);
        return std::nullopt;
    }
    // The cast makes negative ids large, so -1 becomes 4294967295 and fails the one comparison
    // below.
    const auto id = static_cast<uint32_t>(*v);
    if (id >= resources::kTextSlotCount) {
        LOG_DEBUG(kTarget, "{}: id should be in range 0..32", prefix);
        return std::nullopt;
    }
    return id;
}

// The short forms' check: slots 0..7, nothing logged.
std::optional<uint32_t> short_id(const SyscallArgs& args) { return arg_index(args, 0, 7); }

// Unpacks from the low byte up: 0x80FF2010 gives the components 0x10, 0x20, 0xFF, 0x80 in that
// order.
resources::Rgba rgba(uint32_t c) {
    return {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
            static_cast<uint8_t>(c >> 24)};
}

// The index must already be in 0..255, as the cast would quietly drop higher bits.
resources::Rgba palette(const World& world, uint32_t index) {
    return rgba(world.motion_manager.colors.entry(static_cast<uint8_t>(index)));
}

void refresh(World& world, uint32_t id, bool force) {
    auto& mm = world.motion_manager;
    // The glyph provider is built for each call over the World's fonts and lives only for this
    // refresh. The result of the refresh is ignored.
    tm::RegistryGlyphProvider glyphs(world.fonts);
    (void)tm::refresh_text_slot(mm, id, &glyphs, force, tm::fading_text_slot_mask(mm));
}

// Stores a value that passed its check into a drawing field (cut to the field's width) and
// invalidates the slot; nothing for a value that failed.
template <typename Field, typename Value>
void store(TextSlot& slot, Field TextSlot::*field, std::optional<Value> value) {
    // A refused value leaves the slot unmarked as well as unchanged, so a call with only bad
    // arguments causes no new layout.
    if (!value) return;
    slot.*field = static_cast<Field>(*value);
    slot.mark_changed();
}

bool font_id_valid(const World& world, int32_t id) {
    // Accepts five negative ids besides the indexes of the custom fonts. With 3 custom fonts the
    // valid range is -5..2, and with none it is -5..-1.
    return (id >= -5 && id <= -1) || (id >= 0 && id < text_font_count(world));
}

// ---- slot set-up

Result<Variant> text_buff(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_buff");
    if (!id) return Variant();
    auto side = [&](size_t i) {
        auto v = arg_int(args, i);
        // A missing, non-Int or negative side falls back to 8, while 0 is passed on as given.
        return v && *v >= 0 ? *v : 8;
    };
    text_manager(world).init_slot(*id, side(1), side(2));
    refresh(world, *id, false);
    return Variant();
}

Result<Variant> text_clear(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_clear");
    if (!id) return Variant();
    // The page step runs before the clear, while the slot still holds its text. It applies only to
    // the slots the page history knows.
    if (*id < static_cast<uint32_t>(kLegacyTextSlots)) text_page_step(world, static_cast<int32_t>(*id));
    text_manager(world).clear_slot(*id);
    refresh(world, *id, false);
    return Variant();
}

Result<Variant> text_color(World& world, const SyscallArgs& args) {
    // Three arguments mean a slot and two colours: that form reaches slots 0..7 and cannot set the
    // shadow colour. Any other count uses the full check and all three targets.
    const bool short_form = args.size() == 3;
    auto id = short_form ? short_id(args) : full_id(args, "text_color");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    std::array<resources::Rgba*, 3> targets = {&slot.text_color, &slot.outline_color, &slot.shadow_color};
    const size_t count = short_form ? 2 : 3;
    for (size_t i = 0; i < count; ++i) {
        // Each colour is judged alone, so TextColor(3, 10, 300) sets the text colour and skips the
        // outline. The palette entry is copied now, so later palette changes do not reach the slot
        // through this field.
        if (auto index = arg_index(args, i + 1, 255)) {
            *targets[i] = palette(world, *index);
            slot.mark_changed();
        }
    }
    return Variant();
}

Result<Variant> text_font(World& world, const SyscallArgs& args) {
    // The two-argument form sets only the main font, from -1..1 in slots 0..7. The ruby font needs
    // the full form.
    if (args.size() == 2) {
        if (auto id = short_id(args)) {
            store(text_manager(world).slots[*id], &TextSlot::font_id, arg_int_in(args, 1, -1, 1));
        }
        return Variant();
    }
    auto id = full_id(args, "text_font");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    auto font = [&](size_t i) {
        auto v = arg_int(args, i);
        // A font id that is not valid becomes an empty optional, which store skips, so one bad id
        // does not block the other.
        return v && font_id_valid(world, *v) ? v : std::nullopt;
    };
    store(slot, &TextSlot::font_id, font(1));
    store(slot, &TextSlot::ruby_font_id, font(2));
    return Variant();
}

// TextSize and TextOutSize: a short form (slots 0..7, one value) and a full form (two values).
struct PairLimits {
    // Used for logging in the full form only, since the short form refuses silently.
    std::string_view prefix;
    int32_t short_lo, short_hi;
    // All limits are inclusive. The full form has its own range for the first value, which can
    // differ from the short form's.
    int32_t first_lo, first_hi;
    int32_t second_lo, second_hi;
};

Result<Variant> set_byte_pair(World& world, const SyscallArgs& args, const PairLimits& lim, uint8_t TextSlot::*first,
                              uint8_t TextSlot::*second) {
    // Exactly two arguments select the short form, which never touches the second field. The
    // member pointers let one body serve both syscalls.
    if (args.size() == 2) {
        auto id = short_id(args);
        if (id) store(text_manager(world).slots[*id], first, arg_int_in(args, 1, lim.short_lo, lim.short_hi));
        return Variant();
    }
    auto id = full_id(args, lim.prefix);
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    store(slot, first, arg_int_in(args, 1, lim.first_lo, lim.first_hi));
    store(slot, second, arg_int_in(args, 2, lim.second_lo, lim.second_hi));
    return Variant();
}

Result<Variant> text_size(World& world, const SyscallArgs& args) {
    // The least font size depends on the form: TextSize(0, 10) is accepted, while TextSize(0, 10,
    // 8) skips the 10 and stores only the ruby size 8.
    return set_byte_pair(world, args, {"text_size", 8, 64, 12, 64, 8, 32}, &TextSlot::font_size, &TextSlot::ruby_size);
}

Result<Variant> text_out_size(World& world, const SyscallArgs& args) {
    // Outlines may be 0..8 in the short form, and 0..12 with a ruby outline of 0..8 in the full
    // form.
    return set_byte_pair(world, args, {"text_out_size", 0, 8, 0, 12, 0, 8}, &TextSlot::outline, &TextSlot::ruby_outline);
}

Result<Variant> text_shadow_dist(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_shadow_dist");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    auto v = arg_int(args, 1);
    // This setter clamps where the others refuse: 20 becomes 12, -3 becomes 0, and a missing or
    // non-Int argument switches the shadow off. The slot therefore changes on each call with a
    // valid id.
    slot.shadow = static_cast<uint8_t>(v ? std::clamp(*v, 0, 12) : 0);
    slot.mark_changed();
    return Variant();
}

Result<Variant> text_space(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_space");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    store(slot, &TextSlot::line_spacing, arg_int_in(args, 1, -32, 32));
    store(slot, &TextSlot::char_spacing, arg_int_in(args, 2, -32, 32));
    return Variant();
}

Result<Variant> text_format(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_format");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    // The fields are written directly and the slot is marked dirty once at the end, even when no
    // argument passed. Each argument is optional, so a script can skip one with Nil.
    if (auto v = arg_int_in(args, 1, -32, 32)) slot.line_spacing = static_cast<int16_t>(*v);
    if (auto v = arg_int_in(args, 2, -32, 32)) slot.char_spacing = static_cast<int16_t>(*v);
    if (auto v = arg_index(args, 3, 64)) slot.hang_margin = static_cast<uint16_t>(*v);
    if (auto v = arg_index(args, 4, 64)) {
        slot.left_margin = static_cast<uint16_t>(*v);
        // Keeps the cursor from standing left of the new margin: with a margin of 16, a cursor at
        // 4 moves to 16 and one at 40 stays.
        slot.cursor_x = std::max(slot.cursor_x, slot.left_margin);
    }
    if (auto v = arg_int_in(args, 5, -16, 16)) slot.ruby_spacing = static_cast<int16_t>(*v);
    if (auto v = arg_int_in(args, 6, -16, 16)) slot.ruby_gap = static_cast<int16_t>(*v);
    slot.dirty = true;
    return Variant();
}

Result<Variant> text_pos(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_pos");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    // There is no range check here, so any Int passes and is cut to the width of the cursor field.
    // Nil leaves that coordinate alone.
    store(slot, &TextSlot::cursor_x, arg_int(args, 1));
    store(slot, &TextSlot::cursor_y, arg_int(args, 2));
    return Variant();
}

Result<Variant> text_function(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_function");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    // Pairs each switch with its highest value: the first takes 0..1, the other two 0..2. Their
    // order is the order of the script arguments.
    const std::array<std::pair<uint8_t TextSlot::*, uint32_t>, 3> switches = {
        {{&TextSlot::gaiji_markup, 1}, {&TextSlot::ruby_markup, 2}, {&TextSlot::wait_markup, 2}}};
    for (size_t i = 0; i < switches.size(); ++i) {
        auto v = arg_index(args, i + 1, switches[i].second);
        if (!v) continue;
        slot.*switches[i].first = static_cast<uint8_t>(*v);
        // Setting the same text again applies the new switch to text already in the slot. The copy
        // is needed because set_text works on the slot that owns the string, and must not be given
        // a view into what it replaces.
        const std::string text = slot.source_text;
        slot.set_text(text);
    }
    return Variant();
}

// ---- typing

Result<Variant> text_speed(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_speed");
    if (!id) return Variant();
    // The value -1 is allowed because a negative speed makes TextPrint use the default speed from
    // the script globals.
    if (auto v = arg_int_in(args, 1, -1, 300000)) text_manager(world).set_speed(*id, *v);
    return Variant();
}

Result<Variant> text_pause(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_pause");
    if (!id) return Variant();
    TextSlot& slot = text_manager(world).slots[*id];
    // A missing or Nil second argument makes this a query that answers 0 or 1. Otherwise only 0
    // and 1 are accepted, and the call gives Nil.
    if (arg(args, 1).is_nil()) return Variant::from_int(slot.paused ? 1 : 0);
    if (auto v = arg_index(args, 1, 1)) slot.paused = *v != 0;
    return Variant();
}

Result<Variant> text_skip(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_skip");
    if (!id) return Variant();
    // Modes 0..3 are stored as they are. TextPrint waits for typing only in mode 0.
    if (auto v = arg_index(args, 1, 3)) text_manager(world).slots[*id].skip_mode = static_cast<uint8_t>(*v);
    return Variant();
}

// The position of the character list is a parameter because TextSuspendChr passes it as argument 1
// and TextHyphenation as argument 2. Both log under the same name.
Result<Variant> set_no_break(World& world, const SyscallArgs& args, size_t chars_index) {
    auto id = full_id(args, "text_suspend_chr");
    if (!id) return Variant();
    auto chars = arg_text(args, chars_index);
    if (!chars) {
        LOG_DEBUG(kTarget, "text_suspend_chr: invalid chrs type");
        return Variant();
    }
    text_manager(world).slots[*id].set_no_break_chars(*chars);
    return Variant();
}

Result<Variant> text_suspend_chr(World& world, const SyscallArgs& args) { return set_no_break(world, args, 1); }
Result<Variant> text_hyphenation(World& world, const SyscallArgs& args) { return set_no_break(world, args, 2); }

Result<Variant> text_repaint(World& world, const SyscallArgs&) {
    tm::RegistryGlyphProvider glyphs(world.fonts);
    // Covers all slots without forcing them, in contrast to the forced refresh of a single slot in
    // TextPrint.
    tm::refresh_all_text_slots(world.motion_manager, &glyphs, false);
    return Variant();
}

// ---- fonts

Result<Variant> text_font_count_call(World& world, const SyscallArgs&) {
    return Variant::from_int(text_font_count(world));
}

Result<Variant> text_font_get(World& world, const SyscallArgs&) {
    return Variant::from_int(world.fonts.current_font_id);
}

Result<Variant> text_font_set(World& world, const SyscallArgs& args) {
    auto id = arg_int(args, 0);
    if (!id) {
        LOG_DEBUG(kTarget, "text_set_font: invalid id type");
        return Variant();
    }
    if (!font_id_valid(world, *id)) return Variant();
    // The name is looked up before anything is stored, so the current id and name change together
    // or not at all.
    if (auto name = text_font_name(world, *id)) {
        world.fonts.current_font_id = *id;
        world.fonts.current_font_name = std::move(*name);
    }
    return Variant();
}

Result<Variant> text_font_name_call(World& world, const SyscallArgs& args) {
    auto id = arg_int(args, 0);
    if (!id) {
        LOG_DEBUG(kTarget, "text_font_name: invalid id type");
        return Variant();
    }
    // Negative ids are refused here although TextFontSet accepts some of them. An id past the last
    // font has no name and gives Nil.
    if (*id < 0) return Variant();
    if (auto name = text_font_name(world, *id)) return Variant::from_string(std::move(*name));
    return Variant();
}

// ---- printing

int32_t default_text_speed() {
    // The lock must be held until the return value is read, because the pointer refers into the
    // locked globals. A missing or non-Int global counts as speed 0.
    script::LockedGlobals globals = script::lock_globals();
    const Variant* v = globals->find(static_cast<int16_t>(globals->non_volatile));
    return v != nullptr && v->is_int() ? v->int_unchecked() : 0;
}

Result<Variant> read_marker(World& world, const Variant& line) {
    // Only text with a constant id can be marked as read, so a string built at run time gives Nil
    // instead of a boolean.
    auto n = line.const_id();
    if (!n) return Variant();
    return Variant::from_bool(text_manager(world).mark_read(*n));
}

Result<Variant> text_print(World& world, const SyscallArgs& args) {
    auto id = full_id(args, "text_print");
    if (!id) return Variant();
    const Variant& content = arg(args, 1);
    auto text = content.as_text();
    if (!text) {
        LOG_DEBUG(kTarget, "text_print: invalid content type");
        return Variant();
    }
    // 511 bytes pass and 512 are refused. This check precedes every change, so an overlong text
    // leaves the slot and the history as they were.
    if (text->size() > kMaxPrintBytes) {
        LOG_ERROR(kTarget, "text_print: content length >= 512 is not supported");
        return Variant();
    }
    TextManager& manager = text_manager(world);
    TextSlot& slot = manager.slots[*id];
    slot.set_text(*text);
    {
        const resources::HistoryEntry& entry = world.history.current();
        const std::optional<uint32_t> literal = content.const_id();
        // The literal flag tells a real id 0 from the 0 passed for text without one. Ids above
        // INT32_MAX are capped so that the cast cannot turn them negative.
        manager.print_with_translation(
            *id, *text, literal.has_value(), literal ? static_cast<int32_t>(std::min<uint32_t>(*literal, INT32_MAX)) : 0,
            entry.name ? std::optional<std::string_view>(*entry.name) : std::nullopt,
            entry.text ? std::optional<std::string_view>(*entry.text) : std::nullopt);
    }
    store_legacy_last_line(*text, static_cast<int32_t>(*id));
    // Every accepted text becomes the last line of its slot, but only constant strings are noted
    // as printed literals.
    if (content.const_id()) note_printed_literal(*text, static_cast<int32_t>(*id));

    // The forced refresh has to come before the wait test, so that slot.active is read from the
    // slot as laid out with the new text.
    refresh(world, *id, true);

    const bool skipping = (world.input.held & kSkipHeldBit) != 0 || world.input.control_pulse;
    // The thread waits only if the slot is still active, the player is not skipping and the slot's
    // own skip mode is 0. If one of these fails, the script runs on at once.
    bool wait = slot.active && !skipping && slot.skip_mode == 0;
    if (wait) {
        // A slot speed of 0 is used as it is, and only a negative one falls back on the global.
        // Without a positive typing divisor there is nothing to wait for.
        const int32_t s = slot.speed >= 0 ? slot.speed : default_text_speed();
        wait = resources::typing_divisor(s) > 0;
    }
    if (wait) {
        // The slot remembers the thread that the wait request names, so both must be the same one.
        // The wait is queued before the break.
        slot.notify_thread = world.current_thread;
        slot.notify_pending = true;
        world.push_request(script::VmRequest::text_wait(world.current_thread));
        world.push_request(script::VmRequest::brk());
    }
    // The read mark is set whether or not the thread waits, and its answer is the result of the
    // print.
    return read_marker(world, content);
}

Result<Variant> text_test(World& world, const SyscallArgs& args) { return read_marker(world, arg(args, 0)); }

// ---- the page history's view of the slots

// A page is the slot's saved record (text, settings and typing state, no rasters): a restore lays
// the slot out again.
struct SlotPage final : LegacySlotState {
    // Takes the record by value and moves it in, so a caller that passes a temporary avoids a
    // copy.
    explicit SlotPage(TextSlotSnapshotV1 r) : record(std::move(r)) {}
    TextSlotSnapshotV1 record;
};

// Keeps no state of its own: each call works on the World it is given. Pages are shared as const
// objects, so a changed page is always a new one.
class ManagerTextSlots final : public LegacyTextSlots {
public:
    LegacySlotSnapshot snapshot(World& world, uint32_t slot) override {
        TextManager& manager = text_manager(world);
        // A slot number past the manager's slots gives a null page, so callers must be ready for
        // one.
        if (slot >= manager.slots.size()) return nullptr;
        return std::make_shared<const SlotPage>(resources::snapshot_slot(manager.slots[slot]));
    }

    void restore(World& world, uint32_t slot, const LegacySlotState& state, bool refresh_now) override {
        const auto* page = dynamic_cast<const SlotPage*>(&state);
        TextManager& manager = text_manager(world);
        // A state object of another type or a bad slot number is ignored, and the slot keeps its
        // content.
        if (page == nullptr || slot >= manager.slots.size()) return;
        TextSlot& s = manager.slots[slot];
        resources::restore_slot(s, page->record);
        // The scales come from the manager after the restore, so an old page is laid out at the
        // scale in force now.
        s.set_hidpi_scale(manager.hidpi_scale);
        s.set_text_scale(manager.text_scale);
        // Without refresh_now the slot is restored but not laid out here, which lets a caller put
        // off that work.
        if (refresh_now) refresh(world, slot, true);
    }

    LegacySlotSnapshot as_history_page(const LegacySlotState& state, uint32_t text_color,
                                       uint32_t outline_color) override {
        const auto* page = dynamic_cast<const SlotPage*>(&state);
        if (page == nullptr) return nullptr;
        // Works on a copy, since the original page is const and may be shared with other holders.
        TextSlotSnapshotV1 r = page->record;
        r.color1 = rgba(text_color);
        r.color2 = rgba(outline_color);
        // From here on the typing state is set to finished, so a history page appears whole and
        // neither types nor waits. A page saved with 12 of 40 characters shown and 3 wait points
        // gets char_shown 40 and next_wait 3.
        r.speed = 0;
        r.paused = false;
        r.char_shown = r.char_total;
        r.next_wait = r.wait_points.size();
        r.wait_ms = 0;
        r.click_wait = false;
        return std::make_shared<const SlotPage>(std::move(r));
    }
};

// TextReprint and TextRepaint share one function. The size must match the rows, or the remaining
// entries would have an empty name and a null function.
constexpr std::array<SyscallEntry, 24> kEntries = {{
    {"TextBuff", text_buff},
    {"TextClear", text_clear},
    {"TextColor", text_color},
    {"TextFont", text_font},
    {"TextFontCount", text_font_count_call},
    {"TextFontGet", text_font_get},
    {"TextFontName", text_font_name_call},
    {"TextFontSet", text_font_set},
    {"TextFormat", text_format},
    {"TextFunction", text_function},
    {"TextOutSize", text_out_size},
    {"TextPause", text_pause},
    {"TextPos", text_pos},
    {"TextPrint", text_print},
    {"TextReprint", text_repaint},
    {"TextRepaint", text_repaint},
    {"TextShadowDist", text_shadow_dist},
    {"TextSize", text_size},
    {"TextSkip", text_skip},
    {"TextSpace", text_space},
    {"TextSpeed", text_speed},
    {"TextSuspendChr", text_suspend_chr},
    {"TextTest", text_test},
    {"TextHyphenation", text_hyphenation},
}};

}  // namespace

int32_t text_font_count(const World& world) {
    // Counts custom fonts only, and the cap keeps the cast from wrapping to a negative count.
    return static_cast<int32_t>(std::min<size_t>(world.fonts.custom_fonts.size(), INT32_MAX));
}

std::optional<std::string> text_font_name(const World& world, int32_t id) { return world.fonts.font_name(id); }

std::span<const SyscallEntry> text_syscalls() { return kEntries; }

void install_legacy_text_slots() {
    // The adapter is created on the first call and reused, so installing again hands over the same
    // object.
    static const auto slots = std::make_shared<ManagerTextSlots>();
    set_legacy_text_slots(slots);
}

}  // namespace lumo::subsystem::components::syscalls
