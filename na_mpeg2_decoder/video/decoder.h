// MPEG-1 (ISO/IEC 11172-2) and MPEG-2 (ISO/IEC 13818-2) video decoding: the stream is split at start
// codes, sequence and picture headers are parsed here, slices are decoded macroblock by macroblock
// and pictures come out in display order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/utils/error.h"
#include "na_mpeg2_decoder/video/errors.h"
#include "na_mpeg2_decoder/video/videodsp.h"
#include "na_mpeg2_decoder/video/vlc.h"

namespace na_mpeg2_decoder::video {

struct VlcTables;

// Counts the pictures of one pool that exist, in use or waiting in it: one is held by each picture
// the pool made, and the count goes down when that picture is destroyed, wherever that happens.
class PictureTicket {
public:
    PictureTicket() = default;
    explicit PictureTicket(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {
        if (count_) count_->fetch_add(1, std::memory_order_relaxed);
    }
    PictureTicket(PictureTicket&& other) noexcept : count_(std::move(other.count_)) {}
    PictureTicket& operator=(PictureTicket&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::move(other.count_);
        }
        return *this;
    }
    ~PictureTicket() { release(); }

private:
    void release() noexcept {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        count_.reset();
    }
    std::shared_ptr<std::atomic<size_t>> count_;
};

struct MpegPicture {
    std::optional<int64_t> pts;
    std::span<uint8_t> y, u, v;  // the planes, in `memory`
    size_t width = 0;   // whole macroblocks
    size_t height = 0;
    // The size the sequence declares (at most width × height): what is shown of the picture.
    size_t display_width = 0, display_height = 0;
    size_t y_stride = 0, u_stride = 0, v_stride = 0;
    uint8_t chroma = 0;  // 0 4:2:0, 1 4:2:2, 2 4:4:4
    std::unique_ptr<uint8_t[]> memory;  // the three planes, one after the other
    PictureTicket ticket;

    // Luma 0 and chroma 128 everywhere, no time stamp.
    static MpegPicture alloc(size_t width, size_t height, uint8_t chroma);
    // The same geometry with the samples left unwritten: for a picture whose every sample is written
    // before anything reads it (what the decoder does with each picture).
    static MpegPicture alloc_unwritten(size_t width, size_t height, uint8_t chroma);
};

using SharedPicture = std::shared_ptr<const MpegPicture>;

// Pictures whose last holder let go wait here to be decoded into again, so a running stream neither
// allocates nor clears its pictures. Shared by a decoder and the pictures it handed out (a picture
// may outlive its decoder); safe to give back from any thread. It is the only place picture memory
// waits: when the decoder and the last of its pictures are gone, the pool and its pictures go too,
// so a movie's picture memory ends with the movie.
class PicturePool {
public:
    // At most this many pictures wait; more are freed.
    static constexpr size_t kMaxSpare = 4;

    // `fresh_fill`: the value every sample of a newly made picture is set to; none leaves them
    // unwritten, as the decoder needs (tests fill them to show that no unwritten sample is shown).
    explicit PicturePool(std::optional<uint8_t> fresh_fill = std::nullopt) : fresh_fill_(fresh_fill) {}
    ~PicturePool();

    // A waiting picture of this size and chroma format (samples as last decoded, time cleared), or
    // null. Waiting pictures of another geometry are freed.
    std::unique_ptr<MpegPicture> take(size_t width, size_t height, uint8_t chroma);
    // A waiting picture as `take` finds it, else a new one with unwritten samples.
    std::unique_ptr<MpegPicture> take_or_make(size_t width, size_t height, uint8_t chroma);
    void give_back(std::unique_ptr<MpegPicture> picture);
    size_t spare() const;
    // How many pictures `take_or_make` allocated.
    size_t made() const;
    // Pictures of this pool that exist (in use anywhere, or waiting), and the most that ever did.
    size_t alive() const { return alive_->load(std::memory_order_relaxed); }
    size_t peak_alive() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MpegPicture>> spare_;
    std::optional<uint8_t> fresh_fill_;
    size_t made_ = 0;
    size_t peak_alive_ = 0;
    std::shared_ptr<std::atomic<size_t>> alive_ = std::make_shared<std::atomic<size_t>>(0);
};

template <typename T>
using VideoResult = lumo::utils::Result<T, VideoDecodeError>;

// Pictures larger than this in either direction are refused before anything is allocated.
inline constexpr size_t kMaxPictureSize = 4096;
// A single unit (the bytes between two start codes) may not grow past this while it waits for the
// next start code.
inline constexpr size_t kMaxUnitSize = 16u << 20;
// Pictures of one decoder alive at once (its picture under construction, its two references, the
// pictures ready for display and those its caller still holds): a new picture past this ends the
// stream, so a movie's picture memory stays bounded whatever its data does.
inline constexpr size_t kMaxPicturesAlive = 8;
// Pictures in a row of which less than half could be decoded (or which were skipped whole) before the
// stream is taken as unreadable and ends.
inline constexpr size_t kMaxUnreadablePictures = 32;

// Macroblock type flags.
inline constexpr uint16_t kMbIntra = 0x01;
inline constexpr uint16_t kMbPattern = 0x02;
inline constexpr uint16_t kMbForward = 0x04;
inline constexpr uint16_t kMbBackward = 0x08;
inline constexpr uint16_t kMbBoth = 0x10;
inline constexpr uint16_t kMbQuant = 0x20;
inline constexpr uint16_t kMbSkipped = 0x200;
inline constexpr uint16_t kMbNoMc = 0x400;

class Mpeg2VideoDecoder {
public:
    Mpeg2VideoDecoder();
    // A decoder whose pictures come from (and go back to) `pool`.
    explicit Mpeg2VideoDecoder(std::shared_ptr<PicturePool> pool);

    // Appends a piece of the elementary stream with its time stamp (90 kHz); it is decoded by `next`.
    // Pull every picture with `next` before the next push: the units a push completes take its time.
    void push(std::span<const uint8_t> data, std::optional<int64_t> pts);
    // The data has ended: `next` decodes the unit still waiting for a start code, finishes the current
    // picture and shows the held reference picture. A later push starts the data again.
    void end_of_stream();
    // Decodes buffered units until a picture is ready for display and returns it, one at a time; null
    // when the buffered data completes no further picture. Damaged headers, pictures and slices are
    // logged and skipped (what they cover keeps the reference's samples); an error ends the stream
    // (a unit without end, the picture memory limit, too many unreadable pictures in a row).
    VideoResult<SharedPicture> next();
    VideoResult<void> decode_slice(size_t mb_row, std::span<const uint8_t> payload);

    // Read-only views for tests and tools.
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    bool mpeg2() const { return mpeg2_; }
    bool low_delay() const { return low_delay_; }
    uint8_t chroma() const { return chroma_; }
    int f_code(int s, int t) const { return f_code_[s][t]; }
    bool progressive_sequence() const { return progressive_sequence_; }
    int picture_structure() const { return picture_structure_; }
    const std::array<uint16_t, 64>& matrix(int i) const { return matrices_[i]; }
    size_t buffered() const { return es_.size() - es_pos_; }
    size_t mb_height() const { return mb_height_; }
    const PicturePool& pool() const { return *pool_; }

private:
    enum Matrix { kIntraLuma, kNonIntraLuma, kIntraChroma, kNonIntraChroma };

    // Handles one unit; a damaged one is logged and skipped. Fails only when the stream must end.
    VideoResult<void> handle_unit(uint8_t code, std::span<const uint8_t> payload);
    VideoResult<void> handle_slice(uint8_t code, std::span<const uint8_t> payload);
    VideoResult<void> parse_sequence_header(std::span<const uint8_t> payload);
    VideoResult<void> parse_extension(std::span<const uint8_t> payload);
    VideoResult<void> parse_picture_header(std::span<const uint8_t> payload);
    VideoResult<void> start_picture();
    void finish_picture();
    void finish_current();
    // The picture shown next: the held reference (when not shown yet) or `picture`.
    void show(SharedPicture picture) { ready_.push_back(std::move(picture)); }
    void show_held_reference();
    void note_picture(bool readable) { unreadable_run_ = readable ? 0 : unreadable_run_ + 1; }
    int map_qscale(unsigned code) const;

    // Macroblock layer.
    VideoResult<void> decode_macroblock(BitReader& br);
    VideoResult<int> decode_motion_component(BitReader& br, int f_code, int predictor);
    VideoResult<void> decode_motion_vectors(BitReader& br, int s, int motion_type);
    VideoResult<void> decode_intra_block(BitReader& br, int n);
    VideoResult<void> decode_non_intra_block(BitReader& br, int n);
    void skip_macroblock(bool b_picture);
    VideoResult<void> reconstruct();
    const MpegPicture* reference_for(int s, int field_parity) const;
    // Coverage of the current picture in units of 16 samples × 8 lines of one parity (a frame
    // macroblock holds two, one per field line parity): samples of units no macroblock wrote take
    // the reference's samples, or black (luma 0, chroma 128) without one, before anything reads them.
    void cover_macroblock();
    void fill_macroblock();
    void conceal_uncovered(int parity);
    // The reference whose samples stand in for what the current picture lost (same geometry), or null.
    const MpegPicture* concealment_source() const;
    int block_count() const;
    // Quantiser matrix `which` times the quantiser scale, in the order of `scan`: one look-up per
    // coefficient instead of a scan look-up, a matrix look-up and a product. Remade when the
    // scale, the scan or the matrices change.
    const int32_t* scaled_matrix(int which, const uint8_t* scan);
    size_t slice_row_limit() const;

    // Stream buffer: bytes from es_pos_ on are not handled yet; es_scanned_ is how far the search for
    // the start code that ends the head unit has looked.
    std::vector<uint8_t> es_;
    size_t es_pos_ = 0;
    size_t es_scanned_ = 0;
    std::optional<int64_t> pts_;  // of the last push
    bool ended_ = false;          // end_of_stream was called and not yet carried out
    std::deque<SharedPicture> ready_;  // finished pictures waiting for `next` (two at most)
    size_t unreadable_run_ = 0;

    std::shared_ptr<PicturePool> pool_;
    const VlcTables* vlc_;  // the shared code tables, looked up once
    std::unique_ptr<MpegPicture> current_;
    std::vector<uint8_t> covered_;  // per unit: (frame macroblock row × width + column) × 2 + parity
    int current_type_ = 0;             // picture type of `current_` (its first field's)
    bool first_field_open_ = false;    // `current_` holds one field and may take the second
    bool second_field_ = false;        // the picture being decoded is a frame's second field
    bool pending_second_check_ = false;  // a picture header arrived while a first field was open
    int first_structure_ = 0;            // picture_structure of the open first field
    std::optional<int64_t> pending_pts_;

    size_t width_ = 0, height_ = 0, mb_width_ = 0, mb_height_ = 0;
    int chroma_format_ = 1;
    uint8_t chroma_ = 0;
    bool mpeg2_ = true, progressive_sequence_ = true, low_delay_ = false;
    std::array<std::array<uint16_t, 64>, 4> matrices_{};
    uint32_t matrix_generation_ = 1;  // counts changes of matrices_ (each header that may change them)
    struct ScaledMatrix {
        int scale = -1;
        const uint8_t* scan = nullptr;
        uint32_t generation = 0;
        alignas(16) int32_t values[64] = {};
    };
    std::array<ScaledMatrix, 4> scaled_{};

    std::optional<int> picture_type_;
    int temporal_reference_ = 0;
    int f_code_[2][2] = {{1, 1}, {1, 1}};
    bool full_pel_[2] = {false, false};
    int intra_dc_precision_ = 0;
    int picture_structure_ = 3;
    bool top_field_first_ = false, frame_pred_frame_dct_ = true, concealment_motion_vectors_ = false;
    bool q_scale_type_ = false, intra_vlc_format_ = false, alternate_scan_ = false;
    bool repeat_first_field_ = false, chroma_420_type_ = false, progressive_frame_ = true;

    std::vector<uint16_t> mb_flags_;
    SharedPicture ref_old_, ref_new_;
    // ref_new_ is waiting to be shown: decided when it was finished, by the low_delay then in force.
    bool ref_new_held_ = false;

    // Macroblock state.
    size_t mb_x_ = 0, mb_y_ = 0;
    int quantiser_scale_ = 0;
    int direction_ = 0;
    int motion_mode_ = 0;
    int field_select_[2][2] = {};
    int pmv_[2][2][2] = {};
    int mv_[2][4][2] = {};
    int dc_pred_[3] = {};
    uint16_t mb_type_flags_ = 0;
    uint16_t last_flags_ = 0;
    bool last_intra_ = false;
    bool dct_type_ = false;
    alignas(16) int16_t blocks_[12][64] = {};
    int block_last_[12] = {};
    alignas(16) uint8_t scratch_luma_[kScratchSize] = {};
    alignas(16) uint8_t scratch_chroma_[kScratchSize] = {};
};

}  // namespace na_mpeg2_decoder::video
