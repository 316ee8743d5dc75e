/*
 * Builds a binary code tree as an array of nodes linked by index, then tabulates where each 9-bit
 * pattern leads from the root. Reads use that table while at least 9 bits remain and otherwise
 * walk bit by bit. Inserting drops the table, so finish has to follow the last insert.
 */
#include "na_wmv_player/vlc_tree.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vlc_tree {

void VlcTree::insert(uint32_t code, unsigned length, uint32_t symbol) {
    int32_t node = 0;
    for (unsigned i = length; i > 0; --i) {
        const unsigned bit = (code >> (i - 1)) & 1u;
        if (nodes_[node].child[bit] == kNone) {
            // The current size is the index the appended node will get; indices stay valid when
            // the vector reallocates.
            nodes_[node].child[bit] = static_cast<int32_t>(nodes_.size());
            nodes_.emplace_back();
        }
        node = nodes_[node].child[bit];
    }
    nodes_[node].symbol = symbol;
    fast_.clear();
}

void VlcTree::finish() {
    fast_.assign(size_t{1} << kFastBits, Fast{});
    // A 3-bit code 101 fills the 64 entries 101xxxxxx, each with length 3.
    for (uint32_t bits = 0; bits < (1u << kFastBits); ++bits) {
        Fast f;
        int32_t node = 0;
        unsigned used = 0;
        while (true) {
            if (nodes_[node].symbol != kNone) {
                f.kind = Fast::kSymbol;
                break;
            }
            if (used == kFastBits) break;
            const unsigned bit = (bits >> (kFastBits - 1 - used)) & 1u;
            const int32_t next = nodes_[node].child[bit];
            // Counted before the branch test, because walk also consumes the bit that finds no
            // branch.
            ++used;
            if (next == kNone) {
                f.kind = Fast::kDead;
                break;
            }
            node = next;
        }
        // For a code longer than 9 bits this is the node where walk resumes.
        f.value = f.kind == Fast::kSymbol ? static_cast<uint32_t>(nodes_[node].symbol) : static_cast<uint32_t>(node);
        f.length = static_cast<uint8_t>(used);
        fast_[bits] = f;
    }
}

std::optional<uint32_t> VlcTree::walk(vlc::BitReader& r, int32_t node) const {
    while (true) {
        // Tested before reading, so a code ending on the last data bit still decodes.
        if (nodes_[node].symbol != kNone) return static_cast<uint32_t>(nodes_[node].symbol);
        auto bit = r.try_read(1);
        if (!bit) return std::nullopt;
        node = nodes_[node].child[*bit];
        if (node == kNone) return std::nullopt;
    }
}

RunLevelTable finish_run_level_table(VlcTree tree, std::vector<uint8_t> runs, std::vector<uint8_t> levels, uint32_t n,
                                     uint32_t last_start) {
    RunLevelTable t;
    for (uint32_t i = 0; i < n && i < runs.size() && i < levels.size(); ++i) {
        const unsigned last = i >= last_start ? 1 : 0;
        const uint8_t r = runs[i], l = levels[i];
        if (r > 64 || l > 64) continue;
        t.max_level[last][r] = std::max(t.max_level[last][r], l);
        t.max_run[last][l] = std::max(t.max_run[last][l], r);
    }
    tree.finish();
    t.tree = std::move(tree);
    t.runs = std::move(runs);
    t.levels = std::move(levels);
    t.n = n;
    t.last_start = last_start;
    return t;
}

}  // namespace wmv_decoder::vlc_tree
