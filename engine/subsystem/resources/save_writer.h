// The frame loop's side of saving: once per frame the save in progress (the save manager's state, see
// SaveState in save_manager.h) is moved on here, a held save before the frame draws and the others
// with the frame's picture after it. The slot file goes to the save manager's storage with the state
// the VM step captured; a picture is never saved without its state.
#pragma once

#include "engine/subsystem/resources/save_manager.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace lumo::subsystem::resources {

// Thumbnail sides are taken as 1 .. this.
inline constexpr uint32_t kMaxThumbnailSide = 4096;

// The frame's picture a save takes its thumbnail from (as read back; none when it could not be read).
struct SavePicture {
    uint32_t width = 1;
    uint32_t height = 1;
    utils::PageBytes rgba;
};

class SaveWriter {
public:
    // `code_page` encodes the header texts; `vm_ran` tells whether the frame's VM slice ran (an engine
    // dialog halts it): a frame without it does not count as a wait for the VM's state.
    SaveWriter(SaveManager& saves, utils::Nls code_page, bool vm_ran)
        : saves_(saves), code_page_(code_page), vm_ran_(vm_ran) {}

    // Writing moves on before the frame draws; the other states after it, with the frame's picture.
    static bool before_draw(SaveState state) { return state == SaveState::Writing; }
    static bool wants_picture(SaveState state) { return state != SaveState::Idle && state != SaveState::Writing; }

    // Moves the save on from `state` (what the save manager answered for this frame):
    //   Writing            the staged save or the kept image is written, with a fresh date
    //   WaitingForCapture  one frame's wait for the VM's state (with a picture only)
    //   Staging            the picture is staged with the VM's state, then written when a slot is named
    //   WritingPicture     the header, the picture's thumbnail and the VM's state are written at once
    // The picture states do nothing without a picture (a frame whose picture could not be read does not
    // count as a wait). A write that went through ends the request. A failure is the save's, never the
    // frame's: a write that will be tried again is logged at debug level; the failure that ends the save
    // (given up while waiting, after kSaveWriteAttempts failed writes, or a state that cannot be saved)
    // is logged once, at error level, as "save failed: {}".
    void advance(SaveState state, std::optional<SavePicture> picture = std::nullopt);

private:
    VoidResult move_on(SaveState state, std::optional<SavePicture> picture);
    // Writes what is held, with a fresh date when a write is wanted; ends the request once written.
    VoidResult write_held();
    // The VM's state for the picture, taken out of the manager, with the save's date set; none after a
    // frame's wait for it (`waited` holds the wait's outcome).
    std::unique_ptr<SaveStateSnapshotV1> take_captured_state(VoidResult& waited);

    SaveManager& saves_;
    utils::Nls code_page_;
    bool vm_ran_;
};

}  // namespace lumo::subsystem::resources
