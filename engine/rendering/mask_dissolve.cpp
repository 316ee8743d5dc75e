/*
 * Builds the CPU picture of a mask dissolve: colour from a captured screen, or black for a
 * fade-out, with each pixel's alpha looked up from a mask byte. An update turns type and alpha
 * into a 16-bit code, rebuilds the image and index tables when mask or capture changed, then
 * expands the code into a 256-entry table and rewrites the alpha. The capture's pixels are moved,
 * not copied, so image and snapshot take turns owning them.
 */
#include "engine/rendering/mask_dissolve.h"

#include <algorithm>
#include <cmath>

namespace lumo::rendering {

DissolveView dissolve_view(const subsystem::resources::motion_manager::Dissolve& dissolve, const GraphBuff& mask) {
    return {static_cast<uint8_t>(dissolve.type), dissolve.alpha, dissolve.start_counter, &mask};
}

uint16_t mask_threshold_code(uint8_t type, float alpha) {
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    if (type == DISSOLVE_MASK_FADE_IN) {
        // The top bit marks a hard threshold in the low byte: alpha 0.5 gives 127, so mask bytes
        // from 127 up become opaque.
        float v = std::clamp((1.0f - a) * 255.0f, 0.0f, 65535.0f);
        return static_cast<uint16_t>(static_cast<uint16_t>(v) | 0x8000u);
    }
    // A soft ramp from 0 to 510, so the top bit stays clear. Alpha 0.5 gives 255, which maps every
    // mask byte to itself; 0 gives all transparent and 1 all opaque.
    float v = std::clamp(a * 510.0f + 0.5f, 0.0f, 65535.0f);
    return static_cast<uint16_t>(v);
}

std::array<uint8_t, 256> mask_threshold_table(uint16_t code) {
    std::array<uint8_t, 256> table{};
    if ((code & 0x8000u) != 0) {
        unsigned t = code & 0xffu;
        for (unsigned i = 0; i < 256; ++i) table[i] = i >= t ? 255 : 0;
    } else {
        for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(std::clamp(i + int{code} - 255, 0, 255));
    }
    return table;
}

void MaskDissolve::clear() {
    image_.reset();
    // Assigning `{}` would keep the capacity: move empty vectors in.
    alpha_ = std::vector<uint8_t>();
    row_index_ = std::vector<uint32_t>();
    column_index_ = std::vector<uint32_t>();
    source_path_.reset();
    width_ = height_ = 0;
}

// Returns the pixels only to the capture they came from, and only while its buffer is still empty.
// Their alpha has been overwritten by then, which the next update does again anyway.
void MaskDissolve::give_back(DissolveSnapshot* snapshot) {
    if (!image_ || !uses_snapshot_ || snapshot == nullptr || snapshot->serial != snapshot_serial_ || !snapshot->rgba.empty())
        return;
    snapshot->rgba = std::move(*image_);
    image_.reset();
}

void MaskDissolve::drop(DissolveSnapshot* snapshot) {
    give_back(snapshot);
    clear();
}

bool MaskDissolve::rebuild(const GraphBuff& mask, DissolveSnapshot* snapshot) {
    auto plane = mask.alpha_plane();
    if (!plane || plane->width == 0 || plane->height == 0) return false;
    const uint64_t mw = plane->width, mh = plane->height;
    uint64_t w = mw, h = mh;
    if (snapshot != nullptr) {
        w = snapshot->width;
        h = snapshot->height;
        if (w == 0 || h == 0 || snapshot->rgba.size() != w * h * 4) return false;
    }
    // Nearest mask byte of each image row and column (the identity when the image has the mask's size).
    row_index_.resize(h);
    // Rows are stored as byte offsets into the mask: 2 mask rows of width 4 over 4 image rows give
    // 0, 0, 4, 4.
    for (uint64_t r = 0; r < h; ++r) row_index_[r] = static_cast<uint32_t>((r * mh / h) * mw);
    column_index_.resize(w);
    for (uint64_t c = 0; c < w; ++c) column_index_[c] = static_cast<uint32_t>(c * mw / w);
    alpha_ = std::move(plane->alpha);
    if (snapshot != nullptr) {
        image_ = std::move(snapshot->rgba);
        snapshot->rgba = {};
    } else {
        image_ = utils::PageBytes(w * h * 4, 0);
    }
    width_ = static_cast<uint32_t>(w);
    height_ = static_cast<uint32_t>(h);
    source_path_ = mask.path;
    generation_ = mask.generation;
    uses_snapshot_ = snapshot != nullptr;
    snapshot_serial_ = snapshot != nullptr ? snapshot->serial : 0;
    return true;
}

bool MaskDissolve::update(const DissolveView& dissolve, DissolveSnapshot* snapshot) {
    if (!is_mask_dissolve(dissolve.type) || dissolve.mask == nullptr || !dissolve.mask->image) {
        drop(snapshot);
        return false;
    }
    const GraphBuff& mask = *dissolve.mask;
    DissolveSnapshot* used = nullptr;
    if (dissolve.type != DISSOLVE_MASK_FADE_OUT) {
        if (snapshot == nullptr || snapshot->serial != dissolve.serial) {
            drop(snapshot);  // no quad until the screen capture of this dissolve exists
            return false;
        }
        used = snapshot;
    }
    uint16_t code = mask_threshold_code(dissolve.type, dissolve.alpha);
    bool stale = !image_ || !source_path_ || *source_path_ != mask.path || generation_ != mask.generation ||
                 uses_snapshot_ != (used != nullptr) || (used != nullptr && used->serial != snapshot_serial_);
    if (stale) {
        // Must precede the rebuild: if only the mask changed, the capture is still empty and would
        // fail the size check.
        give_back(snapshot);
        if (!rebuild(mask, used)) {
            drop(snapshot);
            return false;
        }
    } else if (code == code_) {
        return true;
    }
    auto table = mask_threshold_table(code);
    uint8_t* px = image_->data();
    const size_t n = alpha_.size();
    for (uint32_t row : row_index_) {
        for (uint32_t column : column_index_) {
            // An index past a short alpha plane reads as mask byte 0.
            const size_t i = size_t{row} + column;
            px[3] = table[i < n ? alpha_[i] : 0];
            px += 4;
        }
    }
    code_ = code;
    ++version_;
    return true;
}

}  // namespace lumo::rendering
