#include "engine/subsystem/resources/text_manager.h"

#include "engine/subsystem/resources/text_manager/layout.h"
#include "engine/subsystem/resources/text_manager/translation_filters.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

constexpr uint32_t kReadTextBits = kReadTextWords * 32;

void reset_typing(TextSlot& s) {
    s.total_units = s.visible_units = s.revealed_units = 0;
    s.typing_acc = 0;
    s.elapsed_ms = 0;
    s.wait_ms = 0;
    s.wait_points.clear();
    s.next_wait = 0;
    s.click_wait = false;
}

uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// ---- TextSlot

void TextSlot::invalidate() {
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
    float v = std::isfinite(scale) ? std::clamp(scale, 0.5f, 2.0f) : 1.0f;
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
    notify_thread.reset();
    notify_pending = false;
    invalidate();
    relayout = true;
    dirty = true;
}

void TextSlot::set_no_break_chars(std::string_view chars) {
    no_break_chars.clear();
    for (size_t i = 0; i < chars.size();) no_break_chars.push_back(utils::next_code_point(chars, i));
    mark_changed();
}

bool TextSlot::typing_done() const {
    return visible_units >= total_units && next_wait >= wait_points.size() && wait_ms == 0 && !click_wait;
}

// ---- snapshots

namespace {

// The saved fields, one list for both directions (the slot and its snapshot name them alike).
template <typename To, typename From>
void copy_saved_fields(To& to, const From& from) {
    to.carried = from.carried;
    to.no_break_chars = from.no_break_chars;
    to.source_text = from.source_text;
    to.layout_text = from.layout_text;
    to.font_id = from.font_id;
    to.ruby_font_id = from.ruby_font_id;
    to.text_color = from.text_color;
    to.outline_color = from.outline_color;
    to.shadow_color = from.shadow_color;
    to.speed = from.speed;
    to.font_size = from.font_size;
    to.ruby_size = from.ruby_size;
    to.outline = from.outline;
    to.ruby_outline = from.ruby_outline;
    to.shadow = from.shadow;
    to.gaiji_markup = from.gaiji_markup;
    to.ruby_markup = from.ruby_markup;
    to.wait_markup = from.wait_markup;
    to.skip_mode = from.skip_mode;
    to.paused = from.paused;
    to.line_spacing = from.line_spacing;
    to.char_spacing = from.char_spacing;
    to.left_margin = from.left_margin;
    to.hang_margin = from.hang_margin;
    to.ruby_gap = from.ruby_gap;
    to.ruby_spacing = from.ruby_spacing;
    to.cursor_x = from.cursor_x;
    to.cursor_y = from.cursor_y;
    to.box_w = from.box_w;
    to.box_h = from.box_h;
    to.active = from.active;
    to.elapsed_ms = from.elapsed_ms;
    to.total_units = from.total_units;
    to.visible_units = from.visible_units;
    to.wait_points = from.wait_points;
    to.next_wait = from.next_wait;
    to.wait_ms = from.wait_ms;
    to.click_wait = from.click_wait;
}

}  // namespace

TextSlotSnapshotV1 snapshot_slot(const TextSlot& s) {
    TextSlotSnapshotV1 r;
    copy_saved_fields(r, s);
    r.dirty = s.dirty;
    return r;
}

void restore_slot(TextSlot& s, const TextSlotSnapshotV1& r) {
    copy_saved_fields(s, r);
    s.hidpi_scale = 1.0f;
    s.invalidate();
    s.typing_acc = 0;
    s.revealed_units = 0;
    s.relayout = true;
    s.items = text_manager::tokenize_markup(s.layout_text, s.gaiji_markup, s.ruby_markup, s.wait_markup);
    if (s.total_units != 0 && s.total_units < s.visible_units) s.visible_units = s.total_units;
    s.dirty = true;
}

// ---- TextManager

int64_t typing_divisor(int32_t speed) { return speed >= 1 && speed <= 10 ? int64_t{speed} * 1000 : speed; }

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
    s.visible_units = speed != 0 ? 0 : s.total_units;
    s.mark_changed();
}

void TextManager::advance_typing(uint32_t ms, int32_t default_speed, bool resume) {
    for (TextSlot& s : slots) {
        if (!s.active || s.paused) continue;
        if (s.click_wait) {
            if (!resume) continue;
            s.typing_acc = 0;
            s.click_wait = false;
            s.dirty = true;
        }
        if (s.wait_ms != 0) {
            if (s.wait_ms > ms) {
                s.wait_ms -= ms;
                continue;
            }
            s.wait_ms = 0;
            s.typing_acc = 0;
        }
        const int64_t d = typing_divisor(s.speed < 0 ? default_speed : s.speed);
        uint64_t target = s.total_units;
        if (d <= 0) {
            if (s.visible_units == target) continue;
        } else {
            s.elapsed_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.elapsed_ms} + ms, UINT32_MAX));
            constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
            const int64_t add = int64_t{ms} * 1000;
            s.typing_acc = s.typing_acc > kMax - add ? kMax : s.typing_acc + add;
            const int64_t n = s.typing_acc / d;
            s.typing_acc %= d;
            if (n == 0) continue;
            target = std::min(add_sat(s.visible_units, static_cast<uint64_t>(n)), s.total_units);
        }
        if (s.next_wait < s.wait_points.size()) {
            const TextWaitPoint& w = s.wait_points[s.next_wait];
            if (w.pos > s.visible_units && w.pos <= target) {
                s.typing_acc = 0;
                if (w.value < 0) {
                    s.click_wait = true;
                } else if (w.value > 0) {
                    s.wait_ms = static_cast<uint32_t>(w.value);
                }
                ++s.next_wait;
                target = w.pos;
            }
        }
        if (target != s.visible_units) {
            s.visible_units = target;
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
        s.next_wait = s.wait_points.size();
        if (!s.relayout) text_manager::reveal(s);
        s.dirty = true;
    }
}

std::vector<uint32_t> TextManager::take_finished_waits() {
    std::vector<uint32_t> threads;
    for (TextSlot& s : slots) {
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
    if (!text_manager::contains_letter(line)) return;
    std::optional<std::string> who;
    if (speaker) {
        std::string name = text_manager::plain_normalized_text(*speaker);
        if (!name.empty()) who = std::move(name);
    }
    history_text = line;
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
    if (!known || known->empty()) known = history_text;
    std::optional<std::string> speaker =
        pending_speaker ? std::optional(tm::plain_normalized_text(*pending_speaker)) : std::nullopt;
    if (!speaker || speaker->empty()) speaker = history_speaker;

    const TextSlot& slot = slots[id];
    const bool message = (known && *known == line) || slot.speed != 0 ||
                         (!script_uses_history_set && slot.box_w >= 240 && slot.box_h >= 48);
    if (message) {
        std::vector<std::string> upcoming;
        if (from_literal && translation.lookahead && literal_offset > 0) {
            upcoming = tm::Translation::upcoming_lines(*translation.lookahead, static_cast<uint32_t>(literal_offset),
                                                       line, tm::kTranslationNextLimit);
        }
        std::optional<std::string_view> who;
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
    translation.queue_text(shown, slot.box_h <= 64 && slot.box_w >= 80 ? tm::kEntryLabel : tm::kEntryInterface);
}

void TextManager::apply_font_config(const text_manager::TranslationUpdate& update) {
    using Change = text_manager::TranslationUpdate::Change;
    if (update.fonts_dir) shaping_fonts.add_font_dir(*update.fonts_dir);
    if (update.font_path.kind == Change::Kind::Cleared) {
        shaping_fonts.set_override_font(std::nullopt, update.face_index);
    } else if (update.font_path.kind == Change::Kind::Set) {
        shaping_fonts.set_override_font(update.font_path.value, update.face_index);
    }
    if (update.changed) invalidate_slots_with_content();
}

void TextManager::invalidate_slots_with_content() {
    for (TextSlot& s : slots) {
        if (!s.active || (s.layout_text.empty() && s.items.empty())) continue;
        s.invalidate();
        s.relayout = true;
        s.dirty = true;
    }
}

bool TextManager::mark_read(uint32_t line) {
    if (line >= kReadTextBits || read_text.size() < kReadTextWords) return false;
    uint32_t& word = read_text[line / 32];
    const uint32_t bit = uint32_t{1} << (line % 32);
    const bool unread = (word & bit) == 0;
    word |= bit;
    return unread;
}

}  // namespace lumo::subsystem::resources
