/*
 * Adapts the VM runner's save interface to the World's save manager and the free functions of the
 * save-state module. The methods forward their arguments and keep no state, so their effects land
 * in the World and thread manager passed in, and errors return to the caller unchanged.
 */
#include "engine/app/save_wiring.h"

#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"

#include "engine/utils/forbidden.h"

namespace lumo::app {

namespace {

using subsystem::World;

class SaveStateOps final : public vm_runner::SaveOps {
public:
    Result<std::vector<uint8_t>> read_slot_file(World& world, uint32_t slot) override {
        return world.save_manager.read_slot_file(slot);
    }
    VoidResult apply_loaded_header(World& world, uint32_t slot, utils::Nls code_page,
                                   std::span<const uint8_t> file) override {
        return world.save_manager.apply_loaded_header(slot, code_page, file);
    }
    // Takes no World, since parsing needs only the bytes. The return type keeps a failure apart
    // from a file that yields no snapshot.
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
        // Thread contexts are captured first, as the snapshot is built from them and the World
        // together.
        return subsystem::capture_save_state(world, subsystem::capture_thread_contexts(threads));
    }
};

}  // namespace

std::shared_ptr<vm_runner::SaveOps> save_state_ops() { return std::make_shared<SaveStateOps>(); }

}  // namespace lumo::app
