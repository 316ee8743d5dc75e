/*
 * Keeps the text slots' contents and typing state and passes printed text on to the translation
 * side. Printing tokenises the text and resets the counters; each typing step then turns
 * milliseconds into visible units, halts at wait points, and lets the threads waiting for the end
 * be collected once typing is done. Changes to a slot only drop its rasters and raise `relayout`
 * and `dirty`; units are revealed directly only while no new layout is due. Saved slots go through
 * one shared field list in both directions, and what it leaves out is rebuilt or reset on restore.
 */
#include "engine/subsystem/resources/text_manager.h"

#include "engine/subsystem/resources/text_manager/layout/layout.h"
#include "engine/subsystem/resources/text_manager/translation/filters.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

constexpr uint32_t kReadTextBits = kReadTextWords * 32;

// With every counter at zero and no wait points left, `typing_done` holds at once for a slot reset
// this way, as long as no new text gives it units.
void reset_typing(TextSlot& s) {
    s.total_units = s.visible_units = s.revealed_units = 0;
    s.typing_acc = 0;
    s.elapsed_ms = 0;
    s.wait_ms = 0;
    s.wait_points.clear();
    s.next_wait = 0;
    s.click_wait = false;
}

// Compares before adding, so the sum cannot wrap: a wrapped target would be smaller than the units
// already visible and hide text again.
uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// ---- TextSlot

void TextSlot::invalidate() {
    // The visible count stays as it is while the revealed count goes to zero: typing keeps its
    // place, but nothing of it is drawn any more.
    full_raster = {};
    shown_raster = {};
    glyph_boxes.clear();
    revealed_units = 0;
    trim_x = trim_y = 0;
    raster_w = raster_h = 0;
    picture_in_graph = false;
}

void TextSlot::mark_changed() {
    if (has_raster()) invalidate();
    relayout = true;
    dirty = true;
}

void TextSlot::set_text_scale(float scale) {
    // NaN is caught first because `clamp` would hand it through. Otherwise 3.0 becomes 2.0 and 0.1
    // becomes 0.5.
    float v = std::isfinite(scale) ? std::clamp(scale, 0.5f, 2.0f) : 1.0f;
    // Compared with the stored scale, which a tiny change does not replace, so several small steps
    // in one direction still add up to a change.
    if (std::fabs(v - text_scale) <= 0.0001f) return;
    text_scale = v;
    if (active || box_w != 0 || box_h != 0) mark_changed();
}

void TextSlot::set_hidpi_scale(float scale) {
    float v = std::isfinite(scale) && scale > 1.0f ? scale : 1.0f;
    if (std::fabs(v - hidpi_scale) <= 1.1920929e-7f) return;
    hidpi_scale = v;
    if (active || box_w != 0 || box_h != 0) mark_changed();
}

void TextSlot::set_text(std::string_view text) {
    // The three switches are read now. Changing one later leaves these items as they are until the
    // text is tokenised again.
    items = text_manager::tokenize_markup(text, gaiji_markup, ruby_markup, wait_markup);
    source_text.assign(text);
    layout_text.assign(text);
    total_units = visible_units = 0;
    wait_points.clear();
    next_wait = 0;
    wait_ms = 0;
    click_wait = false;
    typing_acc = 0;
    elapsed_ms = 0;
    // A thread waiting on the old text is dropped, so a caller that wants a wake-up for the new
    // text must register it after this call.
    notify_thread.reset();
    notify_pending = false;
    invalidate();
    relayout = true;
    dirty = true;
}

void TextSlot::set_no_break_chars(std::string_view chars) {
    no_break_chars.clear();
    // `next_code_point` moves `i` past the bytes it read, which is why the loop has no step of its
    // own.
    for (size_t i = 0; i < chars.size();) no_break_chars.push_back(utils::next_code_point(chars, i));
    mark_changed();
}

bool TextSlot::typing_done() const {
    // Visible units alone are not enough: a wait at the very end of the text has all units shown
    // but must still run out or be clicked away.
    return visible_units >= total_units && next_wait >= wait_points.size() && wait_ms == 0 && !click_wait;
}

// ---- snapshots

namespace {

// The record's times are signed. Without the cap a large time would turn negative when saved, and
// `non_negative` would then load it as 0.
int32_t saturated_i32(uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); }
uint32_t non_negative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

template <typename To, typename From>
void assign_as(To& to, const From& from) {
    to = static_cast<To>(from);
}

// The fields the record and the slot share, each pair named once for both directions:
// `copy(record_field, slot_field)` copies one way, converting to the destination's type. The two
// times convert differently each way and stay with the callers.
template <typename Record, typename Slot, typename Copy>
void shared_saved_fields(Record& r, Slot& s, Copy copy) {
    // Apart from the two times, a slot field missing from this list is not saved. The markup
    // items, for one, are made again from `layout_text` in `restore_slot`.
    copy(r.carried, s.carried);
    copy(r.no_break_chars, s.no_break_chars);
    copy(r.source_text, s.source_text);
    copy(r.layout_text, s.layout_text);
    copy(r.font, s.font_id);
    copy(r.ruby_font, s.ruby_font_id);
    copy(r.size, s.font_size);
    copy(r.ruby_size, s.ruby_size);
    copy(r.outline, s.outline);
    copy(r.outline2, s.ruby_outline);
    copy(r.shadow, s.shadow);
    copy(r.color1, s.text_color);
    copy(r.color2, s.outline_color);
    copy(r.color3, s.shadow_color);
    copy(r.switch_a, s.gaiji_markup);
    copy(r.switch_b, s.ruby_markup);
    copy(r.switch_c, s.wait_markup);
    copy(r.space_x, s.char_spacing);
    copy(r.space_y, s.line_spacing);
    copy(r.format_1, s.hang_margin);
    copy(r.format_2, s.left_margin);
    copy(r.format_3, s.ruby_spacing);
    copy(r.format_4, s.ruby_gap);
    copy(r.skip_mode, s.skip_mode);
    copy(r.paused, s.paused);
    copy(r.pos_x, s.cursor_x);
    copy(r.pos_y, s.cursor_y);
    copy(r.buffer_width, s.box_w);
    copy(r.buffer_height, s.box_h);
    copy(r.speed, s.speed);
    copy(r.active, s.active);
    copy(r.dirty, s.dirty);
    copy(r.char_total, s.total_units);
    copy(r.char_shown, s.visible_units);
    copy(r.next_wait, s.next_wait);
    copy(r.click_wait, s.click_wait);
    copy(r.wait_points, s.wait_points);
}

}  // namespace

TextSlotSnapshotV1 snapshot_slot(const TextSlot& s) {
    TextSlotSnapshotV1 r;
    shared_saved_fields(r, s, [](auto& record, const auto& slot) { assign_as(record, slot); });
    r.elapsed_ms = saturated_i32(s.elapsed_ms);
    r.wait_ms = saturated_i32(s.wait_ms);
    return r;
}

void restore_slot(TextSlot& s, const TextSlotSnapshotV1& r) {
    shared_saved_fields(r, s, [](const auto& record, auto& slot) { assign_as(slot, record); });
    s.elapsed_ms = non_negative(r.elapsed_ms);
    s.wait_ms = non_negative(r.wait_ms);
    // The record holds no scales: this one starts again at 1.0, while `text_scale` keeps the value
    // the slot already had.
    s.hidpi_scale = 1.0f;
    s.invalidate();
    s.typing_acc = 0;
    s.revealed_units = 0;
    s.relayout = true;
    // Has to follow the field copy, since both the text and the markup switches come from the
    // record.
    s.items = text_manager::tokenize_markup(s.layout_text, s.gaiji_markup, s.ruby_markup, s.wait_markup);
    // A saved 25 visible of 20 total becomes 20. With a total of 0 the visible count is left
    // alone.
    if (s.total_units != 0 && s.total_units < s.visible_units) s.visible_units = s.total_units;
    s.dirty = true;
}

// ---- TextManager

int64_t typing_divisor(int32_t speed) { return speed >= 1 && speed <= 10 ? int64_t{speed} * 1000 : speed; }

// Reopens the slot with defaults whatever it held before; only the colours among its type settings
// keep their old values. Speed 0 means that text printed next appears without timed typing.
void TextManager::init_slot(uint32_t id, int32_t w, int32_t h) {
    if (id >= slots.size()) return;
    TextSlot& s = slots[id];
    s.box_w = static_cast<uint16_t>(std::max(w, 0));
    s.box_h = static_cast<uint16_t>(std::max(h, 0));
    s.set_hidpi_scale(hidpi_scale);
    s.set_text_scale(text_scale);
    s.invalidate();
    s.active = true;
    s.elapsed_ms = 0;
    s.source_text.clear();
    s.layout_text.clear();
    s.items.clear();
    s.font_id = s.ruby_font_id = -2;
    s.font_size = 16;
    s.ruby_size = 12;
    s.paused = false;
    s.speed = 0;
    reset_typing(s);
    s.cursor_x = s.cursor_y = s.left_margin = s.hang_margin = 0;
    s.line_spacing = s.char_spacing = s.ruby_gap = s.ruby_spacing = 0;
    s.outline = s.ruby_outline = s.shadow = 0;
    s.gaiji_markup = s.ruby_markup = s.wait_markup = 0;
    s.skip_mode = 0;
    s.no_break_chars.clear();
    s.relayout = true;
    s.dirty = true;
}

// Unlike `init_slot`, this keeps the slot active with its box, fonts, speed and markup switches,
// so new text can be printed into it straight away.
void TextManager::clear_slot(uint32_t id) {
    if (id >= slots.size() || !slots[id].active) return;
    TextSlot& s = slots[id];
    s.invalidate();
    s.layout_clusters.clear();
    s.source_text.clear();
    s.layout_text.clear();
    s.items.clear();
    reset_typing(s);
    s.notify_thread.reset();
    s.rtl = false;
    s.dirty = true;
    s.click_wait = false;
    // There is no text left to lay out, but `dirty` stays raised so that the old picture in the
    // graph buffer gets refreshed.
    s.relayout = false;
    s.notify_pending = false;
}

void TextManager::set_speed(uint32_t id, int32_t speed) {
    if (id >= slots.size()) return;
    TextSlot& s = slots[id];
    s.speed = speed;
    s.elapsed_ms = 0;
    s.click_wait = false;
    s.next_wait = 0;
    s.typing_acc = 0;
    s.revealed_units = 0;
    // Any speed but 0, including a negative one that stands for the default, types the text again
    // from its first unit. The wait points are kept and counted from the first again.
    s.visible_units = speed != 0 ? 0 : s.total_units;
    s.mark_changed();
}

void TextManager::advance_typing(uint32_t ms, int32_t default_speed, bool resume) {
    for (TextSlot& s : slots) {
        if (!s.active || s.paused) continue;
        if (s.click_wait) {
            // Without `resume` the slot takes no time at all from this step, so neither its
            // elapsed time nor its typing moves.
            if (!resume) continue;
            s.typing_acc = 0;
            s.click_wait = false;
            s.dirty = true;
        }
        if (s.wait_ms != 0) {
            // A wait of 100 with a 16 ms step leaves 84. A wait of 30 with a 50 ms step ends, and
            // typing below gets the whole 50.
            if (s.wait_ms > ms) {
                s.wait_ms -= ms;
                continue;
            }
            s.wait_ms = 0;
            s.typing_acc = 0;
        }
        // Zero or a negative result means no timing: the target is the whole text, though a wait
        // point can still cut it short.
        const int64_t d = typing_divisor(s.speed < 0 ? default_speed : s.speed);
        uint64_t target = s.total_units;
        if (d <= 0) {
            if (s.visible_units == target) continue;
        } else {
            s.elapsed_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.elapsed_ms} + ms, UINT32_MAX));
            constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
            const int64_t add = int64_t{ms} * 1000;
            s.typing_acc = s.typing_acc > kMax - add ? kMax : s.typing_acc + add;
            // At speed 5 the divisor is 5000, so a 16 ms step gives 16000 / 5000 = 3 units and
            // carries 1000. The next step has 17000, giving 3 units and 2000. Keeping the
            // remainder stops slow speeds from losing time: at 20000 the first 16 ms show nothing
            // but still count.
            const int64_t n = s.typing_acc / d;
            s.typing_acc %= d;
            if (n == 0) continue;
            target = std::min(add_sat(s.visible_units, static_cast<uint64_t>(n)), s.total_units);
        }
        if (s.next_wait < s.wait_points.size()) {
            const TextWaitPoint& w = s.wait_points[s.next_wait];
            // Only a wait crossed in this step counts. With 4 units visible, a target of 9 and a
            // wait at 7, typing stops at 7 and the time for the other two units is dropped. At
            // most one wait is taken per step.
            if (w.position > s.visible_units && w.position <= target) {
                s.typing_acc = 0;
                if (w.value < 0) {
                    s.click_wait = true;
                } else if (w.value > 0) {
                    s.wait_ms = static_cast<uint32_t>(w.value);
                }
                // Passed as soon as it starts, so it is not met again when it ends; until then
                // `wait_ms` or `click_wait` keeps `typing_done` false.
                ++s.next_wait;
                target = w.position;
            }
        }
        if (target != s.visible_units) {
            s.visible_units = target;
            // While a layout is due, the glyph boxes do not match the text, so only the count
            // moves and drawing is left to the refresh.
            if (!s.relayout) text_manager::reveal(s);
            s.dirty = true;
        }
    }
}

void TextManager::complete_typing() {
    for (TextSlot& s : slots) {
        if (!s.active || s.paused) continue;
        if (s.visible_units == s.total_units && s.wait_ms == 0 && !s.click_wait) continue;
        s.visible_units = s.total_units;
        s.wait_ms = 0;
        s.click_wait = false;
        s.typing_acc = 0;
        // Skips the waits not reached yet; otherwise `typing_done` would stay false and the thread
        // waiting for this slot would not be collected.
        s.next_wait = s.wait_points.size();
        if (!s.relayout) text_manager::reveal(s);
        s.dirty = true;
    }
}

std::vector<uint32_t> TextManager::take_finished_waits() {
    std::vector<uint32_t> threads;
    for (TextSlot& s : slots) {
        // A slot still typing stays pending and is looked at again on the next call. Clearing the
        // fields below makes sure a thread is handed out once per registration.
        if (!s.notify_pending || !s.typing_done()) continue;
        if (s.notify_thread) threads.push_back(*s.notify_thread);
        s.notify_thread.reset();
        s.notify_pending = false;
    }
    return threads;
}

std::string normalized_plain_text(std::string_view text) {
    return text_manager::plain_trimmed_text(text);
}

void TextManager::note_history_line(std::string_view text, std::optional<std::string_view> speaker) {
    std::string line = normalized_plain_text(text);
    // A line without a letter, such as one of punctuation only, leaves the earlier history line
    // and speaker in place.
    if (!text_manager::contains_letter(line)) return;
    std::optional<std::string> who;
    if (speaker) {
        std::string name = text_manager::plain_normalized_text(*speaker);
        if (!name.empty()) who = std::move(name);
    }
    history_text = line;
    // A line without a usable name clears the speaker, so the previous one is not credited with
    // it.
    history_speaker = who;
    translation.note_line(line, who, {});
}

void TextManager::print_with_translation(uint32_t id, std::string_view text, bool from_literal,
                                         int32_t literal_offset, std::optional<std::string_view> pending_speaker,
                                         std::optional<std::string_view> pending_line) {
    namespace tm = text_manager;
    if (id >= slots.size()) return;
    const std::string line = tm::plain_trimmed_text(text);
    if (!tm::contains_letter(line)) return;
    std::optional<std::string> known = pending_line ? std::optional(tm::plain_trimmed_text(*pending_line)) : std::nullopt;
    // The entry being built comes first; if it is missing or trims to nothing, the last history
    // line stands in. Both were normalised the same way as `line`, so plain equality is enough
    // below.
    if (!known || known->empty()) known = history_text;
    std::optional<std::string> speaker =
        pending_speaker ? std::optional(tm::plain_normalized_text(*pending_speaker)) : std::nullopt;
    if (!speaker || speaker->empty()) speaker = history_speaker;

    const TextSlot& slot = slots[id];
    // Any one sign makes it a message: it matches the known history line, its slot types, or the
    // script has no HistorySet and the box is at least 240 x 48. A 400 x 60 box at speed 0 without
    // a match is therefore a message only in a script without HistorySet.
    const bool message = (known && *known == line) || slot.speed != 0 ||
                         (!script_uses_history_set && slot.box_w >= 240 && slot.box_h >= 48);
    if (message) {
        std::vector<std::string> upcoming;
        // The offset is cast to unsigned below, where a negative one would become a huge position,
        // so only positive offsets look ahead.
        if (from_literal && translation.lookahead && literal_offset > 0) {
            upcoming = tm::Translation::upcoming_lines(*translation.lookahead, static_cast<uint32_t>(literal_offset),
                                                       line, tm::kTranslationNextLimit);
        }
        std::optional<std::string_view> who;
        // A printed line that equals the speaker's name is not attributed to itself.
        if (speaker && *speaker != line) who = *speaker;
        translation.note_line(line, who, upcoming);
        return;
    }
    // Interface text goes out in its masked form: the printed text differs from it only when it is a
    // name still hidden behind a leading run of U+FF1F, which must not reach the host.
    const std::string shown = tm::plain_normalized_text(text);
    if (speaker && !shown.empty() && shown == *speaker) {
        translation.queue_text(shown, tm::kEntrySpeaker);
        return;
    }
    // By box shape, 400 x 60 is a label, while 60 x 60 (too narrow) and 200 x 100 (too tall) are
    // interface text.
    translation.queue_text(shown, slot.box_h <= 64 && slot.box_w >= 80 ? tm::kEntryLabel : tm::kEntryInterface);
}

void TextManager::note_restored_text(std::optional<std::string_view> pending_speaker,
                                     std::optional<std::string_view> pending_line) {
    for (uint32_t id = 0; id < slots.size(); ++id) {
        const TextSlot& slot = slots[id];
        if (slot.active && !slot.source_text.empty())
            print_with_translation(id, slot.source_text, false, 0, pending_speaker, pending_line);
    }
}

void TextManager::apply_font_config(const text_manager::TranslationUpdate& update) {
    using Change = text_manager::TranslationUpdate::Change;
    if (update.fonts_dir) shaping_fonts.add_font_dir(*update.fonts_dir);
    // Three cases: cleared removes the override, set replaces it, and anything else leaves the
    // current font alone. Slots are laid out again only when `changed` says so, not because the
    // path was set.
    if (update.font_path.kind == Change::Kind::Cleared) {
        shaping_fonts.set_override_font(std::nullopt, update.face_index);
    } else if (update.font_path.kind == Change::Kind::Set) {
        shaping_fonts.set_override_font(update.font_path.value, update.face_index);
    }
    if (update.changed) invalidate_slots_with_content();
}

void TextManager::invalidate_slots_with_content() {
    for (TextSlot& s : slots) {
        // Typing counters are not touched, so a half-typed slot continues from the same unit after
        // its new layout.
        if (!s.active || (s.layout_text.empty() && s.items.empty())) continue;
        s.invalidate();
        s.relayout = true;
        s.dirty = true;
    }
}

bool TextManager::mark_read(uint32_t line) {
    // False can mean already read or out of range. Literal 100 uses bit 4 of word 3; the first
    // call for it returns true, later ones false.
    if (line >= kReadTextBits || read_text.size() < kReadTextWords) return false;
    uint32_t& word = read_text[line / 32];
    const uint32_t bit = uint32_t{1} << (line % 32);
    const bool unread = (word & bit) == 0;
    word |= bit;
    return unread;
}

}  // namespace lumo::subsystem::resources
