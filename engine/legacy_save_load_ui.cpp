/*
 * Holds the state of a paged slot list, paints it into an RGBA image and turns pointer input into
 * a chosen slot. Painting and hit testing derive their coordinates from the same ListLayout
 * formulas, so a box answers to the pointer where it is drawn. State changes do not paint: they
 * set needs_redraw, and the next render has the panel quad call paint and take the new pixels. A
 * choice is deferred in the same way: handle_pointer leaves the slot in selection, and
 * act_on_selection later hands it to the save manager and closes the list.
 */
#include "engine/legacy_save_load_ui.h"

#include "engine/subsystem/resources/save_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "engine/utils/forbidden.h"

namespace lumo::legacy_save_load_ui {

namespace {
constexpr const char* LOG_TARGET = "lumo::legacy_save_load_ui";


using exit_confirm_ui::Align;
using exit_confirm_ui::Letterbox;
using exit_confirm_ui::Rgb;
using exit_confirm_ui::Rgba;
using exit_confirm_ui::RgbaImage;

constexpr Rgba kDimming = {0, 0, 0, 160};
constexpr Rgba kPanel = {238, 238, 238, 245};
constexpr Rgba kPanelBorder = {24, 24, 24, 255};
constexpr Rgba kTitleBar = {48, 72, 112, 255};
constexpr Rgba kCurrentTab = {255, 255, 255, 255};
constexpr Rgba kOtherTab = {188, 196, 212, 255};
constexpr Rgba kListBackground = {248, 248, 248, 255};
constexpr Rgba kListBorder = {32, 32, 32, 255};
constexpr Rgba kSeparator = {96, 96, 96, 255};
constexpr Rgba kHeaderBand = {216, 220, 228, 255};
constexpr Rgba kEscHover = {184, 196, 220, 255};
constexpr Rgba kSelectedRow = {132, 164, 224, 255};
constexpr Rgba kHoverRow = {224, 232, 244, 255};
constexpr Rgba kOddRow = {240, 240, 240, 255};
constexpr Rgba kEvenRow = {248, 248, 248, 255};
constexpr Rgba kRowLine = {220, 220, 220, 255};
constexpr Rgb kWhite = {255, 255, 255};
constexpr Rgb kBlack = {0, 0, 0};
constexpr Rgb kGrey = {96, 96, 96};

// The header band starts at 82 and is 18 units high, so the rows begin where it ends. Both paint
// and row_at use this value, which keeps drawn rows and hit rows together.
constexpr int32_t kListTop = 100;  // first row's top

}  // namespace

// The header spells the number out itself. take_menu_request passes on the value of
// save_menu.take() unchanged, so callers comparing it with kNoMenuRequest depend on the two
// constants being equal.
static_assert(kNoMenuRequest == subsystem::SaveMenuRequest::kNone);

void request_menu(World& world, uint8_t mode) { world.save_menu.request(mode); }
uint8_t take_menu_request(World& world) { return world.save_menu.take(); }
void set_menu_active(World& world, uint8_t active) { world.save_menu.active = active; }
bool menu_active(const World& world) { return world.save_menu.active != 0; }

// At the smallest canvas, 448 × 460, rows are 300 / 25 = 12 units and tabs 384 / 8 = 48, exactly
// the two lower bounds. The rows then end at 100 + 25 × 12 = 400, above the ESC button at 412. At
// 1280 × 720 the same sums give rows of 22, tabs of 152 and columns of 510 and 340.
ListLayout ListLayout::of(uint32_t layout_width, uint32_t layout_height) {
    ListLayout l;
    // Clamping happens while the value is still unsigned, so a huge size cannot turn negative in
    // the cast and zero becomes 1.
    l.width = static_cast<int32_t>(std::clamp<uint32_t>(layout_width, 1, INT32_MAX / 2));
    l.height = static_cast<int32_t>(std::clamp<uint32_t>(layout_height, 1, INT32_MAX / 2));
    l.row_height = std::max((l.height - 160) / 25, 12);
    l.tab_width = std::max((l.width - 64) / 8, 48);
    l.title_column = static_cast<int32_t>(0.42 * (l.width - 64));
    l.scene_column = static_cast<int32_t>(0.28 * (l.width - 64));
    return l;
}

std::optional<uint32_t> ListLayout::row_at(int32_t x, int32_t y) const {
    // The test for y above the list has to come before the division: integer division truncates
    // towards zero, so y = 95 would otherwise count as row 0.
    if (x < 32 || x >= width - 32 || y < kListTop) return std::nullopt;
    // With rows of 22 units, y = 143 gives 43 / 22 = 1, the second row.
    const int64_t r = (int64_t{y} - kListTop) / row_height;
    if (r >= kRowsPerPage) return std::nullopt;
    return static_cast<uint32_t>(r);
}

std::optional<uint32_t> ListLayout::tab_at(int32_t x, int32_t y) const {
    if (y < 52 || y >= 74 || x < 32) return std::nullopt;
    const int64_t i = (int64_t{x} - 32) / tab_width;
    // The last two units of a tab's width are the gap before the next tab and hit nothing. With
    // tabs of 152 units, x = 181 is still tab 0, x = 182 and 183 fall in the gap, and x = 184
    // starts tab 1.
    if (i >= kPages || (int64_t{x} - 32) % tab_width >= tab_width - 2) return std::nullopt;
    return static_cast<uint32_t>(i);
}

bool ListLayout::on_esc(int32_t x, int32_t y) const {
    // The same 60 × 22 rectangle that paint draws at (W − 94, H − 48); the two must be changed
    // together.
    return x >= width - 94 && x < width - 34 && y >= height - 48 && y < height - 26;
}

std::string save_time_text(const subsystem::resources::SaveDate& d) {
    // A zero-filled date fails on the year and gives an empty text, so the row shows no time
    // rather than a meaningless one.
    const bool plausible = d.year >= 2000 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
                           d.day <= 31 && d.hour <= 23 && d.minute <= 59;
    if (!plausible) return {};
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute);
}

// Fills the texts in stages and returns early with what is known so far. Slot 7 starts as "008.
// <EMPTY>" and stays so, with exists false, when it is out of range or absent. A slot that exists
// but has no header data keeps that title with exists true, so it is drawn black like a normal
// save.
RowTexts row_texts(const subsystem::resources::SaveManager& saves, uint32_t slot) {
    RowTexts t;
    t.title = fmt::format("{:03}. <EMPTY>", slot + 1);
    if (slot >= kListedSlots || !saves.slot_exists(slot)) return t;
    t.exists = true;
    const subsystem::resources::SaveSlotMeta* meta = saves.slot_meta(slot);
    if (meta == nullptr) return t;
    // A title made only of white space would look like a missing one, so it gets the placeholder
    // too. Scene and time are still filled in. A title that is not blank is shown untrimmed.
    const bool blank = utils::trim_unicode_white_space(meta->title).empty();
    t.title = fmt::format("{:03}. {}", slot + 1, blank ? std::string_view("<EMPTY>") : std::string_view(meta->title));
    t.scene = meta->scene_title;
    t.time = save_time_text(meta->date);
    return t;
}

Result<LegacySaveLoadUi> LegacySaveLoadUi::create(const GpuContext& gpu, std::optional<exit_confirm_ui::FaceHandle> font) {
    LegacySaveLoadUi ui;
    ui.font_ = std::move(font);
    ui.quad_ = TRY(rendering::PanelQuad::create(gpu, "legacy_save_load_ui", {0, 0, 0, 0}, "save/load list"));
    return ui;
}

// Leaves quad_ empty, which is the condition render checks before touching the GPU.
LegacySaveLoadUi LegacySaveLoadUi::without_gpu(std::optional<exit_confirm_ui::FaceHandle> font) {
    LegacySaveLoadUi ui;
    ui.font_ = std::move(font);
    return ui;
}

// Clears what an earlier opening left behind, so an old press or choice cannot act on the new
// list. It does not touch the world's menu-active flag; that is up to the caller.
void LegacySaveLoadUi::open_at(uint8_t new_mode, uint32_t target_slot) {
    open = true;
    open_pending = true;
    mode = new_mode;
    selection.reset();
    hover_row.reset();
    pressed_row.reset();
    esc_hover = false;
    const uint32_t slot = target_slot < kListedSlots ? target_slot : 0;
    // Slot 137 opens page 5 at row 12, since 5 × 25 + 12 = 137.
    page = slot / kRowsPerPage;
    row = slot % kRowsPerPage;
    needs_redraw = true;
}

// Resets the list's own state only. The world's menu-active flag stays set unless the caller
// clears it, as close_menu and act_on_selection do. The page and row are kept, but open_at
// overwrites them.
void LegacySaveLoadUi::close() {
    open = false;
    open_pending = false;
    selection.reset();
    hover_row.reset();
    pressed_row.reset();
    esc_hover = false;
}

void LegacySaveLoadUi::close_menu(World& world) {
    close();
    set_menu_active(world, 0);
}

RgbaImage LegacySaveLoadUi::paint(const World& world, uint32_t canvas_width, uint32_t canvas_height,
                                  uint32_t output_width, uint32_t output_height) const {
    // handle_pointer must call layout_canvas with the same minimum sizes, or clicks would be
    // tested against a different layout from the one painted here.
    const auto [lw, lh] = exit_confirm_ui::layout_canvas(canvas_width, canvas_height, kMinLayoutWidth, kMinLayoutHeight);
    const ListLayout l = ListLayout::of(lw, lh);
    const Letterbox t = Letterbox::of(lw, lh, output_width, output_height);
    const exit_confirm_ui::FaceHandle* face = font_ ? &*font_ : nullptr;
    const int32_t W = l.width, H = l.height, c1 = l.title_column, c2 = l.scene_column;
    // Text sizes are given in layout units and scaled like the boxes, but never fall below one
    // output pixel in a very small window.
    const auto size = [&](double px) { return static_cast<float>(std::max(px * t.s, 1.0)); };
    RgbaImage image = RgbaImage::transparent(output_width, output_height);
    // A logical rectangle filled, stroked or holding a line of text.
    const auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h, Rgba c) {
        exit_confirm_ui::fill_rect(image, t.x(x), t.y(y), t.len(w), t.len(h), c);
    };
    const auto stroke = [&](int32_t x, int32_t y, int32_t w, int32_t h, Rgba c) {
        exit_confirm_ui::stroke_rect(image, t.x(x), t.y(y), t.len(w), t.len(h), c);
    };
    const auto text = [&](int32_t x, int32_t y, int32_t w, int32_t h, Rgb c, std::string_view s, double px,
                          Align align = Align::Left) {
        exit_confirm_ui::draw_text(face, image, t.x(x), t.y(y), t.len(w), t.len(h), c, s, size(px), align);
    };

    // Drawing order matters from here on: later boxes are laid over earlier ones, so backgrounds
    // come before their borders and texts.
    fill(0, 0, W, H, kDimming);
    fill(24, 18, W - 48, H - 36, kPanel);
    stroke(24, 18, W - 48, H - 36, kPanelBorder);
    fill(25, 19, W - 50, 28, kTitleBar);
    text(34, 22, W - 68, 20, kWhite, mode == subsystem::SaveMenuRequest::kSave ? "SAVE" : "LOAD", 16);

    for (uint32_t i = 0; i < kPages; ++i) {
        const int32_t x = 32 + static_cast<int32_t>(i) * l.tab_width;
        fill(x, 52, l.tab_width - 2, 22, i == page ? kCurrentTab : kOtherTab);
        stroke(x, 52, l.tab_width - 2, 22, kPanelBorder);
        text(x + 2, 54, l.tab_width - 6, 18, kBlack, fmt::format("PAGE{}", i + 1), 12, Align::Centre);
    }

    fill(32, 82, W - 64, H - 142, kListBackground);
    stroke(32, 82, W - 64, H - 142, kListBorder);
    fill(32 + c1, 82, 1, H - 142, kSeparator);
    fill(32 + c1 + c2, 82, 1, H - 142, kSeparator);
    fill(32, 82, W - 64, 18, kHeaderBand);
    // The time text starts at c1 + c2 + 36 and this width makes it end at W − 36. At W = 1280 with
    // columns of 510 and 340 it is 358 units wide, from 886 to 1244.
    const int32_t time_width = W - c1 - c2 - 72;
    text(36, 83, c1 - 8, 16, kBlack, "TITLE", 12);
    text(c1 + 36, 83, c2 - 8, 16, kBlack, "SCENE", 12);
    text(c1 + c2 + 36, 83, time_width, 16, kBlack, "TIME", 12);

    const auto& saves = world.save_manager;
    for (uint32_t r = 0; r < kRowsPerPage; ++r) {
        const int32_t y = kListTop + static_cast<int32_t>(r) * l.row_height;
        // Selection wins over hover, and hover over the stripes. The row index is not tied to a
        // page, so after a page change the same row is highlighted on the new page. An empty
        // hover_row equals no row.
        const Rgba background = r == row ? kSelectedRow : hover_row == r ? kHoverRow : (r % 2 ? kOddRow : kEvenRow);
        fill(33, y, W - 66, l.row_height, background);
        fill(32, y + l.row_height - 1, W - 64, 1, kRowLine);
        // Page 2, row 3 shows slot 2 × 25 + 3 = 53, the same sum handle_pointer uses for a chosen
        // row.
        const RowTexts texts = row_texts(saves, page * kRowsPerPage + r);
        const Rgb colour = texts.exists ? kBlack : kGrey;
        text(36, y + 1, c1 - 8, l.row_height - 2, colour, texts.title, 11);
        text(c1 + 36, y + 1, c2 - 8, l.row_height - 2, colour, texts.scene, 11);
        text(c1 + c2 + 36, y + 1, time_width, l.row_height - 2, colour, texts.time, 11);
    }

    fill(W - 94, H - 48, 60, 22, esc_hover ? kEscHover : kHeaderBand);
    stroke(W - 94, H - 48, 60, 22, kListBorder);
    text(W - 92, H - 46, 56, 18, kBlack, "ESC", 12, Align::Centre);

    std::string_view hint = "Enter: load selected slot, Esc: cancel";
    // Whether the save data is ready is part of the picture, so render tracks this same condition
    // to know when the hint has gone stale.
    if (mode == subsystem::SaveMenuRequest::kSave) {
        hint = saves.pending_image || saves.staged_save ? "Enter: save to selected slot, Esc: cancel"
                                                         : "Preparing save data...";
    }
    // The hint ends at W − 102, eight units left of the ESC button.
    text(34, H - 46, W - 136, 18, kBlack, hint, 12);
    return image;
}

void LegacySaveLoadUi::render(const GpuContext& gpu, const World& world, uint32_t canvas_width, uint32_t canvas_height,
                              uint32_t output_width, uint32_t output_height) {
    if (!open || !quad_) return;
    // The save footer changes when the frame loop has staged the save data.
    const bool save_ready = world.save_manager.pending_image || world.save_manager.staged_save;
    if (save_ready != save_ready_shown_) needs_redraw = true;
    const auto painter = [&](uint32_t w, uint32_t h) { return paint(world, canvas_width, canvas_height, w, h).rgba; };
    // When refresh returns false the flags below stay untouched, so a requested redraw remains
    // pending for the next call. save_ready_shown_ therefore describes the last picture refresh
    // reported as renewed.
    if (!quad_->refresh(gpu, output_width, output_height, needs_redraw, painter, LOG_TARGET, "save/load list")) return;
    save_ready_shown_ = save_ready;
    needs_redraw = false;
    ++redraws;
}

bool LegacySaveLoadUi::handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height,
                                      uint32_t canvas_width, uint32_t canvas_height, double x, double y, World& world) {
    using namespace exit_confirm_ui;
    if (!open) return false;
    const auto [lw, lh] = layout_canvas(canvas_width, canvas_height, kMinLayoutWidth, kMinLayoutHeight);
    const auto point = map_pointer(surface_width, surface_height, lw, lh, x, y);
    // The pointer has no layout point here. The event is still consumed, but hover is dropped, and
    // a release or cancel ends the press so that it cannot be completed later. A mere move keeps
    // the press, so the pointer may leave and come back before releasing.
    if (!point) {
        hover_row.reset();
        esc_hover = false;
        if (phase != kPointerMove) pressed_row.reset();
        needs_redraw = true;
        return true;
    }
    const ListLayout l = ListLayout::of(lw, lh);
    const auto [px, py] = *point;
    const std::optional<uint32_t> r = l.row_at(px, py);
    const bool esc = l.on_esc(px, py);
    if (r != hover_row || esc != esc_hover) {
        hover_row = r;
        esc_hover = esc;
        needs_redraw = true;
    }
    // Handled before the switch so that closing wins over the row and tab handling. Any phase but
    // a move closes the list, including the release of a press that began elsewhere.
    if (esc && phase != kPointerMove) {
        close_menu(world);
        return true;
    }
    switch (phase) {
        case kPointerPress:
            // Also stores an empty value when the press misses the rows, so pressing a tab forgets
            // an earlier row press.
            pressed_row = r;
            if (r) {
                row = *r;
                needs_redraw = true;
            } else if (const auto tab = l.tab_at(px, py); tab && *tab != page) {
                page = *tab;
                needs_redraw = true;
            }
            break;
        case kPointerRelease:
            // Press and release must be on the same row; dragging to another row chooses nothing.
            // The slot is only recorded here, for act_on_selection to pick up.
            if (r && pressed_row == r) selection = page * kRowsPerPage + *r;
            pressed_row.reset();
            break;
        case kPointerCancel:
            pressed_row.reset();
            break;
        default:
            break;
    }
    return true;
}

bool act_on_selection(LegacySaveLoadUi& list, World& world) {
    if (!list.open || !list.selection) return false;
    const uint32_t slot = *list.selection;
    auto& sm = world.save_manager;
    // Saving does not check whether the slot exists, because an empty slot is a valid target.
    if (list.mode == subsystem::SaveMenuRequest::kSave) {
        sm.request_write(slot);
        LOG_INFO(LOG_TARGET, "save/load list: saving into slot {}", slot);
    } else {
        if (!sm.slot_exists(slot)) {
            // Dropping the choice keeps a missing slot from being tried again on the next call,
            // and the list stays open for another one.
            list.selection.reset();
            return false;
        }
        sm.load_requested = true;
        sm.load_slot = static_cast<int32_t>(slot);
        world.motion_manager.dissolve2.start_load_transition();
        LOG_INFO(LOG_TARGET, "save/load list: loading slot {}", slot);
    }
    // Closing also clears selection, so calling this function again does not start the same save
    // or load twice.
    list.close();
    set_menu_active(world, 0);
    return true;
}

// Needs the quad made by create. On a list from without_gpu quad_ is empty, so neither this nor
// bind_group may be called.
rendering::Mesh LegacySaveLoadUi::mesh() const { return quad_->mesh(); }

const std::shared_ptr<gpu::BindGroup>& LegacySaveLoadUi::bind_group() const { return quad_->bind_group(); }

}  // namespace lumo::legacy_save_load_ui
