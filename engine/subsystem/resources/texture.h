// hzc1/NVSG images: every picture of a game (backgrounds, sprites, dissolve masks, gaiji glyphs,
// multi-frame parts sheets) is a 12-byte "hzc1" header, an "NVSG" image header and a zlib stream
// holding the frames back to back in file pixel order.
//
//   0  "hzc1"        4 u32 unpacked size (a hint)   8 u32 header size H (payload at 12 + H)
//   12 "NVSG"       16 u16 aux A   18 u16 type   20 u16 width   22 u16 height
//   24 u16 offset x 26 u16 offset y 28 u16 aux B 30 u16 aux C  32 u32 entry count (0 = 1)
//   36 u32 aux D    40 u32 aux E
//
// Files are untrusted: every size is checked against the real payload in 64-bit arithmetic, the
// declared unpacked size only seeds a capped reservation, and inflation never keeps more than the
// header's frames need (nor inflates more than kMaxInflatedImageBytes in all).
#pragma once

#include "engine/subsystem/resources/graph_buff.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {

// Largest image file read through the Vfs (images only; far below the general read limit).
inline constexpr uint64_t kMaxImageFileBytes = 64ull << 20;
// Most bytes a payload may inflate to, kept or not.
inline constexpr uint64_t kMaxInflatedImageBytes = 256ull << 20;

// Most pixels one decode may declare (width x height, times the frame count for a parts sheet), by
// what the picture is for. A file past its bound is refused from its header, before anything is
// inflated, so that no single load can hold the host's step for seconds. Gaiji are glyphs drawn at a
// font size of at most 64 (1024 x 1024 leaves a wide margin); graphs, masks and the frames of a sheet
// together may take 16,777,216 pixels (4096 x 4096, eight 1920 x 1080 screens, a 16-screen-wide
// panorama at 1280 x 720).
inline constexpr uint64_t kMaxGraphPixels = uint64_t{1} << 24;
inline constexpr uint64_t kMaxGaijiPixels = uint64_t{1} << 20;
inline constexpr uint64_t kMaxPartsSheetPixels = uint64_t{1} << 24;
// Kept payloads up to this size are inflated in one go (the fast inflater); larger ones in slices of
// rows, between which the engine's stop flag (utils::script_stop_flag) is read, so that the host's
// stop and destroy end a long decode within a fraction of a second.
inline constexpr uint64_t kOneShotInflateBytes = 16ull << 20;

enum class NvsgType : uint8_t {
    Single24Bit = 0,  // B, G, R
    Single32Bit = 1,  // B, G, R, A
    Multi32Bit = 2,   // B, G, R, A, several frames (parts sheets)
    Single8Bit = 3,   // mask value
    Single1Bit = 4,   // 0 or 1 (1 becomes 255 after inflating)
};

// "Single24Bit", "Single32Bit", "Multi32Bit", "Single8Bit", "Single1Bit".
std::string_view nvsg_type_name(NvsgType type);
uint32_t nvsg_bytes_per_pixel(NvsgType type);

// Bit set of accepted types for decode_nvsg (bit n = type n).
using NvsgTypeMask = uint8_t;
constexpr NvsgTypeMask nvsg_mask(NvsgType t) { return static_cast<NvsgTypeMask>(1u << static_cast<unsigned>(t)); }
inline constexpr NvsgTypeMask kNvsgColourTypes = nvsg_mask(NvsgType::Single24Bit) | nvsg_mask(NvsgType::Single32Bit);
inline constexpr NvsgTypeMask kNvsgAnyType = 0x1F;

// The frames of a decoded file, shared by every parts entry that loaded the same file (picture_cache.h)
// until one of them writes into a frame (mut() copies them first). Reads like a vector of frames.
class SharedFrames {
public:
    using Frame = std::vector<uint8_t>;
    SharedFrames() = default;
    SharedFrames(std::vector<Frame> frames) : frames_(std::move(frames)) {}

    const std::vector<Frame>& all() const;
    size_t size() const { return all().size(); }
    bool empty() const { return all().empty(); }
    const Frame& operator[](size_t i) const { return all()[i]; }
    auto begin() const { return all().begin(); }
    auto end() const { return all().end(); }
    bool operator==(const SharedFrames& other) const { return all() == other.all(); }
    bool operator==(const std::vector<Frame>& other) const { return all() == other; }
    // Bytes the frames hold.
    uint64_t bytes() const;

    // Frame i for writing (i < size()).
    Frame& mut(size_t i) { return frames_.mut()[i]; }
    void clear() { frames_.reset(); }
    utils::SharedValue<std::vector<Frame>>& shared() { return frames_; }
    const utils::SharedValue<std::vector<Frame>>& shared() const { return frames_; }

private:
    utils::SharedValue<std::vector<Frame>> frames_;
};

// One decoded file; also a parts entry (graph id, paused, loaded and tone belong to that use).
struct NvsgTexture {
    std::optional<uint64_t> unpacked_size;     // the header's declared size, once decoded
    SharedFrames frames;                       // each exactly width * height * bpp bytes, file order
    std::string path;
    uint32_t entry_count = 0;                  // header count (0 read as 1); may exceed frames.size()
    uint32_t aux_d = 0;
    uint32_t aux_e = 0;
    uint16_t aux_a = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t offset_x = 0;
    uint16_t offset_y = 0;
    uint16_t aux_b = 0;
    uint16_t aux_c = 0;
    NvsgType type = NvsgType::Single24Bit;
    std::string source_name;                   // the path again (what save states record)
    uint16_t graph_id = 0;                     // target graph of a parts entry (kept across loads)
    bool paused = false;
    bool loaded = false;
    uint8_t tone_r = 0;
    uint8_t tone_g = 0;
    uint8_t tone_b = 0;
    // What the frames carry: every tone applied since the sheet was loaded, combined into one (tones
    // accumulate on the frames). Save states record it as the entry's tone.
    std::array<uint8_t, 3> pixel_tone{100, 100, 100};

    uint64_t frame_size() const { return uint64_t{width} * height * nvsg_bytes_per_pixel(type); }

    // Loads a type 2 sheet into this parts entry, keeping every frame. Parses into a temporary and
    // commits only on success (the entry is unchanged on failure); the graph id is kept; paused is
    // cleared, loaded set, tone 100.
    VoidResult load_parts(std::string_view source_path, std::span<const uint8_t> bytes);

    // Empties a parts entry: frames dropped, no unpacked size, paused and loaded cleared.
    void unload();

    // Frame `index` as RGBA 8-bit (types 0, 1, 2) or luma-alpha 8-bit (types 3, 4: (255, v)).
    Result<Image> frame_image(uint64_t index) const;

    // Tints frame `index` in place (types 1 and 2); (100, 100, 100) changes nothing.
    VoidResult apply_color_tone(uint64_t index, int32_t r, int32_t g, int32_t b);
};

// Parses and decodes a whole file; the first failing check ends it with its message. A type outside
// `accepted` fails with "Unexpected texture type: {}", and a picture declaring more than `max_pixels`
// pixels (over all its frames) with "{w}x{h} picture of {n} frames is past the {max} pixels a ... may
// take", both before anything is inflated. The result's path, source name and loader flags are left
// empty. `max_inflated` bounds the inflated bytes (kept or not); tests lower it. A raised stop flag
// ends a long inflate with "decode stopped: the engine is stopping".
Result<NvsgTexture> decode_nvsg(std::span<const uint8_t> bytes, NvsgTypeMask accepted = kNvsgAnyType,
                                uint64_t max_inflated = kMaxInflatedImageBytes, uint64_t max_pixels = kMaxGraphPixels);

// The pixel bound of a graph picture kind (kMaxGraphPixels, or kMaxGaijiPixels for gaiji).
uint64_t max_picture_pixels(GraphSourceKind kind);
// The types a graph picture kind accepts: Graph 0 and 1, Mask 3, Gaiji 4.
NvsgTypeMask accepted_types(GraphSourceKind kind);
// The declared size of a file's header (all frames of a sheet) against `max_pixels`: the error that
// decode_nvsg gives before inflating.
VoidResult check_picture_size(const NvsgTexture& header, uint64_t max_pixels);

// Decodes a graph file and converts frame 0: kind Graph accepts types 0 and 1, Mask type 3, Gaiji
// type 4. The placement comes from the header.
struct DecodedGraph {
    Image image;
    FileImagePlacement placement;
};
Result<DecodedGraph> decode_graph_file(std::span<const uint8_t> bytes, GraphSourceKind kind);

// The placement fields of a graph file's header (any image type), read without decoding anything.
Result<FileImagePlacement> graph_file_placement(std::span<const uint8_t> bytes);
// The header fields of a file (no frames), read without decoding anything; `accepted` as for
// decode_nvsg.
Result<NvsgTexture> nvsg_header(std::span<const uint8_t> bytes, NvsgTypeMask accepted = kNvsgAnyType);
// Bytes a decode of that header keeps: every declared frame of a sheet (types 0 and 1 as RGBA, 3 and 4
// as luma-alpha for graphs), so that a budget can be checked before decoding.
uint64_t decoded_bytes(const NvsgTexture& header);

// Graph loaders: decode, convert frame 0 and replace the graph's contents; on failure the graph is
// left as it was.
VoidResult load_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes);       // types 0, 1
VoidResult load_mask_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes);  // type 3
VoidResult load_gaiji_graph(GraphBuff& graph, std::string_view path, std::span<const uint8_t> bytes); // type 4

// B, G, R, A to R, G, B, A in place: swaps bytes 0 and 2 of every whole 4-byte pixel; bytes past
// the last whole pixel are left as they are. bgra_to_rgba works a pixel word at a time in blocks the
// compiler vectorises; bgra_to_rgba_per_byte is its plain twin, which tests compare it with.
void bgra_to_rgba(std::span<uint8_t> pixels);
void bgra_to_rgba_per_byte(std::span<uint8_t> pixels);

// Reading images through the game's file system, with the image size limit (kMaxImageFileBytes):
// a larger file fails with the Vfs's "file too large" error before anything is allocated.
Result<std::vector<uint8_t>> read_image_file(const Vfs& vfs, std::string_view path);
// Read and load in one step (the read error or the decode error is returned; the graph or entry is
// unchanged on failure).
VoidResult load_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path);
VoidResult load_mask_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path);
VoidResult load_gaiji_graph_file(GraphBuff& graph, const Vfs& vfs, std::string_view path);
VoidResult load_parts_file(NvsgTexture& entry, const Vfs& vfs, std::string_view path);

}  // namespace lumo::subsystem::resources

template <>
struct fmt::formatter<lumo::subsystem::resources::NvsgType> : fmt::formatter<std::string_view> {
    auto format(lumo::subsystem::resources::NvsgType type, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::subsystem::resources::nvsg_type_name(type), ctx);
    }
};
