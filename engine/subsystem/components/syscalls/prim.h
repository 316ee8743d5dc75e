// The prim syscalls: link prims into the tree (PrimGroupIn, PrimGroupOut, PrimGroupMove, PrimExitGroup),
// give them a type (PrimSetNull, PrimSetSprt, PrimSetSnow, PrimSetText, PrimSetTile), set single fields
// (PrimSetAlpha, PrimSetBlend, PrimSetDraw, PrimSetXY, PrimSetWH, PrimSetUV, PrimSetOP, PrimSetZ,
// PrimSetRS, PrimSetRS2, PrimSetClip) and ask whether the pointer is on a prim (PrimHit).
//
// Prim ids are 1..4095 (a few calls also take the root, 0); 16-bit fields receive the low 16 bits of
// the Int argument. A call whose prim or required argument fails its check changes nothing.
//
// PrimHit also records (prim, mode) in the process-wide hit-query list, which the frame loop empties
// before each host step and hands to the host bridge after it.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::subsystem::components::syscalls {

std::span<const SyscallEntry> prim_syscalls();

// ---- the hit-query list (its own mutex, taken after the World lock and only for the append or take)

inline constexpr size_t kPrimHitQueryLimit = 512;

struct PrimHitQuery {
    uint32_t prim = 0;
    bool mode = false;  // forced: a prim that does not draw may be hit
    bool operator==(const PrimHitQuery&) const = default;
};

// Appends the pair unless it is already listed or 512 pairs are held.
void record_prim_hit_query(uint32_t prim, bool mode);
// The recorded pairs in recording order; the list is left empty.
std::vector<PrimHitQuery> take_prim_hit_queries();
// Empties the list.
void clear_prim_hit_queries();

}  // namespace lumo::subsystem::components::syscalls
