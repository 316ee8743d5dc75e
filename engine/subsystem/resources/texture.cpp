#include "engine/subsystem/resources/texture.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/process_state.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

std::string_view nvsg_type_name(NvsgType type) {
    switch (type) {
        case NvsgType::Single24Bit: return "Single24Bit";
        case NvsgType::Single32Bit: return "Single32Bit";
        case NvsgType::Multi32Bit: return "Multi32Bit";
        case NvsgType::Single8Bit: return "Single8Bit";
        case NvsgType::Single1Bit: return "Single1Bit";
    }
    return "Unknown";
}

uint32_t nvsg_bytes_per_pixel(NvsgType type) {
    switch (type) {
        case NvsgType::Single24Bit: return 3;
        case NvsgType::Single32Bit:
        case NvsgType::Multi32Bit: return 4;
        case NvsgType::Single8Bit:
        case NvsgType::Single1Bit: return 1;
    }
    return 1;
}

namespace {

constexpr size_t kHzc1HeaderSize = 12;
// Deflate cannot expand more than about 1032:1; used to bound the initial reservation.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Output of one streaming inflate call: a few rows of the largest picture, a fraction of a
// millisecond of work, after which the stop flag is read again.
constexpr uint64_t kInflateSlice = 1ull << 20;

bool stop_requested() { return utils::script_stop_flag().load(std::memory_order_relaxed); }

// The streaming inflate (zlib). Keeps at most `keep` bytes; output beyond that is inflated into a
// scratch buffer (so the stream and its checksum are still verified) until `total_cap` bytes in all,
// past which the load fails instead of running on. It tells a truncated stream from a corrupt one.
Result<std::vector<uint8_t>> inflate_streaming(std::span<const uint8_t> in, uint64_t reserve, uint64_t keep,
                                               uint64_t total_cap) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return Error("failed to initialise the inflater");
    struct Guard {
        z_stream* zs;
        ~Guard() { inflateEnd(zs); }
    } guard{&zs};

    std::vector<uint8_t> out;
    out.resize(static_cast<size_t>(reserve));
    uint64_t filled = 0;  // bytes kept in `out`
    uint64_t total = 0;   // bytes produced in all
    std::array<uint8_t, 16384> scratch;
    size_t in_pos = 0;

    for (;;) {
        if (stop_requested()) return Error("decode stopped: the engine is stopping");
        if (zs.avail_in == 0 && in_pos < in.size()) {
            size_t chunk = std::min<size_t>(in.size() - in_pos, UINT_MAX);
            zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
            zs.avail_in = static_cast<uInt>(chunk);
            in_pos += chunk;
        }
        bool keeping = filled < keep;
        if (keeping) {
            if (filled == out.size()) {
                uint64_t grown = std::min<uint64_t>(keep, std::max<uint64_t>(out.size() * 2, out.size() + 65536));
                out.resize(static_cast<size_t>(grown));
            }
            zs.next_out = out.data() + filled;
            zs.avail_out = static_cast<uInt>(std::min<uint64_t>(out.size() - filled, kInflateSlice));
        } else {
            zs.next_out = scratch.data();
            zs.avail_out = static_cast<uInt>(scratch.size());
        }
        uInt before_out = zs.avail_out;
        uInt before_in = zs.avail_in;
        int ret = inflate(&zs, Z_NO_FLUSH);
        uint64_t produced = before_out - zs.avail_out;
        if (keeping) filled += produced;
        total += produced;
        if (total > total_cap) return Error::format("inflated image data exceeds {} bytes", total_cap);
        if (ret == Z_STREAM_END) break;
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) return Error("corrupt deflate stream");
        if (ret == Z_MEM_ERROR) return Error("out of memory while inflating");
        bool progress = produced != 0 || zs.avail_in != before_in;
        if (!progress && zs.avail_in == 0 && in_pos >= in.size()) return Error("truncated deflate stream");
        if (!progress && ret != Z_OK && ret != Z_BUF_ERROR) return Error("corrupt deflate stream");
    }
    out.resize(static_cast<size_t>(filled));
    return out;
}

// The one-shot inflate (libdeflate, several times faster than zlib): the whole stream into `out`,
// checksum verified. False when the stream is refused (corrupt or cut short) or yields more than
// out.size() bytes; `out` is then unspecified.
bool inflate_whole(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d) return false;
    size_t produced = 0;
    if (libdeflate_zlib_decompress_ex(d.get(), in.data(), in.size(), out.data(), out.size(), nullptr, &produced) !=
        LIBDEFLATE_SUCCESS)
        return false;
    out.resize(produced);
    return true;
}

// Inflates a zlib stream, keeping at most `keep` bytes and inflating at most `total_cap` in all (see
// inflate_streaming). Up to kOneShotInflateBytes the buffer is sized once from the declared size
// (capped by `keep` and by what the stream could expand to) and inflated straight into: that is every
// well-formed picture of a few screens whose declared size covers its stream. A larger picture, a
// stream the one-shot inflate refuses, or one longer than its declared size, is inflated by the
// streaming inflate (which reads the stop flag between slices), which gives the error (truncated or
// corrupt, or over the cap, or stopped) or keeps the bytes past the declared size.
Result<std::vector<uint8_t>> inflate_payload(std::span<const uint8_t> in, uint64_t declared, uint64_t keep,
                                             uint64_t total_cap) {
    const uint64_t reserve = std::min({declared, keep, in.size() * kMaxDeflateRatio + 64});
    if (reserve > 0 && reserve <= kOneShotInflateBytes) {
        std::vector<uint8_t> out(static_cast<size_t>(reserve));
        if (inflate_whole(in, out)) return out;
    }
    return inflate_streaming(in, reserve, keep, total_cap);
}

struct ParsedHeader {
    uint32_t unpacked_size = 0;
    uint32_t header_size = 0;
    NvsgTexture fields;  // header fields only
};

// Steps 1..9 of the parse: the magic, the header fields, the type tests.
Result<ParsedHeader> parse_header(std::span<const uint8_t> bytes, NvsgTypeMask accepted) {
    static constexpr uint8_t kHzc1[4] = {'h', 'z', 'c', '1'};
    static constexpr uint8_t kNvsg[4] = {'N', 'V', 'S', 'G'};
    if (bytes.size() < 4 || !std::equal(kHzc1, kHzc1 + 4, bytes.begin())) return Error("Invalid HZC1 header");
    utils::ByteReader r(bytes, 4);
    ParsedHeader h;
    h.unpacked_size = r.u32();
    h.header_size = r.u32();
    if (!r.ok()) return Error("buffer too small for HZC1 header");
    // The NVSG header: its magic (tested after the fields, as the type is) and fields up to byte 44.
    r.skip(4);
    NvsgTexture& t = h.fields;
    t.aux_a = r.u16();
    const uint16_t type = r.u16();
    t.width = r.u16();
    t.height = r.u16();
    t.offset_x = r.u16();
    t.offset_y = r.u16();
    t.aux_b = r.u16();
    t.aux_c = r.u16();
    t.entry_count = r.u32();
    t.aux_d = r.u32();
    t.aux_e = r.u32();
    if (!r.ok()) return Error("buffer too small for NVSG header");
    if (type > 4) return Error::format("Invalid texture type: {}", type);
    t.type = static_cast<NvsgType>(type);
    if (!std::equal(kNvsg, kNvsg + 4, bytes.begin() + 12))
        return Error::format("Invalid NVSG header: [{}, {}, {}, {}]", bytes[12], bytes[13], bytes[14], bytes[15]);
    if (t.entry_count == 0) t.entry_count = 1;
    if ((accepted & nvsg_mask(t.type)) == 0) return Error::format("Unexpected texture type: {}", t.type);
    // The payload runs from 12 + H to the end; a header size past the end is refused.
    if (uint64_t{h.header_size} > bytes.size() - kHzc1HeaderSize)
        return Error::format("Invalid HZC1 header size: {} (file is {} bytes)", h.header_size, bytes.size());
    return h;
}

}  // namespace

namespace {

std::string_view picture_kind_name(NvsgType type) {
    switch (type) {
        case NvsgType::Multi32Bit: return "parts sheet";
        case NvsgType::Single8Bit: return "mask";
        case NvsgType::Single1Bit: return "gaiji";
        default: return "graph";
    }
}

}  // namespace

// The declared size against the kind's bound, from the header alone: a sheet counts all its frames.
VoidResult check_picture_size(const NvsgTexture& t, uint64_t max_pixels) {
    const uint64_t frames = t.type == NvsgType::Multi32Bit ? t.entry_count : 1;
    const uint64_t frame_pixels = uint64_t{t.width} * t.height;
    if (frame_pixels == 0 || frame_pixels * frames <= max_pixels) return {};
    if (frames == 1)
        return Error::format("a {}x{} picture is past the {} pixels a {} may take", t.width, t.height, max_pixels,
                             picture_kind_name(t.type));
    return Error::format("a {}x{} picture of {} frames is past the {} pixels a {} may take", t.width, t.height, frames,
                         max_pixels, picture_kind_name(t.type));
}

namespace {

// The decode shared by every loader; at most `max_frames` frames are cut (the graph loaders need
// only frame 0, so the rest of the payload is verified but not kept).
Result<NvsgTexture> decode_frames(std::span<const uint8_t> bytes, NvsgTypeMask accepted, uint64_t max_inflated,
                                  uint32_t max_frames, uint64_t max_pixels) {
    ParsedHeader h = TRY(parse_header(bytes, accepted));
    NvsgTexture t = std::move(h.fields);
    TRY(check_picture_size(t, max_pixels));

    const uint64_t frame = t.frame_size();
    const uint64_t wanted = std::min(t.entry_count, max_frames);
    // Bytes the wanted frames need, capped: with zero-sized frames nothing is kept.
    uint64_t needed = frame == 0                        ? 0
                      : frame > max_inflated / wanted ? max_inflated
                                                      : frame * wanted;
    auto payload = bytes.subspan(kHzc1HeaderSize + h.header_size);
    std::vector<uint8_t> data = TRY(inflate_payload(payload, h.unpacked_size, needed, max_inflated));
    t.unpacked_size = h.unpacked_size;

    if (t.type == NvsgType::Single1Bit) {
        for (auto& b : data) {
            if (b == 1) b = 255;
        }
    }

    std::vector<SharedFrames::Frame> frames;
    if (frame == 0) {
        // Every frame would be empty; one stands for them all.
        frames.emplace_back();
        t.frames = std::move(frames);
        return t;
    }
    uint64_t count = std::min<uint64_t>(wanted, data.size() / frame);
    if (count == 1) {
        // The common single image: hand over the buffer instead of copying it.
        data.resize(static_cast<size_t>(frame));
        frames.push_back(std::move(data));
        t.frames = std::move(frames);
        return t;
    }
    frames.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        auto first = data.begin() + static_cast<ptrdiff_t>(i * frame);
        frames.emplace_back(first, first + static_cast<ptrdiff_t>(frame));
    }
    t.frames = std::move(frames);
    return t;
}

}  // namespace

Result<NvsgTexture> decode_nvsg(std::span<const uint8_t> bytes, NvsgTypeMask accepted, uint64_t max_inflated,
                                uint64_t max_pixels) {
    return decode_frames(bytes, accepted, max_inflated, UINT32_MAX, max_pixels);
}

uint64_t max_picture_pixels(GraphSourceKind kind) {
    return kind == GraphSourceKind::Gaiji ? kMaxGaijiPixels : kMaxGraphPixels;
}

namespace {

// One pixel word: bytes 0 and 2 (blue and red) swap places, 1 and 3 stay.
inline uint32_t swap_red_blue(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    } else {
        return (v & 0x00FF00FFu) | ((v >> 16) & 0xFF00u) | ((v & 0xFF00u) << 16);
    }
}

inline void swap_red_blue_at(uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = swap_red_blue(v);
    std::memcpy(p, &v, 4);
}

}  // namespace

void bgra_to_rgba(std::span<uint8_t> pixels) {
    // Blocks of a fixed pixel count: a loop of known length, which -O2's cheap vectoriser takes.
    constexpr size_t kBlock = 16;
    uint8_t* p = pixels.data();
    const size_t count = pixels.size() / 4;
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        uint8_t* block = p + 4 * i;
        for (size_t j = 0; j < kBlock; ++j) swap_red_blue_at(block + 4 * j);
    }
    for (; i < count; ++i) swap_red_blue_at(p + 4 * i);
}

void bgra_to_rgba_per_byte(std::span<uint8_t> pixels) {
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

namespace {

// A 32-bit frame (B, G, R, A) as an RGBA image, converted where it lies.
Image rgba_image_from_bgra(uint32_t width, uint32_t height, std::vector<uint8_t> bgra) {
    Image img;
    img.format = PixelFormat::Rgba8;
    img.width = width;
    img.height = height;
    img.pixels = std::move(bgra);
    bgra_to_rgba(img.pixels);
    return img;
}

}  // namespace

const std::vector<SharedFrames::Frame>& SharedFrames::all() const {
    static const std::vector<Frame> kNone;
    return frames_ ? *frames_ : kNone;
}

uint64_t SharedFrames::bytes() const {
    uint64_t total = 0;
    for (const Frame& f : all()) total += f.size();
    return total;
}

void NvsgTexture::unload() {
    frames.clear();
    unpacked_size.reset();
    paused = false;
    loaded = false;
}

VoidResult NvsgTexture::load_parts(std::string_view source_path, std::span<const uint8_t> bytes) {
    NvsgTexture t = TRY(decode_nvsg(bytes, nvsg_mask(NvsgType::Multi32Bit), kMaxInflatedImageBytes, kMaxPartsSheetPixels));
    t.path = std::string(source_path);
    t.source_name = t.path;
    t.graph_id = graph_id;
    t.paused = false;
    t.loaded = true;
    t.tone_r = t.tone_g = t.tone_b = 100;
    *this = std::move(t);
    return {};
}

Result<Image> NvsgTexture::frame_image(uint64_t index) const {
    if (index >= frames.size()) return Error::format("Invalid index: {}", index);
    const auto& src = frames[index];
    const uint64_t pixels = uint64_t{width} * height;
    if (src.size() != frame_size()) return Error::format("Invalid index: {}", index);
    Image img;
    img.width = width;
    img.height = height;
    switch (type) {
        case NvsgType::Single32Bit:
        case NvsgType::Multi32Bit: return rgba_image_from_bgra(width, height, src);
        case NvsgType::Single24Bit:
            img.format = PixelFormat::Rgba8;
            img.pixels.resize(pixels * 4);
            for (uint64_t i = 0; i < pixels; ++i) {
                img.pixels[4 * i] = src[3 * i + 2];
                img.pixels[4 * i + 1] = src[3 * i + 1];
                img.pixels[4 * i + 2] = src[3 * i];
                img.pixels[4 * i + 3] = 255;
            }
            break;
        case NvsgType::Single8Bit:
        case NvsgType::Single1Bit:
            img.format = PixelFormat::LumaAlpha8;
            img.pixels.resize(pixels * 2);
            for (uint64_t i = 0; i < pixels; ++i) {
                img.pixels[2 * i] = 255;
                img.pixels[2 * i + 1] = src[i];
            }
            break;
        default: return Error::format("Invalid texture type: {}", type);
    }
    return img;
}

VoidResult NvsgTexture::apply_color_tone(uint64_t index, int32_t r, int32_t g, int32_t b) {
    if (index >= frames.size()) return Error::format("Invalid index: {}", index);
    if (type != NvsgType::Single32Bit && type != NvsgType::Multi32Bit)
        return Error::format("Invalid texture type: {}", type);
    if (r == 100 && g == 100 && b == 100) return {};
    auto& px = frames.mut(static_cast<size_t>(index));
    for (size_t i = 0; i + 4 <= px.size(); i += 4) {
        uint8_t a = px[i + 3];
        px[i] = tone_channel(px[i], b, a);
        px[i + 1] = tone_channel(px[i + 1], g, a);
        px[i + 2] = tone_channel(px[i + 2], r, a);
    }
    return {};
}

Result<FileImagePlacement> graph_file_placement(std::span<const uint8_t> bytes) {
    ParsedHeader h = TRY(parse_header(bytes, kNvsgAnyType));
    const NvsgTexture& t = h.fields;
    return FileImagePlacement{t.width, t.height, t.offset_x, t.offset_y, t.aux_b, t.aux_c};
}

Result<NvsgTexture> nvsg_header(std::span<const uint8_t> bytes, NvsgTypeMask accepted) {
    ParsedHeader h = TRY(parse_header(bytes, accepted));
    return std::move(h.fields);
}

uint64_t decoded_bytes(const NvsgTexture& header) {
    const uint64_t pixels = uint64_t{header.width} * header.height;
    switch (header.type) {
        case NvsgType::Single24Bit:
        case NvsgType::Single32Bit: return pixels * 4;
        case NvsgType::Single8Bit:
        case NvsgType::Single1Bit: return pixels * 2;
        case NvsgType::Multi32Bit: break;
    }
    return std::min(pixels * 4 * header.entry_count, kMaxInflatedImageBytes);
}

NvsgTypeMask accepted_types(GraphSourceKind kind) {
    return kind == GraphSourceKind::Mask    ? nvsg_mask(NvsgType::Single8Bit)
           : kind == GraphSourceKind::Gaiji ? nvsg_mask(NvsgType::Single1Bit)
                                            : kNvsgColourTypes;
}

Result<DecodedGraph> decode_graph_file(std::span<const uint8_t> bytes, GraphSourceKind kind) {
    NvsgTexture t = TRY(decode_frames(bytes, accepted_types(kind), kMaxInflatedImageBytes, 1, max_picture_pixels(kind)));
    DecodedGraph out;
    if (t.type == NvsgType::Single32Bit && !t.frames.empty() && t.frames[0].size() == t.frame_size()) {
        // The inflated frame becomes the image: converted where it lies, not copied.
        out.image = rgba_image_from_bgra(t.width, t.height, std::move(t.frames.mut(0)));
    } else {
        out.image = TRY(t.frame_image(0));
    }
    out.placement = FileImagePlacement{t.width, t.height, t.offset_x, t.offset_y, t.aux_b, t.aux_c};
    return out;
}

namespace {

VoidResult load_kind(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes, GraphSourceKind kind) {
    std::string source(path);
    DecodedGraph d = TRY(decode_graph_file(bytes, kind));
    graph.set_file_image(std::move(d.image), d.placement, std::move(source), kind);
    return {};
}

}  // namespace

VoidResult load_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes) {
    return load_kind(graph, path, bytes, GraphSourceKind::Graph);
}

VoidResult load_mask_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes) {
    return load_kind(graph, path, bytes, GraphSourceKind::Mask);
}

VoidResult load_gaiji_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes) {
    return load_kind(graph, path, bytes, GraphSourceKind::Gaiji);
}

Result<std::vector<uint8_t>> read_image_file(const Vfs& vfs, std::string_view path) {
    return vfs.read_file(path, kMaxImageFileBytes);
}

VoidResult load_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path) {
    auto bytes = TRY(read_image_file(vfs, path));
    return load_graph(graph, path, bytes);
}

VoidResult load_mask_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path) {
    auto bytes = TRY(read_image_file(vfs, path));
    return load_mask_graph(graph, path, bytes);
}

VoidResult load_gaiji_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path) {
    auto bytes = TRY(read_image_file(vfs, path));
    return load_gaiji_graph(graph, path, bytes);
}

VoidResult load_parts_file(NvsgTexture& entry, const Vfs& vfs, std::string_view path) {
    auto bytes = TRY(read_image_file(vfs, path));
    return entry.load_parts(path, bytes);
}

}  // namespace lumo::subsystem::resources
