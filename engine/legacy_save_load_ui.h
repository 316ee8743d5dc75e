// The engine-drawn save/load list that scripts of the older engine family open through their menu
// syscalls: the World's menu request, and the list itself.
//
// The list shows 8 pages of 25 slots (slots 0..199) with each slot's title, scene title and save
// time from the save manager's header cache, painted with the text subsystem's face like the quit
// dialog (exit_confirm_ui). Choosing a row (a click on it, or Enter on the selected row) saves into
// it or loads it, as the list was opened for: a save is requested from the save manager
// (`SaveManager::request_write`) and written by the frame loop's save writer
// (engine/subsystem/resources/save_writer.h).
#pragma once

#include "engine/exit_confirm_ui.h"
#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/panel_quad.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lumo::subsystem {
class World;
namespace resources {
class SaveManager;
struct SaveDate;
}  // namespace resources
}  // namespace lumo::subsystem

namespace lumo::legacy_save_load_ui {

using rendering::GpuContext;
using subsystem::World;

// ---- menu request (the World's: set by the menu syscalls on the VM worker, taken once per frame)

inline constexpr uint8_t kNoMenuRequest = 255;
void request_menu(World& world, uint8_t mode);
// The requested mode (kNoMenuRequest for none), reset to none.
uint8_t take_menu_request(World& world);
void set_menu_active(World& world, uint8_t active);
bool menu_active(const World& world);

// ---- the list

inline constexpr uint32_t kRowsPerPage = 25;
inline constexpr uint32_t kPages = 8;
inline constexpr uint32_t kListedSlots = 200;

// The smallest layout canvas that holds the whole list: 25 rows of 12 units inside the list box, above
// the footer and the ESC button, and page tabs of 48 units. A smaller canvas is laid out as the
// smallest canvas of its shape that holds this and scaled down into the window (see
// exit_confirm_ui::layout_canvas), so rows never run into the ESC button.
inline constexpr uint32_t kMinLayoutWidth = 448;
inline constexpr uint32_t kMinLayoutHeight = 460;

// The list's layout values for a layout canvas of W × H units (each at least 1).
struct ListLayout {
    int32_t width = 1, height = 1;
    int32_t row_height = 12;  // max((H − 160) / 25, 12)
    int32_t tab_width = 48;   // max((W − 64) / 8, 48)
    int32_t title_column = 0;  // 0.42 × (W − 64), truncated
    int32_t scene_column = 0;  // 0.28 × (W − 64), truncated

    static ListLayout of(uint32_t layout_width, uint32_t layout_height);
    // The row at a layout point (32 ≤ x < W − 32, 100 ≤ y < 100 + 25 × row height), or nothing.
    std::optional<uint32_t> row_at(int32_t x, int32_t y) const;
    // The page tab at a layout point (tab i spans x 32 + i × tw .. + tw − 2, y 52 .. 74), or nothing.
    std::optional<uint32_t> tab_at(int32_t x, int32_t y) const;
    // Whether the point is on the ESC button (W − 94 ≤ x < W − 34, H − 48 ≤ y < H − 26).
    bool on_esc(int32_t x, int32_t y) const;
};

// The texts of one row: slot number and title, scene title, save time, and whether the slot exists
// (black text) or not (grey).
struct RowTexts {
    std::string title;
    std::string scene;
    std::string time;
    bool exists = false;
};
RowTexts row_texts(const subsystem::resources::SaveManager& saves, uint32_t slot);
// "YYYY/MM/DD hh:mm" for a plausible date (years 2000..9999, months 1..12, days 1..31, hours 0..23,
// minutes 0..59), else empty.
std::string save_time_text(const subsystem::resources::SaveDate& date);

class LegacySaveLoadUi {
public:
    // The list, closed, with its quad and a 1 × 1 transparent texture. `font` is the face all text is
    // drawn with; without one the list draws its boxes only.
    static Result<LegacySaveLoadUi> create(const GpuContext& gpu,
                                           std::optional<exit_confirm_ui::FaceHandle> font = std::nullopt);
    // The same list without GPU objects: it keeps state and paints, and render does nothing (for tools
    // and tests that look at the picture).
    static LegacySaveLoadUi without_gpu(std::optional<exit_confirm_ui::FaceHandle> font = std::nullopt);

    LegacySaveLoadUi(LegacySaveLoadUi&&) noexcept = default;
    LegacySaveLoadUi& operator=(LegacySaveLoadUi&&) noexcept = default;

    // Opens it in `mode` at the page and row of `target_slot` (slot / 25, slot mod 25 for slots below
    // 200, else page 0 row 0), nothing hovered or chosen, marked for redrawing.
    void open_at(uint8_t mode, uint32_t target_slot);
    // Closes it, nothing chosen.
    void close();

    // When open: after a window resize or a change, paints the picture and uploads it.
    void render(const GpuContext& gpu, const World& world, uint32_t canvas_width, uint32_t canvas_height,
                uint32_t output_width, uint32_t output_height);
    // The picture of the current state (what render uploads).
    exit_confirm_ui::RgbaImage paint(const World& world, uint32_t canvas_width, uint32_t canvas_height,
                                     uint32_t output_width, uint32_t output_height) const;

    // Pointer events in window pixels while open: the pointer's row and the ESC button are hovered; a
    // press on a row selects it and a release on the row pressed chooses its slot (`selection`, acted
    // on by `act_on_selection` in the next frame); a press on a page tab shows that page; a press,
    // release or cancel on the ESC button closes the list and the menu. Returns whether the list was
    // open (the event is then consumed).
    bool handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height, uint32_t canvas_width,
                        uint32_t canvas_height, double x, double y, World& world);

    rendering::Mesh mesh() const;
    const std::shared_ptr<gpu::BindGroup>& bind_group() const;

    bool open = false;
    bool open_pending = false;  // the flag beside `open`: set together with it
    uint8_t mode = 0;           // 0 load, 1 save
    uint32_t page = 0;          // 0..7
    uint32_t row = 0;           // the selected row, 0..24
    std::optional<uint32_t> hover_row;
    std::optional<uint32_t> pressed_row;
    bool esc_hover = false;
    std::optional<uint32_t> selection;
    bool needs_redraw = false;
    uint64_t redraws = 0;

private:
    LegacySaveLoadUi() = default;
    void close_menu(World& world);
    std::optional<exit_confirm_ui::FaceHandle> font_;
    std::optional<rendering::PanelQuad> quad_;
    bool save_ready_shown_ = false;  // the picture shows save data as ready
};

// Carries out the row the reader chose in the open list (`selection`): in save mode the save that
// opened the list is written into that slot; in load mode an existing slot is loaded (with the load
// transition) and a missing one is ignored. A chosen row closes the list and the menu. Returns whether
// something was started.
bool act_on_selection(LegacySaveLoadUi& list, World& world);

}  // namespace lumo::legacy_save_load_ui
