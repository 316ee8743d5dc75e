/*
 * Moves one save forward by a single step and logs a step that fails. The state picks the path: a
 * held save is written straight away, while the other working states need the frame's picture and
 * pair it with the state captured from the VM. Everything that lasts between frames (request,
 * date, wait count, snapshot) lives in the shared save manager, so each step starts from what the
 * last one left there.
 */
#include "engine/subsystem/resources/save_writer.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {
constexpr std::string_view kTarget = "lumo::subsystem::resources::save_writer";
}  // namespace

void SaveWriter::advance(SaveState state, std::optional<SavePicture> picture) {
    const VoidResult moved = move_on(state, std::move(picture));
    if (moved.ok()) return;
    // A save that is still wanted is tried again in a later frame; only the failure that ends it is
    // the player's and the host's to hear of.
    if (saves_.write_wanted())
        LOG_DEBUG(kTarget, "save not written yet, trying again: {}", moved.error().to_string());
    else
        LOG_ERROR(kTarget, "save failed: {}", moved.error().to_string());
}

VoidResult SaveWriter::write_held() {
    // The date is renewed on each try while a write is wanted, so a retried save carries the time
    // of the latest attempt.
    if (saves_.write_requested && !saves_.write_done) saves_.save_date = save_timestamp_now();
    const Result<bool> written = saves_.complete_pending_save(code_page_);
    if (written.is_error()) return written.error();
    if (*written) saves_.end_write_request();
    return {};
}

std::unique_ptr<SaveStateSnapshotV1> SaveWriter::take_captured_state(VoidResult& waited) {
    if (!saves_.prepared_snapshot) {
        // Null with an ok `waited` means try again in a later frame; null with an error means the
        // wait failed.
        waited = saves_.wait_for_capture(vm_ran_);
        return nullptr;
    }
    saves_.capture_waits = 0;
    saves_.save_date = save_timestamp_now();
    return std::move(saves_.prepared_snapshot);
}

VoidResult SaveWriter::move_on(SaveState state, std::optional<SavePicture> picture) {
    switch (state) {
        case SaveState::Idle:
            return {};
        case SaveState::Writing:
            return write_held();
        case SaveState::WaitingForCapture:
            return picture ? saves_.wait_for_capture(vm_ran_) : VoidResult{};
        case SaveState::Staging:
        case SaveState::WritingPicture:
            break;
    }
    if (!picture) return {};
    // A side of 0 becomes 1 and 5000 becomes 4096, so scaling never gets an empty target.
    const uint32_t thumb_w = std::clamp<uint32_t>(saves_.thumb_width, 1, kMaxThumbnailSide);
    const uint32_t thumb_h = std::clamp<uint32_t>(saves_.thumb_height, 1, kMaxThumbnailSide);
    const uint32_t pw = std::max<uint32_t>(picture->width, 1), ph = std::max<uint32_t>(picture->height, 1);
    VoidResult waited;
    if (state == SaveState::Staging) {
        if (auto snapshot = take_captured_state(waited)) {
            saves_.stage_pending_save(code_page_, thumb_w, thumb_h, pw, ph, std::move(picture->rgba),
                                      std::move(*snapshot));
        } else if (waited.is_error()) {
            // The save was given up while staging; nothing is held or wanted any more.
            LOG_ERROR(kTarget, "save capture failed: {}", waited.error().to_string());
        }
        return write_held();
    }
    // Checked before the snapshot is taken, because taking it moves it out of the manager; without
    // a request or a slot it has to stay there.
    if (!saves_.write_requested || saves_.target_slot < 0) return {};
    auto snapshot = take_captured_state(waited);
    if (!snapshot) return waited;
    auto thumbnail = scale_thumbnail(pw, ph, picture->rgba, thumb_w, thumb_h);
    TRY(saves_.finalize_save_write(code_page_, thumb_w, thumb_h, thumbnail, *snapshot));
    if (saves_.write_done) saves_.end_write_request();
    return {};
}

}  // namespace lumo::subsystem::resources
