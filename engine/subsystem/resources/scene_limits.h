// The scene's fixed numbers: how many prims and graph buffers it holds, the highest id a script may
// name, the graph buffers that belong to the movie and to the text slots, and how many gaiji images
// the table holds. Every bound a syscall
// checks a prim or graph id against, and every place that finds a slot's or the movie's graph, reads
// them from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::subsystem::resources {

// Prims 0..4095 (prim 0 the root group) and graph buffers 0..4095.
inline constexpr size_t kPrimCount = 4096;
inline constexpr size_t kGraphCount = 4096;
inline constexpr uint32_t kMaxPrimId = kPrimCount - 1;
inline constexpr uint32_t kMaxGraphId = kGraphCount - 1;

// The 32 text slots; slot n renders into graph kTextGraphBase + n (0xFE0..0xFFF).
inline constexpr uint32_t kTextSlotCount = 32;
inline constexpr uint16_t kTextGraphBase = 0xFE0;
inline constexpr uint16_t kTextGraphLast = kTextGraphBase + kTextSlotCount - 1;
static_assert(kTextGraphLast == kMaxGraphId, "the text slots' graphs are the last ones");

// The gaiji images the table holds (one per name and font size): GaijiLoad adds no entry past it, and
// a save naming more is refused.
inline constexpr size_t kGaijiEntryLimit = 4096;

// The graph buffer a playing movie's pictures go into (a sprite with graph -2 shows it).
inline constexpr uint16_t MOVIE_GRAPH_ID = 4063;
static_assert(MOVIE_GRAPH_ID < kTextGraphBase, "the movie's graph is no text slot's");

}  // namespace lumo::subsystem::resources
