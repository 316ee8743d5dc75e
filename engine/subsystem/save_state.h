// The saved game state of a slot; the record and its codec come with the save work.
#pragma once

namespace lumo::subsystem {

struct SaveStateSnapshotV1 {};

}  // namespace lumo::subsystem
