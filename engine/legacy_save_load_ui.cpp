#include "engine/legacy_save_load_ui.h"

#include "engine/subsystem/components/syscalls/saveload.h"
#include "engine/subsystem/resources/save_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "engine/utils/forbidden.h"

namespace lumo::legacy_save_load_ui {

namespace {
constexpr const char* LOG_TARGET = "lumo::legacy_save_load_ui";


constexpr std::array<uint8_t, 4> kPanelColor = {0, 0, 32, 192};

// The list panel's rectangle in surface pixels: the middle 80 % of each side.
bool inside_panel(double x, double y, uint32_t sw, uint32_t sh) {
    const double w = std::max<uint32_t>(sw, 1), h = std::max<uint32_t>(sh, 1);
    return x >= w * 0.1 && x < w * 0.9 && y >= h * 0.1 && y < h * 0.9;
}

// The writer of an application built without a save subsystem: no slot files.
class NoSlotWriter final : public SaveWriter {
public:
    Result<bool> complete_pending_save(World&) override { return false; }
    void stage_pending_save(World& world, uint32_t thumb_width, uint32_t thumb_height, uint32_t picture_width,
                            uint32_t picture_height, std::vector<uint8_t> rgba) override {
        auto& sm = world.save_manager;
        auto staged = std::make_unique<subsystem::resources::StagedSave>();
        staged->frame_width = std::max<uint32_t>(picture_width, 1);
        staged->frame_height = std::max<uint32_t>(picture_height, 1);
        staged->frame_rgba = std::move(rgba);
        staged->thumb_width = thumb_width;
        staged->thumb_height = thumb_height;
        sm.staged_save = std::move(staged);
        sm.capture_requested = false;
    }
    VoidResult finalize_save_write(World& world, uint32_t, uint32_t, std::vector<uint8_t>) override {
        const int32_t slot = world.save_manager.target_slot;
        std::lock_guard lock(mutex_);
        if (warned_.insert(slot).second) LOG_WARN(LOG_TARGET, "save slot {} not written: no save writer installed", slot);
        return {};
    }
    void refresh_all_savedata(World&) override {}

private:
    std::mutex mutex_;
    std::set<int32_t> warned_;
};

}  // namespace

void request_menu(uint8_t mode) { subsystem::components::syscalls::request_menu(mode); }
uint8_t take_menu_request() { return subsystem::components::syscalls::take_menu_request(); }
void set_menu_active(uint8_t active) { subsystem::components::syscalls::set_menu_active(active); }
bool menu_active() { return subsystem::components::syscalls::menu_active(); }

Result<LegacySaveLoadUi> LegacySaveLoadUi::create(const GpuContext& gpu, const void* /*text_face*/) {
    LegacySaveLoadUi ui;
    ui.quad_ = TRY(rendering::PanelQuad::create(gpu, "lumo_render.save_load_list", kPanelColor, "save/load list"));
    return ui;
}

void LegacySaveLoadUi::open_at(uint8_t new_mode, uint32_t target_slot) {
    open = true;
    open_pending = true;
    mode = new_mode;
    selection.reset();
    const uint32_t slot = target_slot < kListedSlots ? target_slot : 0;
    page = slot / kRowsPerPage;
    row = slot % kRowsPerPage;
    needs_redraw = true;
}

void LegacySaveLoadUi::close() {
    open = false;
    open_pending = false;
    selection.reset();
}

void LegacySaveLoadUi::render(const GpuContext& gpu, const World& /*world*/, uint32_t, uint32_t, uint32_t output_width,
                              uint32_t output_height) {
    if (!open || !needs_redraw) return;
    needs_redraw = false;
    ++redraws;
    quad_->resize(gpu, output_width, output_height, LOG_TARGET, "save/load list");
}

bool LegacySaveLoadUi::handle_pointer(uint32_t phase, uint32_t surface_width, uint32_t surface_height, uint32_t,
                                      uint32_t, double x, double y) {
    if (!open) return false;
    const bool inside = inside_panel(x, y, surface_width, surface_height);
    if (inside) {
        const double h = std::max<uint32_t>(surface_height, 1);
        const double rel = (y - h * 0.1) / (h * 0.8);
        const uint32_t r = std::min<uint32_t>(static_cast<uint32_t>(rel * kRowsPerPage), kRowsPerPage - 1);
        if (r != row) {
            row = r;
            needs_redraw = true;
        }
        if (phase == 2) {
            selection = page * kRowsPerPage + row;
            needs_redraw = true;
        }
    } else if (phase == 2) {
        close();
        set_menu_active(0);
    }
    return true;
}

bool act_on_selection(LegacySaveLoadUi& list, World& world) {
    if (!list.open || !list.selection) return false;
    const uint32_t slot = *list.selection;
    auto& sm = world.save_manager;
    if (list.mode == subsystem::components::syscalls::kMenuSave) {
        sm.write_requested = true;
        sm.write_done = false;
        sm.target_slot = static_cast<int32_t>(slot);
        LOG_INFO(LOG_TARGET, "save/load list: saving into slot {}", slot);
    } else {
        if (!sm.slot_exists(slot)) {
            list.selection.reset();
            return false;
        }
        sm.load_requested = true;
        sm.load_slot = static_cast<int32_t>(slot);
        world.motion_manager.dissolve2.start_load_transition();
        LOG_INFO(LOG_TARGET, "save/load list: loading slot {}", slot);
    }
    list.close();
    set_menu_active(0);
    return true;
}

rendering::Mesh LegacySaveLoadUi::mesh() const { return quad_->mesh(); }

const std::shared_ptr<gpu::BindGroup>& LegacySaveLoadUi::bind_group() const { return quad_->bind_group(); }

std::vector<uint8_t> scale_thumbnail(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                     uint32_t thumb_width, uint32_t thumb_height) {
    return subsystem::resources::scale_thumbnail(width, height, rgba, thumb_width, thumb_height);
}

std::shared_ptr<SaveWriter> no_slot_writer() { return std::make_shared<NoSlotWriter>(); }

}  // namespace lumo::legacy_save_load_ui
