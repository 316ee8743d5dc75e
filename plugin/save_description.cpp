/*
 * Describes a save slot file as JSON without loading it into an engine. describe_save is the
 * C-facing entry: it checks the input, parses the options and passes both to describe_save_json,
 * which reads the header, then searches the end of the file for a state chunk. The bytes left
 * between the two are offered to guess_thumbnail, so the header and the chunk must be settled
 * first. Canvas size and code page come from the options, not from the file.
 */
#include "plugin/save_description.h"

#include "engine/utils/byte_reader.h"
#include "engine/utils/utf8.h"
#include "plugin/probe.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/utils/forbidden.h"

namespace ndlumo::save_description {

namespace {

using lumo::utils::Nls;
using lumo::utils::read_le;

constexpr uint64_t kMaxCanvasSide = 2147483647;
// The fixed fields take bytes 0 to 6; three length-prefixed texts follow.
constexpr uint64_t kHeaderTextsPos = 7;
// Four bytes of little-endian chunk length, then the four magic bytes.
constexpr uint64_t kTrailerBytes = 8;
constexpr char kStateMagic[4] = {'L', 'U', 'M', 'S'};

// The code page an encoding hint selects for header texts; unknown hints read as Shift_JIS.
Nls nls_of_hint(int32_t hint) {
    switch (hint) {
        case 2: return Nls::GBK;
        case 3: return Nls::UTF8;
        case 4: return Nls::Cp949;
        case 5: return Nls::Cp1251;
        default: return Nls::ShiftJIS;
    }
}

// A positive integer member, capped at 2^31 - 1: the value, or none when the member is absent or is
// anything else (fractions, 0, negatives, strings).
enum class Member { Absent, Invalid, Valid };
// `value` is written only on Valid, so the caller's default survives the other two results. A
// member of 5000000000 is stored as 2147483647.
Member positive_integer(const nlohmann::json& root, const char* name, uint32_t& value) {
    const auto it = root.find(name);
    if (it == root.end()) return Member::Absent;
    uint64_t v = 0;
    if (it->is_number_unsigned()) {
        v = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        const int64_t s = it->get<int64_t>();
        if (s <= 0) return Member::Invalid;
        v = static_cast<uint64_t>(s);
    } else {
        return Member::Invalid;
    }
    if (v == 0) return Member::Invalid;
    value = static_cast<uint32_t>(std::min(v, kMaxCanvasSide));
    return Member::Valid;
}

void read_side(const nlohmann::json& root, const char* primary, const char* secondary, uint32_t& side) {
    // Only an absent primary member lets the secondary one in.
    if (positive_integer(root, primary, side) == Member::Absent) positive_integer(root, secondary, side);
}

// The texts are views into the buffer given to read_header, still undecoded, so a Header must not
// outlive that buffer.
struct Header {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    std::span<const uint8_t> texts[3];
    uint64_t end = 0;  // first byte after the header
};

std::optional<Header> read_header(std::span<const uint8_t> data) {
    // This check covers all the fixed reads below, including the unchecked dereference of the
    // year. Byte 4 is not read.
    if (data.size() < kHeaderTextsPos) return std::nullopt;
    Header h;
    h.year = *read_le<uint16_t>(data, 0);
    h.month = data[2];
    h.day = data[3];
    h.hour = data[5];
    h.minute = data[6];
    uint64_t pos = kHeaderTextsPos;
    for (auto& text : h.texts) {
        const std::optional<uint16_t> length = read_le<uint16_t>(data, pos);
        if (!length) return std::nullopt;
        pos += 2;
        // Compares with the bytes that remain; the subtraction cannot wrap, since the length just
        // read lies before `pos`. With 12 bytes of data and `pos` at 9, a length of 3 passes and 4
        // fails.
        if (*length > data.size() - pos) return std::nullopt;
        text = data.subspan(pos, *length);
        pos += *length;
    }
    h.end = pos;
    return h;
}

bool date_valid(const Header& h) {
    // Each field is held against a fixed range; the day is not compared with the length of the
    // month.
    return h.month >= 1 && h.month <= 12 && h.day >= 1 && h.day <= 31 && h.hour <= 23 && h.minute <= 59 &&
           h.year >= 1901;
}

}  // namespace

DescribeOptions parse_describe_options(const char* options_json) {
    DescribeOptions options;
    if (!options_json) return options;
    const std::string_view text(options_json);
    if (!lumo::utils::is_valid_utf8(text)) return options;
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return options;
    // A member that is present but not recognised gives hint 0, which nls_of_hint turns into
    // Shift_JIS.
    if (const auto it = root.find("encoding"); it != root.end()) options.nls = nls_of_hint(probe::encoding_hint(*it));
    read_side(root, "virtual_width", "width", options.canvas_width);
    read_side(root, "virtual_height", "height", options.canvas_height);
    return options;
}

std::optional<ThumbnailGeometry> guess_thumbnail(uint64_t offset, uint64_t region_bytes, uint32_t canvas_width,
                                                 uint32_t canvas_height) {
    // Pixels are taken as four bytes each, and a zero canvas side would leave no usable aspect
    // ratio.
    if (region_bytes < 4 || region_bytes % 4 != 0 || canvas_width == 0 || canvas_height == 0) return std::nullopt;
    const uint64_t pixels = region_bytes / 4;
    const double aspect = static_cast<double>(canvas_width) / static_cast<double>(canvas_height);
    // From width * height = pixels and width / height = aspect follows height = sqrt(pixels /
    // aspect). For a 1280x720 canvas and 230400 bytes there are 57600 pixels, giving 180.
    const int64_t h0 = static_cast<int64_t>(std::round(std::sqrt(static_cast<double>(pixels) / aspect)));
    // Tries heights within 2 of the estimate, from 1 upwards to avoid dividing by zero. In the 180
    // example, 178 and 179 do not divide 57600 but 180 does, giving 320x180; the first fit wins.
    for (int64_t h = std::max<int64_t>(h0 - 2, 1); h <= h0 + 2; ++h) {
        const uint64_t height = static_cast<uint64_t>(h);
        if (pixels % height != 0) continue;
        const uint64_t width = pixels / height;
        if (std::fabs(static_cast<double>(width) / static_cast<double>(height) - aspect) < kAspectTolerance) {
            return ThumbnailGeometry{offset, width, height, width * height * 4};
        }
    }
    return std::nullopt;
}

std::optional<std::string> describe_save_json(std::span<const uint8_t> data, const DescribeOptions& options) {
    if (data.empty() || data.size() > kMaxSlotFileBytes) return std::nullopt;
    const std::optional<Header> header = read_header(data);
    if (!header) return std::nullopt;

    // The state chunk: a "LUMS" trailer whose chunk fits between the header and the trailer.
    const uint64_t len = data.size();
    const uint64_t start = header->end;
    uint64_t region_end = len;
    bool has_state = false;
    // The length test must come first, as it keeps the magic comparison and the length read inside
    // the data and behind the header.
    if (len >= start + kTrailerBytes && std::memcmp(data.data() + len - 4, kStateMagic, 4) == 0) {
        const uint64_t chunk = *read_le<uint32_t>(data, len - kTrailerBytes);
        // With `start` 100, `len` 1000 and a chunk of 200, 992 >= 300 holds and the region ends at
        // 792. A chunk that does not fit is ignored, and the region then runs to the end of the
        // file.
        if (len - kTrailerBytes >= start + chunk) {
            has_state = true;
            region_end = len - kTrailerBytes - chunk;
        }
    }

    nlohmann::json answer = nlohmann::json::object();
    // An out-of-range date becomes null and the rest is still answered.
    answer["date"] = date_valid(*header)
                         ? nlohmann::json(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", header->year, header->month,
                                                      header->day, header->hour, header->minute))
                         : nlohmann::json(nullptr);
    answer["has_state"] = has_state;
    answer["title"] = lumo::utils::nls_decode(options.nls, header->texts[0]).text;
    answer["scene"] = lumo::utils::nls_decode(options.nls, header->texts[1]).text;
    answer["text"] = lumo::utils::nls_decode(options.nls, header->texts[2]).text;
    // `region_end` is never below `start`, so the subtraction cannot wrap.
    if (const auto thumb = guess_thumbnail(start, region_end - start, options.canvas_width, options.canvas_height)) {
        answer["thumbnail"] = {
            {"height", thumb->height}, {"length", thumb->length}, {"offset", thumb->offset}, {"width", thumb->width}};
    } else {
        answer["thumbnail"] = nullptr;
    }
    // nlohmann's objects keep members ordered by name in byte order.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int32_t describe_save(const uint8_t* data, uint64_t len, const char* options_json, char* out,
                      uint64_t out_cap) noexcept {
    try {
        // The size limit is applied to the 64-bit length before it is narrowed to size_t.
        if (!data || len == 0 || len > kMaxSlotFileBytes) return 0;
        const DescribeOptions options = parse_describe_options(options_json);
        const std::optional<std::string> text = describe_save_json(std::span(data, static_cast<size_t>(len)), options);
        if (!text) return 0;
        return probe::copy_text_out(*text, out, out_cap, 1);
    } catch (...) {
        return 0;
    }
}

}  // namespace ndlumo::save_description
