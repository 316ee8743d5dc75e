// The engine-drawn save/load list that scripts of the older engine family open through their menu
// syscalls, and the frame loop's side of saving: the process-wide menu request, and the save
// writer through which a frame completes a pending save with the thumbnail of the picture.
//
// The list's picture is a plain dimming panel for now (the slot texts are drawn when the text
// subsystem's faces are wired); choosing a row saves into it or loads it, as the list was opened for. The application gets its save writer from its builder; the one a builder starts with
// (`no_slot_writer`) writes no slot files: it answers every pending save as not written, keeps staged
// captures in the save manager and finalises without writing (logged at warn once per slot).
#pragma once

#include "engine/lumo_render/render_target.h"
#include "engine/rendering/gpu_context.h"
#include "engine/rendering/panel_quad.h"
#include "engine/rendering/pipelines.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumo::subsystem {
class World;
}

namespace lumo::legacy_save_load_ui {

using rendering::GpuContext;
using subsystem::World;

// ---- menu request (set by the menu syscalls on the VM worker, taken once per frame)

inline constexpr uint8_t kNoMenuRequest = 255;
void request_menu(uint8_t mode);
// The requested mode (kNoMenuRequest for none), reset to none.
uint8_t take_menu_request();
void set_menu_active(uint8_t active);
bool menu_active();

// ---- the list

inline constexpr uint32_t kRowsPerPage = 25;
inline constexpr uint32_t kListedSlots = 200;

class LegacySaveLoadUi {
public:
    // The list, closed, with its quad and panel texture; `text_face` is not used yet (may be null).
    static Result<LegacySaveLoadUi> create(const GpuContext& gpu, const void* text_face = nullptr);

    LegacySaveLoadUi(LegacySaveLoadUi&&) noexcept = default;
    LegacySaveLoadUi& operator=(LegacySaveLoadUi&&) noexcept = default;

    // Opens it in `mode` at the page and row of `target_slot` (slot / 25, slot mod 25 for slots below
    // 200, else page 0 row 0), selection reset, marked for redrawing.
    void open_at(uint8_t mode, uint32_t target_slot);
    // Closes it, selection reset.
    void close();

    void render(const GpuContext& gpu, const World& world, uint32_t canvas_width, uint32_t canvas_height,
                uint32_t output_width, uint32_t output_height);
    // While open: tracks the hovered row; a release on a row chooses that slot (`selection`, acted on
    // by `act_on_selection` in the next frame); a release outside the panel closes the list. Returns
    // whether the event was consumed (always while open).
    bool handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height, uint32_t canvas_width,
                        uint32_t canvas_height, double x, double y);

    rendering::Mesh mesh() const;
    const std::shared_ptr<gpu::BindGroup>& bind_group() const;

    bool open = false;
    bool open_pending = false;  // the flag beside `open`: set together with it
    uint8_t mode = 0;
    uint32_t page = 0;
    uint32_t row = 0;
    std::optional<uint32_t> selection;
    bool needs_redraw = false;
    uint64_t redraws = 0;

private:
    LegacySaveLoadUi() = default;
    std::optional<rendering::PanelQuad> quad_;
};

// Carries out the row the reader chose in the open list (`selection`): in save mode the save that
// opened the list is written into that slot; in load mode an existing slot is loaded (with the load
// transition) and a missing one is ignored. A chosen row closes the list and the menu. Returns whether
// something was started.
bool act_on_selection(LegacySaveLoadUi& list, World& world);

// ---- the save writer

// A thumbnail of an RGBA picture by box filtering (every side taken as at least 1).
std::vector<uint8_t> scale_thumbnail(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint32_t thumb_width, uint32_t thumb_height);

class SaveWriter {
public:
    virtual ~SaveWriter() = default;
    // Writes the staged save into the target slot when one is requested, not yet written and below
    // slot 1000. True when a slot file was written.
    virtual Result<bool> complete_pending_save(World& world) = 0;
    // Stores the captured picture (and the state the VM staged) as the staged save; clears the
    // capture request.
    virtual void stage_pending_save(World& world, uint32_t thumb_width, uint32_t thumb_height, uint32_t picture_width,
                                    uint32_t picture_height, std::vector<uint8_t> rgba) = 0;
    // Writes the header, the thumbnail and the state into the target slot.
    virtual VoidResult finalize_save_write(World& world, uint32_t thumb_width, uint32_t thumb_height,
                                           std::vector<uint8_t> thumbnail) = 0;
    // Reloads the cached slot headers (the list shows them).
    virtual void refresh_all_savedata(World& world) = 0;
};

// A writer that writes no slot files (see above); each call makes a new one.
std::shared_ptr<SaveWriter> no_slot_writer();

}  // namespace lumo::legacy_save_load_ui
