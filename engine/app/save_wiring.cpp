#include "engine/app/save_wiring.h"

#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::app {

namespace {

constexpr std::string_view kTarget = "lumo::app::save_wiring";

using subsystem::World;

class SlotFileWriter final : public legacy_save_load_ui::SaveWriter {
public:
    Result<bool> complete_pending_save(World& world) override {
        auto& sm = world.save_manager;
        if (sm.write_requested && !sm.write_done) sm.save_date = subsystem::resources::save_timestamp_now();
        return sm.complete_pending_save(world.code_page);
    }

    void stage_pending_save(World& world, uint32_t thumb_width, uint32_t thumb_height, uint32_t picture_width,
                            uint32_t picture_height, std::vector<uint8_t> rgba) override {
        auto& sm = world.save_manager;
        if (!has_captured_state(world)) {
            if (auto waited = wait_for_capture(world); waited.is_error())
                LOG_ERROR(kTarget, "save capture failed: {}", waited.error().to_string());
            return;
        }
        sm.capture_waits = 0;
        std::unique_ptr<subsystem::SaveStateSnapshotV1> snapshot = std::move(sm.prepared_snapshot);
        sm.save_date = subsystem::resources::save_timestamp_now();
        sm.stage_pending_save(world.code_page, thumb_width, thumb_height, picture_width, picture_height, std::move(rgba),
                              std::move(*snapshot));
    }

    VoidResult finalize_save_write(World& world, uint32_t thumb_width, uint32_t thumb_height,
                                   std::vector<uint8_t> thumbnail) override {
        auto& sm = world.save_manager;
        if (!sm.write_requested || sm.target_slot < 0) return {};
        if (!has_captured_state(world)) return wait_for_capture(world);
        sm.capture_waits = 0;
        std::unique_ptr<subsystem::SaveStateSnapshotV1> snapshot = std::move(sm.prepared_snapshot);
        sm.save_date = subsystem::resources::save_timestamp_now();
        return sm.finalize_save_write(world.code_page, thumb_width, thumb_height, thumbnail, *snapshot);
    }

    void refresh_all_savedata(World& world) override { world.save_manager.refresh_all_savedata(world.code_page); }

    // The state the VM step captured for the save.
    bool has_captured_state(const World& world) const override { return world.save_manager.prepared_snapshot != nullptr; }
    // Frames in which the VM did not run (an engine dialog halts it) do not count.
    VoidResult wait_for_capture(World& world) override { return world.save_manager.wait_for_capture(!world.vm_halt); }
};

class SaveStateOps final : public vm_runner::SaveOps {
public:
    Result<std::vector<uint8_t>> read_slot_file(World& world, uint32_t slot) override {
        return world.save_manager.read_slot_file(slot);
    }
    VoidResult apply_loaded_header(World& world, uint32_t slot, utils::Nls code_page,
                                   std::span<const uint8_t> file) override {
        return world.save_manager.apply_loaded_header(slot, code_page, file);
    }
    Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t> file) override {
        return subsystem::deserialize_save_state_snapshot(file);
    }
    VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1& snapshot, World& world,
                                subsystem::resources::ThreadManager& threads) override {
        return subsystem::apply_save_state(snapshot, world, threads);
    }
    void adopt_loaded_save(World& world, std::vector<uint8_t> file) override {
        world.save_manager.adopt_loaded_save(std::move(file));
    }
    subsystem::SaveStateSnapshotV1 capture_save_state(World& world,
                                                      const subsystem::resources::ThreadManager& threads) override {
        return subsystem::capture_save_state(world, subsystem::capture_thread_contexts(threads));
    }
};

}  // namespace

std::shared_ptr<legacy_save_load_ui::SaveWriter> slot_file_writer() { return std::make_shared<SlotFileWriter>(); }

std::shared_ptr<vm_runner::SaveOps> save_state_ops() { return std::make_shared<SaveStateOps>(); }

}  // namespace lumo::app
