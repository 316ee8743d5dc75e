// A tree decoder for long codes, and the run-level coefficient code built on it.
#pragma once

#include "na_wmv_player/vlc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace wmv_decoder::vlc_tree {

// A binary code tree. Reading walks it one bit at a time; a lookup table over its first levels makes
// the common short codes a single step, with the same results as the walk.
class VlcTree {
public:
    VlcTree() : nodes_(1) {}
    // Gives the node reached by the code's `length` bits (most significant first) the symbol.
    void insert(uint32_t code, unsigned length, uint32_t symbol);
    // Builds the lookup table; call once after the last insert.
    void finish();
    // The symbol of the next code; none when the data ends first or the tree has no branch for a bit
    // read (the bits walked stay consumed). The window is usable only when all its bits are real
    // data: past the end the walk must stop where the data stops.
    std::optional<uint32_t> read(vlc::BitReader& r) const {
        if (!fast_.empty() && r.bits_left() >= kFastBits) {
            const Fast f = fast_[r.peek(kFastBits)];
            r.skip(f.length);
            if (f.kind == Fast::kSymbol) return f.value;
            if (f.kind == Fast::kDead) return std::nullopt;
            return walk(r, static_cast<int32_t>(f.value));
        }
        return walk(r, 0);
    }
    // The plain twin of read: the walk one bit at a time from the root.
    std::optional<uint32_t> read_plain(vlc::BitReader& r) const { return walk(r, 0); }
    size_t node_count() const { return nodes_.size(); }

private:
    static constexpr int32_t kNone = -1;
    struct Node {
        int32_t child[2] = {kNone, kNone};
        int64_t symbol = kNone;
    };
    // Lookup of the next kFastBits bits: a symbol within `length` bits, the node reached after
    // `length` bits, or a missing branch within the window.
    struct Fast {
        enum Kind : uint8_t { kNode, kSymbol, kDead };
        uint32_t value = 0;  // the symbol or the node
        uint8_t length = 0;
        Kind kind = kNode;
    };
    static constexpr unsigned kFastBits = 9;
    std::optional<uint32_t> walk(vlc::BitReader& r, int32_t node) const;

    std::vector<Node> nodes_;
    std::vector<Fast> fast_;
};

// A run/level/last coefficient code: symbol i < n has runs[i], levels[i] and last = i >= last_start;
// symbol n is the escape. The maxima (by last flag, then run or level up to 64) serve escape modes.
struct RunLevelTable {
    VlcTree tree;
    std::vector<uint8_t> runs;
    std::vector<uint8_t> levels;
    uint32_t n = 0;
    uint32_t last_start = 0;
    std::array<std::array<uint8_t, 65>, 2> max_level{};
    std::array<std::array<uint8_t, 65>, 2> max_run{};
};

// Computes the maxima and assembles the table.
RunLevelTable finish_run_level_table(VlcTree tree, std::vector<uint8_t> runs, std::vector<uint8_t> levels, uint32_t n,
                                     uint32_t last_start);

}  // namespace wmv_decoder::vlc_tree
