#include "engine/rendering/mask_dissolve.h"

#include <algorithm>
#include <cmath>

namespace lumo::rendering {

DissolveView dissolve_view(const subsystem::resources::motion_manager::Dissolve& dissolve, const GraphBuff& mask) {
    return {static_cast<uint8_t>(dissolve.type), dissolve.alpha, dissolve.start_counter, &mask};
}

uint16_t mask_threshold_code(uint8_t type, float alpha) {
    float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    if (type == DISSOLVE_MASK_FADE_IN) {
        float v = std::clamp((1.0f - a) * 255.0f, 0.0f, 65535.0f);
        return static_cast<uint16_t>(static_cast<uint16_t>(v) | 0x8000u);
    }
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
    alpha_ = {};  // the capacity goes too
    source_path_.reset();
    width_ = height_ = 0;
}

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
    uint64_t mw = plane->width, mh = plane->height;
    if (snapshot != nullptr) {
        uint64_t sw = snapshot->width, sh = snapshot->height;
        if (sw == 0 || sh == 0 || snapshot->rgba.size() != sw * sh * 4) return false;
        alpha_.assign(sw * sh, 0);
        for (uint64_t r = 0; r < sh; ++r) {
            uint64_t row = (r * mh / sh) * mw;
            for (uint64_t c = 0; c < sw; ++c) {
                uint64_t i = row + c * mw / sw;
                alpha_[r * sw + c] = i < plane->alpha.size() ? plane->alpha[i] : 0;
            }
        }
        image_ = std::move(snapshot->rgba);
        snapshot->rgba = {};
        width_ = static_cast<uint32_t>(sw);
        height_ = static_cast<uint32_t>(sh);
    } else {
        alpha_ = std::move(plane->alpha);
        image_ = std::vector<uint8_t>(mw * mh * 4, 0);
        width_ = static_cast<uint32_t>(mw);
        height_ = static_cast<uint32_t>(mh);
    }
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
        give_back(snapshot);
        if (!rebuild(mask, used)) {
            drop(snapshot);
            return false;
        }
    } else if (code == code_) {
        return true;
    }
    auto table = mask_threshold_table(code);
    std::vector<uint8_t>& img = *image_;
    size_t n = std::min(alpha_.size(), img.size() / 4);
    for (size_t i = 0; i < n; ++i) img[i * 4 + 3] = table[alpha_[i]];
    code_ = code;
    ++version_;
    return true;
}

}  // namespace lumo::rendering
