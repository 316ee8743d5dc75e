// The 32 text slots: each keeps a printed message, its markup tokens, the slot's layout and typeface
// settings, the two RGBA rasters layout makes (the whole text, and what typing has shown so far) and
// the typing state that reveals the text unit by unit. Setters only change fields and raise two flags
// (`relayout`: lay out again; `dirty`: the graph buffer must be refreshed); the slot refresh
// (text_manager/layout/frame.h) lays out, rasterises and uploads. The manager also keeps the read-text bits,
// the last history line and the scales the host sets.
#pragma once

#include "engine/subsystem/save_records.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"
#include "engine/subsystem/resources/text_manager/layout/markup.h"
#include "engine/subsystem/resources/text_manager/shaping/config.h"
#include "engine/subsystem/resources/text_manager/translation/translation.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {

// Words of the read-text bit set: bit (offset mod 32) of word (offset / 32) is set once the string
// literal at that byte-code offset was shown (2^23 bits; kept in the global save data).
inline constexpr uint32_t kReadTextWords = 262144;

using Rgba = std::array<uint8_t, 4>;

// A wait in a slot's text: `position` reveal units before it, `value` positive for milliseconds,
// negative for the reader's click. The slot keeps the saved record itself.
using TextWaitPoint = WaitPointSnapshotV1;

// Inked box of one drawn glyph (raster pixels) and the reveal units it holds.
struct TextGlyphBox {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t units = 0;
};

// Per-character rectangle in box units, for the host's text-layout export.
struct TextLayoutCluster {
    std::string text;
    uint64_t start = 0;
    float x = 0, y = 0, w = 0, h = 0;
};

struct TextSlot {
    // ---- state
    bool active = false;
    bool dirty = false;
    bool relayout = false;
    bool paused = false;
    bool click_wait = false;
    // Script thread to wake when typing finishes (set by TextPrint) and whether it is still to be
    // collected.
    std::optional<uint32_t> notify_thread;
    bool notify_pending = false;
    bool rtl = false;

    // ---- text
    std::string source_text;
    std::string layout_text;
    std::vector<text_manager::MarkupItem> items;
    std::vector<char32_t> no_break_chars;

    // ---- box (canvas pixels)
    uint16_t box_w = 0, box_h = 0;
    uint16_t cursor_x = 0, cursor_y = 0;
    uint16_t left_margin = 0;
    uint16_t hang_margin = 0;
    int16_t line_spacing = 0;
    int16_t char_spacing = 0;
    int16_t ruby_gap = 0;
    int16_t ruby_spacing = 0;

    // ---- type
    int32_t font_id = 0, ruby_font_id = 0;
    uint8_t font_size = 0, ruby_size = 0;
    uint8_t outline = 0, ruby_outline = 0;  // quarter pixels
    uint8_t shadow = 0;                     // quarter pixels
    Rgba text_color{}, outline_color{}, shadow_color{};
    uint8_t gaiji_markup = 0, ruby_markup = 0, wait_markup = 0;
    uint8_t skip_mode = 0;

    // ---- scales
    float hidpi_scale = 1.0f;
    float text_scale = 1.0f;

    // ---- typing
    int32_t speed = 0;
    uint64_t total_units = 0, visible_units = 0, revealed_units = 0;
    int64_t typing_acc = 0;
    uint32_t elapsed_ms = 0;
    uint32_t wait_ms = 0;
    std::vector<TextWaitPoint> wait_points;
    uint64_t next_wait = 0;

    // ---- output
    std::vector<uint8_t> full_raster;
    std::vector<uint8_t> shown_raster;
    uint32_t raster_w = 0, raster_h = 0;
    int32_t trim_x = 0, trim_y = 0;
    std::vector<TextGlyphBox> glyph_boxes;
    std::vector<TextLayoutCluster> layout_clusters;
    uint32_t carried = 0;
    // The finished picture was handed to the slot's graph buffer (the shown raster is empty because
    // the graph holds it): a refresh without a new layout keeps that picture.
    bool picture_in_graph = false;

    // Drops both rasters and the glyph boxes; zeroes the revealed units, trim and raster size.
    void invalidate();
    bool has_raster() const { return !full_raster.empty() || !shown_raster.empty(); }
    // NaN or infinite: 1.0; else clamped to [0.5, 2.0]. A change above 0.0001 invalidates an active
    // or boxed slot and marks it.
    void set_text_scale(float scale);
    // Not finite or not above 1: 1.0. A change above one f32 epsilon does the same.
    void set_hidpi_scale(float scale);
    // Tokenises the bytes under the slot's switches, stores them as both texts and resets typing.
    void set_text(std::string_view text);
    void set_no_break_chars(std::string_view chars);
    // Marks the drawing changed: invalidates when a raster exists, sets `relayout` and `dirty`.
    void mark_changed();
    // Typing finished: every unit visible, every wait point passed, no timed or click wait.
    bool typing_done() const;
};

// The slot's saved record (engine/subsystem/save_records.h), and the slot put back from one: re-tokenised,
// laid out again and marked for rendering.
TextSlotSnapshotV1 snapshot_slot(const TextSlot& slot);
void restore_slot(TextSlot& slot, const TextSlotSnapshotV1& snapshot);

struct TextManager {
    std::vector<TextSlot> slots = std::vector<TextSlot>(kTextSlotCount);
    std::vector<uint32_t> read_text = std::vector<uint32_t>(kReadTextWords, 0);
    std::optional<std::string> history_text;
    std::optional<std::string> history_speaker;
    float ui_scale = 1.0f;
    float hidpi_scale = 1.0f;
    float text_scale = 1.0f;
    int32_t canvas_width = 0;
    bool hidpi_mode = true;
    // The font selection of shaped text (the host's font path and custom font, and the font settings
    // that translation submissions hand over).
    text_manager::ShapingFontConfig shaping_fonts;
    // Host-supplied translations, their requests and the display switches.
    text_manager::Translation translation;
    // The script's syscall table names HistorySet: message lines are known from the history entries.
    bool script_uses_history_set = false;

    // The slot operations below ignore ids of 32 and more.
    void init_slot(uint32_t id, int32_t w, int32_t h);
    void clear_slot(uint32_t id);
    void set_speed(uint32_t id, int32_t speed);
    // One typing step of every active, unpaused slot: `ms` milliseconds at the default speed
    // (for slots whose speed is negative); `resume` releases click waits.
    void advance_typing(uint32_t ms, int32_t default_speed, bool resume);
    // Every active, unpaused slot still typing or waiting shows all of its text at once.
    void complete_typing();
    // Threads of the slots whose typing has finished (slot order); their notify fields are cleared.
    std::vector<uint32_t> take_finished_waits();
    // The HistorySet line: plain, normalised text and its speaker, kept when the text holds a letter.
    void note_history_line(std::string_view text, std::optional<std::string_view> speaker);

    // The translation side of printing `text` into slot `id` (after `TextSlot::set_text`): a message
    // line becomes the translation state's current line (with its speaker and, for a literal at
    // `literal_offset`, the script's next lines) and may raise a line request; other text (a name, a
    // label) is queued for a batch request. `pending_speaker` and `pending_line` are the message-history
    // entry being built.
    void print_with_translation(uint32_t id, std::string_view text, bool from_literal, int32_t literal_offset,
                                std::optional<std::string_view> pending_speaker,
                                std::optional<std::string_view> pending_line);
    // The translation side of a load: every slot that holds text after the load goes through
    // `print_with_translation` as if just printed (not from a literal, so no lines are read ahead).
    void note_restored_text(std::optional<std::string_view> pending_speaker, std::optional<std::string_view> pending_line);
    // Takes the font settings of a translation update; when it says the displayed text may differ,
    // every active slot with text is invalidated and laid out again.
    void apply_font_config(const text_manager::TranslationUpdate& update);
    // Drops the rasters of every active slot with text and marks it for layout.
    void invalidate_slots_with_content();

    // Marks literal `line` read; whether it was unread before (ids above 8,388,607 have no bit: false).
    bool mark_read(uint32_t line);
};

// Typing divisor: speeds 1..10 count milliseconds per unit (x 1000), larger speeds microseconds.
int64_t typing_divisor(int32_t speed);

// The plain text of a message with "\r\n" and lone "\r" turned into "\n", white space trimmed.
std::string normalized_plain_text(std::string_view text);

// Fonts by script font id (text_manager/fonts/font_registry.h); the World keeps one.
using FontRegistry = text_manager::FontRegistry;

}  // namespace lumo::subsystem::resources
