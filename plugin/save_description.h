// The save description: what the host shows of one save slot file without a running engine.
//
// `describe_save` reads the slot header (date and three length-prefixed texts in the game's code
// page), locates the thumbnail pixels that follow it, guesses the thumbnail's size from the canvas
// aspect, and tells whether the file ends with a game-state chunk ("LUMS" trailer). The bytes are
// untrusted: every length is checked against the real length before it is used, and anything that is
// not a readable slot header gives 0 without a message.
//
// The descriptor's describe_save slot calls `describe_save` directly; it keeps no state and takes no
// lock, so any thread may call it at any time.
#pragma once

#include "engine/utils/nls.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ndlumo::save_description {

// Largest slot file described (64 MiB).
inline constexpr uint64_t kMaxSlotFileBytes = 67108864;
// The thumbnail's width-to-height ratio must come this close to the canvas aspect.
inline constexpr double kAspectTolerance = 0.05;

struct DescribeOptions {
    lumo::utils::Nls nls = lumo::utils::Nls::ShiftJIS;
    uint32_t canvas_width = 1280;
    uint32_t canvas_height = 720;
    bool operator==(const DescribeOptions&) const = default;
};

// Reads the options JSON text: "encoding" (an encoding hint: 2 GBK, 3 UTF-8, 4 EUC-KR,
// 5 windows-1251, anything else Shift_JIS), "virtual_width" (else "width") and "virtual_height" (else
// "height"), each a positive integer capped at 2,147,483,647. A member that is present but not a
// positive integer is ignored and does not fall back to the other name. NULL, text that is not a JSON
// object, or not UTF-8, gives the defaults.
DescribeOptions parse_describe_options(const char* options_json);

struct ThumbnailGeometry {
    uint64_t offset = 0;  // byte position of the first pixel in the file
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t length = 0;  // width * height * 4
    bool operator==(const ThumbnailGeometry&) const = default;
};

// The thumbnail size that a pixel region of `region_bytes` bytes at `offset` holds for the canvas
// aspect: P = bytes / 4 pixels, h0 = round(sqrt(P / aspect)); the first h in max(h0 - 2, 1) ..
// h0 + 2 that divides P with |P / h / h - aspect| < 0.05. None when the region is not a whole,
// non-zero number of pixels or no h fits.
std::optional<ThumbnailGeometry> guess_thumbnail(uint64_t offset, uint64_t region_bytes, uint32_t canvas_width,
                                                 uint32_t canvas_height);

// The description JSON (compact, members in byte order: date, has_state, scene, text, thumbnail,
// title), or none when the bytes are not a slot file this reader understands (empty, larger than
// 64 MiB, shorter than its header, or a header text running past the end).
std::optional<std::string> describe_save_json(std::span<const uint8_t> data, const DescribeOptions& options);

// The describe_save slot: 1 description written to `out` with its NUL; 0 not a readable slot file
// (NULL data, length outside 1..64 MiB, cut-short header); -2 `out` NULL or `out_cap` not larger than
// the text (nothing written). Never throws; an unexpected failure inside gives 0.
int32_t describe_save(const uint8_t* data, uint64_t len, const char* options_json, char* out,
                      uint64_t out_cap) noexcept;

}  // namespace ndlumo::save_description
