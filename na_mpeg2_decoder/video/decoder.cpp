/*
 * Stream bytes collect in es_, and next() cuts them into units at start codes and passes each to
 * handle_unit until a picture is ready, data runs out or an error is returned. Headers set the
 * sequence and picture state; slices decode macroblocks straight into current_. Finishing a
 * picture conceals what no macroblock wrote, then shows it or keeps it as a reference, so pictures
 * come out in display order. Callers alternate push() and next(), and call end_of_stream() to get
 * the last pictures. Sample memory is recycled through a pool that other decoders may share.
 */
#include "na_mpeg2_decoder/video/decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/utils/logger.h"
#include "na_mpeg2_decoder/mpeg_tables.h"
#include "na_mpeg2_decoder/start_code.h"
#include "na_mpeg2_decoder/video/idct.h"
#include "na_mpeg2_decoder/video/motion.h"
#include "na_mpeg2_decoder/video/vlctables.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

constexpr std::string_view kTarget = "na_mpeg2_decoder::video::decoder";

VideoDecodeError invalid(const char* text) { return VideoDecodeError::invalid_data(text); }

void set_default_intra(std::array<uint16_t, 64>& m) {
    for (int i = 0; i < 64; ++i) m[i] = tables::kDefaultIntraMatrix[i];
}

// Keeps the low bits of v and repeats their top bit upwards, so values outside the range wrap
// around: with 5 bits, 15 stays 15 and 16 becomes -16. The left shift is done unsigned because v
// may be negative. The bit count must be 1 to 32.
int sign_extend(int v, int bits) {
    const unsigned shift = 32u - static_cast<unsigned>(bits);
    return static_cast<int32_t>(static_cast<uint32_t>(v) << shift) >> shift;
}

// (a + (a > 0 ? 1 : 0)) >> 1 with an arithmetic shift.
int half_round(int a) { return (a + (a > 0 ? 1 : 0)) >> 1; }

// The range is that of a 12-bit signed coefficient, so the lower bound is -2048, one further out
// than the name suggests.
int clamp2047(int v) { return std::clamp(v, -2048, 2047); }

// The run/level codes of a block up to its end of block: each code advances the scan position
// `pos` by its run + 1 and gives store(|level|, sign) (sign 0, or -1 for a negative level); an
// invalid code or a position past 63 is false. Escapes carry a 12-bit level (MPEG-2) or an 8-bit
// one with its 16-bit forms (MPEG-1). With StopAtEnd the block also ends where the data does.
// The common codes are read from a look at the stream kept in a register (`window`, of which `used`
// bits are taken), handed back to the reader before fewer than 32 of its 57 sure bits remain and
// before any other read; `left` is the reader's bits_left() at the last hand-back.
template <bool StopAtEnd, typename Store>
bool read_run_levels(BitReader& br, const DctVlc& table, bool mpeg2, int& pos, Store&& store) {
    uint64_t window = br.look();
    unsigned used = 0;
    int64_t left = br.bits_left_signed();
    const auto sync = [&] {
        br.skip(used);
        used = 0;
        window = br.look();
        left = br.bits_left_signed();
    };
    for (;;) {
        if (used > 25) sync();
        // The reader itself has not moved since the last hand-back, so the bits taken from the
        // window are compared with the count noted then.
        if (StopAtEnd && static_cast<int64_t>(used) >= left) break;
        const uint32_t bits = static_cast<uint32_t>(window >> 32);
        DctEntry e = table.short_entry(bits);
        // One unsigned comparison accepts runs 1 to 64: a run1 of 0 wraps to a huge number and the
        // escape's 65 becomes 64, so both fall through to the slower paths.
        if (static_cast<unsigned>(e.run1) - 1u < 64u) [[likely]] {  // a run/level code
            const int32_t sign = DctVlc::short_sign(bits, e);
            window <<= e.length;
            used += static_cast<unsigned>(e.length);
            pos += e.run1;
            // Checked before store is called, because the callers index their 64-entry scan and
            // weight tables with pos.
            if (pos > 63) {
                sync();
                return false;
            }
            store(e.level, sign);
            continue;
        }
        if (e.level == kDctEob && e.run1 == 0 && e.length > 0) {
            used += static_cast<unsigned>(e.length);
            break;
        }
        // Whatever the short table cannot settle is read again in full from the reader, which
        // therefore has to be brought up to the current position first.
        sync();
        bool negative = false;
        e = table.read_signed(br, negative);
        int level;
        if (static_cast<unsigned>(e.run1) - 1u < 64u) {  // a run/level code of the sub-tables
            pos += e.run1;
            level = negative ? -e.level : e.level;
        } else if (e.level == kDctEob && e.run1 == 0) {
            break;
        } else if (e.run1 == 65 && e.level == 0) {  // escape
            pos += static_cast<int>(br.read(6)) + 1;
            if (mpeg2) {
                level = br.read_signed(12);
            } else {
                // Two byte values extend the 8-bit level: -128 means the next byte minus 256, and
                // 0 means the next byte as it is. So -128 followed by 56 gives -200, and 0
                // followed by 200 gives 200.
                level = br.read_signed(8);
                if (level == -128)
                    level = static_cast<int>(br.read(8)) - 256;
                else if (level == 0)
                    level = static_cast<int>(br.read(8));
            }
        } else {
            return false;
        }
        if (pos > 63) return false;
        store(std::abs(level), level < 0 ? -1 : 0);
        // The reads above moved the reader, so the window is stale. The count of used bits is
        // still 0 from the sync.
        window = br.look();
        left = br.bits_left_signed();
    }
    br.skip(used);
    return true;
}

// Copies a reader back to the one it was copied from when it goes out of scope.
struct WriteBack {
    BitReader& to;
    const BitReader& from;
    ~WriteBack() { to = from; }
};

// Skips the 1 + 8-bit extra information fields until a 0 bit.
VideoResult<void> skip_extra_bits(BitReader& br) {
    for (;;) {
        // Tested before each flag bit, so a payload that ends inside these fields is an error and
        // the loop cannot run on past the data.
        if (br.bits_left_signed() < 1) return invalid("slice extra bits");
        if (!br.read_bit()) return {};
        br.skip(8);
    }
}

}  // namespace

// One allocation holds the three planes back to back, and the spans point into it. Moving the
// picture keeps them valid because the heap block stays in place. For 4:2:0 (chroma 0) at 720 ×
// 576, luma takes 414720 bytes and each chroma plane 360 × 288 = 103680.
MpegPicture MpegPicture::alloc_unwritten(size_t width, size_t height, uint8_t chroma) {
    MpegPicture p;
    p.width = p.display_width = width;
    p.height = p.display_height = height;
    p.chroma = chroma;
    const unsigned hs = chroma == 2 ? 0 : 1, vs = chroma == 0 ? 1 : 0;
    p.y_stride = width;
    p.u_stride = p.v_stride = width >> hs;
    const size_t luma = width * height, chroma_size = p.u_stride * (height >> vs);
    // Samples left unwritten: `make_unique_for_overwrite` does not clear them.
    p.memory = std::make_unique_for_overwrite<uint8_t[]>(luma + 2 * chroma_size);
    uint8_t* at = p.memory.get();
    p.y = std::span(at, luma);
    p.u = std::span(at + luma, chroma_size);
    p.v = std::span(at + luma + chroma_size, chroma_size);
    return p;
}

// The planes are set to black, which is luma 0 with both chroma planes at their neutral value 128.
MpegPicture MpegPicture::alloc(size_t width, size_t height, uint8_t chroma) {
    MpegPicture p = alloc_unwritten(width, height, chroma);
    std::fill(p.y.begin(), p.y.end(), 0);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    return p;
}

namespace {

// Under AddressSanitizer the samples of a picture waiting in its pool are poisoned: a view of them
// kept after the picture's last holder let go is reported when it is read or written.
void set_waiting(MpegPicture& p, bool waiting) {
#if defined(__SANITIZE_ADDRESS__)
    const size_t size = p.y.size() + p.u.size() + p.v.size();
    if (waiting)
        ASAN_POISON_MEMORY_REGION(p.memory.get(), size);
    else
        ASAN_UNPOISON_MEMORY_REGION(p.memory.get(), size);
#else
    (void)p;
    (void)waiting;
#endif
}

}  // namespace

PicturePool::~PicturePool() {
    // The poison must be lifted before the memory goes back to the allocator, which may hand it to
    // unrelated code.
    for (auto& p : spare_) set_waiting(*p, false);
}

std::unique_ptr<MpegPicture> PicturePool::take(size_t width, size_t height, uint8_t chroma) {
    const auto fits = [&](const std::unique_ptr<MpegPicture>& p) {
        return p->width == width && p->height == height && p->chroma == chroma;
    };
    std::unique_ptr<MpegPicture> found;
    // Declared outside the locked block so that pictures of another size are freed after the mutex
    // is released, which keeps other threads from waiting on the deallocation.
    std::vector<std::unique_ptr<MpegPicture>> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto& p : spare_) {
            if (!fits(p))
                dropped.push_back(std::move(p));
            else if (!found)
                found = std::move(p);
        }
        // Pictures moved out in the loop left null pointers behind, and this removes them.
        // Afterwards the list holds only further pictures of the size asked for.
        std::erase(spare_, nullptr);
    }
    for (auto& p : dropped) set_waiting(*p, false);
    if (found) {
        set_waiting(*found, false);
        found->pts.reset();
    }
    return found;
}

std::unique_ptr<MpegPicture> PicturePool::take_or_make(size_t width, size_t height, uint8_t chroma) {
    if (auto found = take(width, height, chroma)) return found;
    auto made = std::make_unique<MpegPicture>(MpegPicture::alloc_unwritten(width, height, chroma));
    made->ticket = PictureTicket(alive_);
    // An optional fill value gives the unwritten samples of a new picture a known content.
    // Recycled pictures return above and keep their old samples, so callers still have to write or
    // fill every part.
    if (fresh_fill_) {
        std::fill(made->y.begin(), made->y.end(), *fresh_fill_);
        std::fill(made->u.begin(), made->u.end(), *fresh_fill_);
        std::fill(made->v.begin(), made->v.end(), *fresh_fill_);
    }
    std::lock_guard lock(mutex_);
    ++made_;
    peak_alive_ = std::max(peak_alive_, alive());
    return made;
}

size_t PicturePool::made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

size_t PicturePool::peak_alive() const {
    std::lock_guard lock(mutex_);
    return peak_alive_;
}

void PicturePool::give_back(std::unique_ptr<MpegPicture> picture) {
    if (!picture) return;
    std::lock_guard lock(mutex_);
    // With the spare list full the picture is simply freed when the argument goes out of scope.
    // Otherwise it is marked as waiting before another thread can take it, since both steps happen
    // under the lock.
    if (spare_.size() >= kMaxSpare) return;
    set_waiting(*picture, true);
    spare_.push_back(std::move(picture));
}

size_t PicturePool::spare() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
}

namespace {

// Calls f(frame macroblock row, parity) for the two coverage units of the macroblock at row mb_y
// (a frame macroblock row, or 2 × field row + parity in field pictures).
template <typename F>
void each_unit(int picture_structure, size_t mb_y, F f) {
    // A frame macroblock covers both parities of its own row. A field macroblock covers 16 lines
    // of one parity, which reach over two frame rows: mb_y 5 is field row 2 of the bottom field
    // and touches rows 4 and 5 with parity 1.
    if (picture_structure == 3) {
        f(mb_y, 0);
        f(mb_y, 1);
    } else {
        const int parity = static_cast<int>(mb_y & 1);
        f(mb_y & ~size_t{1}, parity);
        f((mb_y & ~size_t{1}) + 1, parity);
    }
}

// Units x0..x1 of one row and parity, 8 luma lines of 16 samples each and their chroma: the samples
// of `from` (a picture of the same geometry), or black without one.
void conceal_units(MpegPicture& pic, const MpegPicture* from, size_t x0, size_t x1, size_t row, int parity) {
    // The size of one macroblock's chroma: 8 × 8 for 4:2:0, 8 × 16 for 4:2:2 and 16 × 16 for
    // 4:4:4.
    const size_t cw = pic.chroma == 2 ? 16 : 8, ch = pic.chroma == 0 ? 8 : 16;
    const auto lines = [&](std::span<uint8_t> plane, std::span<const uint8_t> source, size_t stride, size_t width,
                           size_t height, uint8_t black) {
        for (size_t k = 0; k < height / 2; ++k) {
            const size_t at = (row * height + static_cast<size_t>(parity) + 2 * k) * stride + x0 * width;
            if (from)
                std::memcpy(plane.data() + at, source.data() + at, (x1 - x0) * width);
            else
                std::memset(plane.data() + at, black, (x1 - x0) * width);
        }
    };
    lines(pic.y, from ? from->y : std::span<const uint8_t>{}, pic.y_stride, 16, 16, 0);
    lines(pic.u, from ? from->u : std::span<const uint8_t>{}, pic.u_stride, cw, ch, 128);
    lines(pic.v, from ? from->v : std::span<const uint8_t>{}, pic.v_stride, cw, ch, 128);
}

}  // namespace

void Mpeg2VideoDecoder::cover_macroblock() {
    each_unit(picture_structure_, mb_y_, [&](size_t row, int parity) {
        // There are two flags per macroblock, one for each parity, so the fields of a frame can be
        // tracked and concealed separately.
        const size_t unit = (row * mb_width_ + mb_x_) * 2 + static_cast<size_t>(parity);
        if (unit < covered_.size()) covered_[unit] = 1;
    });
}

// Stands in for a prediction that cannot be made. Without it the residual would be added to
// whatever samples the recycled picture still holds.
void Mpeg2VideoDecoder::fill_macroblock() {
    if (!current_) return;
    each_unit(picture_structure_, mb_y_,
              [&](size_t row, int parity) { conceal_units(*current_, nullptr, mb_x_, mb_x_ + 1, row, parity); });
}

const MpegPicture* Mpeg2VideoDecoder::concealment_source() const {
    // A B picture's forward reference, else the newest reference.
    const MpegPicture* ref = current_type_ == 3 && ref_old_ ? ref_old_.get() : ref_new_.get();
    // Concealment copies by offset, so a reference is usable only with exactly the same geometry
    // and chroma format. When null is returned, the missing parts become black.
    if (!ref || !current_ || ref == current_.get() || ref->width != current_->width || ref->height != current_->height ||
        ref->chroma != current_->chroma)
        return nullptr;
    return ref;
}

// A parity of 0 or 1 limits the work to that field, and a negative one handles both. Neighbouring
// gaps are joined into one copy: with columns 10 to 14 missing, a single call covers 10 up to but
// not including 15. Units are flagged as they are filled, so a later call leaves them alone.
void Mpeg2VideoDecoder::conceal_uncovered(int parity) {
    if (!current_) return;
    const size_t rows = current_->height / 16, cols = current_->width / 16;
    if (covered_.size() != rows * cols * 2) return;
    const MpegPicture* from = concealment_source();
    for (size_t row = 0; row < rows; ++row)
        for (int p = 0; p < 2; ++p) {
            if (parity >= 0 && p != parity) continue;
            const auto done = [&](size_t x) -> uint8_t& { return covered_[(row * cols + x) * 2 + static_cast<size_t>(p)]; };
            for (size_t x = 0; x < cols;) {
                if (done(x)) {
                    ++x;
                    continue;
                }
                const size_t x0 = x;
                while (x < cols && !done(x)) done(x++) = 1;
                conceal_units(*current_, from, x0, x, row, p);
            }
        }
}

Mpeg2VideoDecoder::Mpeg2VideoDecoder() : Mpeg2VideoDecoder(std::make_shared<PicturePool>()) {}

// Until a stream sends its own matrices the default intra weights and a flat 16 apply. Decoders
// constructed with the same pool recycle each other's pictures.
Mpeg2VideoDecoder::Mpeg2VideoDecoder(std::shared_ptr<PicturePool> pool) : pool_(std::move(pool)), vlc_(&vlc_tables()) {
    set_default_intra(matrices_[kIntraLuma]);
    set_default_intra(matrices_[kIntraChroma]);
    matrices_[kNonIntraLuma].fill(16);
    matrices_[kNonIntraChroma].fill(16);
}

// The 5-bit code is either looked up in the non-linear table or doubled, so that code 10 gives 20.
// Linear code 0 gives 0, which decode_slice refuses in a slice header.
int Mpeg2VideoDecoder::map_qscale(unsigned code) const {
    return q_scale_type_ ? tables::kNonLinearQuantiserScale[code & 31] : static_cast<int>(2 * (code & 31));
}

// Field pictures hold whole field macroblock rows only: with an odd number of frame rows the last
// field row would reach past the picture.
size_t Mpeg2VideoDecoder::slice_row_limit() const { return picture_structure_ == 3 ? mb_height_ : mb_height_ & ~size_t{1}; }

// Multiplies the weights by the quantiser scale once and reuses the products until the scale, the
// scan or the matrices change. The products are stored in scan order, so block loops index them by
// scan position. The generation number is needed because matrices are replaced in place. The
// pointer's contents change with the next rebuild for the same matrix.
const int32_t* Mpeg2VideoDecoder::scaled_matrix(int which, const uint8_t* scan) {
    ScaledMatrix& m = scaled_[static_cast<size_t>(which)];
    if (m.scale != quantiser_scale_ || m.scan != scan || m.generation != matrix_generation_) {
        const std::array<uint16_t, 64>& w = matrices_[static_cast<size_t>(which)];
        for (int i = 0; i < 64; ++i) m.values[i] = quantiser_scale_ * w[scan[i]];
        m.scale = quantiser_scale_;
        m.scan = scan;
        m.generation = matrix_generation_;
    }
    return m.values;
}

int Mpeg2VideoDecoder::block_count() const {
    if (!mpeg2_) return 6;
    return chroma_format_ == 2 ? 8 : chroma_format_ == 3 ? 12 : 6;
}

void Mpeg2VideoDecoder::push(std::span<const uint8_t> data, std::optional<int64_t> pts) {
    if (pts && current_ && !current_->pts) current_->pts = pts;
    pts_ = pts;
    ended_ = false;
    // Consumed bytes are erased only once they make up at least half of the buffer: 600 of 1000
    // are dropped, 400 of 1000 wait. Small pushes thus do not shift the whole buffer each time.
    if (es_pos_ > 0 && es_pos_ * 2 >= es_.size()) {
        es_.erase(es_.begin(), es_.begin() + static_cast<std::ptrdiff_t>(es_pos_));
        es_pos_ = 0;
    }
    es_.insert(es_.end(), data.begin(), data.end());
}

void Mpeg2VideoDecoder::end_of_stream() { ended_ = true; }

// Gives one picture per call, or an empty pointer when more data is needed or the ended stream has
// been drained. Units are handled one at a time, and the loop returns as soon as one of them makes
// a picture ready.
VideoResult<SharedPicture> Mpeg2VideoDecoder::next() {
    for (;;) {
        if (!ready_.empty()) {
            SharedPicture picture = std::move(ready_.front());
            ready_.pop_front();
            return picture;
        }
        // This comes after the queue is checked, so pictures already finished are still delivered
        // before the error.
        if (unreadable_run_ >= kMaxUnreadablePictures)
            return VideoDecodeError::invalid_data(fmt::format("{} pictures in a row unreadable", unreadable_run_));
        if (es_.size() - es_pos_ <= 3) {
            if (!ended_) return SharedPicture{};
        } else {
            const uint8_t* b = es_.data() + es_pos_;
            const size_t n = es_.size() - es_pos_;
            const size_t start = find_start_code(b, n, 0);
            if (start == kNoStartCode) {
                // The last 3 bytes may be the beginning of a start code that the next push
                // completes, so they stay. The next round then finds too little data and either
                // waits or ends.
                es_pos_ = es_.size() - 3;
                es_scanned_ = 0;
                continue;
            }
            if (start > 0) {
                es_pos_ += start;
                es_scanned_ = 0;
                continue;
            }
            // A unit is complete when the next start code is buffered, or when the data has ended.
            size_t end = n >= 8 ? find_start_code(b, n, std::max<size_t>(4, es_scanned_)) : kNoStartCode;
            if (end == kNoStartCode) {
                // Bounds the buffer when a unit never meets another start code. The check comes
                // before waiting for data, so the buffer cannot grow without limit through
                // repeated pushes.
                if (n > kMaxUnitSize) return invalid("unit too large");
                if (!ended_) {
                    // The next search begins 3 bytes before the old end, as a prefix may be split
                    // there: after 1000 bytes it resumes at 997. Long units are therefore not
                    // scanned from the start on every push.
                    es_scanned_ = n >= 8 ? n - 3 : 0;
                    return SharedPicture{};
                }
                end = n;
            }
            es_scanned_ = 0;
            // Each picture start may make a picture: past the limit the pictures held are not let go.
            if (b[3] == 0x00 && pool_->alive() - pool_->spare() >= kMaxPicturesAlive)
                return VideoDecodeError::unsupported(fmt::format("picture memory limit: {} pictures held", kMaxPicturesAlive));
            const uint8_t code = b[3];
            const std::span<const uint8_t> payload(b + 4, end - 4);
            // The unit is consumed before it is handled, so an error from it does not come up
            // again on the next call. The memory limit above returns earlier and leaves the
            // picture start in place, to be tried again once pictures are released.
            es_pos_ += end;
            auto handled = handle_unit(code, payload);
            if (!handled.ok()) return handled.release_error();
            continue;
        }
        // The end of the data: everything buffered was handled; what is held is shown.
        ended_ = false;
        es_.clear();
        es_pos_ = 0;
        es_scanned_ = 0;
        // The order matters: finishing a reference picture shows the one held before it and holds
        // the new one, which the next call then shows. Both references are dropped afterwards, so
        // data pushed later cannot predict from the ended stream.
        finish_picture();
        show_held_reference();
        ref_new_.reset();
        ref_old_.reset();
        if (ready_.empty()) return SharedPicture{};
    }
}

// Errors in headers and extensions are logged and swallowed here, so one damaged unit does not
// stop the stream. Only handle_slice can pass an error on to the caller. Units of other codes,
// such as user data, are ignored.
VideoResult<void> Mpeg2VideoDecoder::handle_unit(uint8_t code, std::span<const uint8_t> payload) {
    if (code >= 0x01 && code <= 0xAF) return handle_slice(code, payload);
    VideoResult<void> r;
    switch (code) {
    case 0x00:
        r = parse_picture_header(payload);
        // A picture that cannot be started is skipped with its slices.
        if (!r.ok()) note_picture(false);
        break;
    case 0xB3:
        // The open picture was coded with the old sizes and matrices, so it is closed before the
        // header replaces them.
        finish_picture();
        r = parse_sequence_header(payload);
        break;
    case 0xB5: r = parse_extension(payload); break;
    case 0xB7: finish_picture(); break;
    default: break;
    }
    if (r.ok()) return {};
    LUMO_LOG(lumo::utils::LogLevel::Warn, kTarget, "Video unit 0x{:02X} skipped: {}", code, r.error().display());
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::handle_slice(uint8_t code, std::span<const uint8_t> payload) {
    // Slices are dropped while no picture is open. They are also dropped between a possible second
    // field's header and its coding extension, since until then it is unknown which picture they
    // belong to.
    if (!current_ || !picture_type_ || pending_second_check_) return {};
    // Slice codes count from 1. In field pictures the row is stored as 2 × field row + parity, so
    // code 3 in a bottom field becomes row 5.
    size_t row = code - 1u;
    if (picture_structure_ != 3) row = row * 2 + (picture_structure_ == 2 ? 1 : 0);
    auto r = row >= slice_row_limit() ? VideoResult<void>(invalid("slice mb_y overflow")) : decode_slice(row, payload);
    if (r.ok()) return {};
    // Invalid data costs only the rest of this slice: macroblocks already decoded stay, and the
    // others are concealed when the picture is finished. Any other kind of error goes to the
    // caller.
    if (r.error().kind() != VideoDecodeError::Kind::InvalidData) return r;
    LUMO_LOG(lumo::utils::LogLevel::Warn, kTarget, "Video slice decode error (row={} pict_type={}): {}", row,
             *picture_type_, r.error().display());
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::parse_sequence_header(std::span<const uint8_t> payload) {
    if (payload.size() < 2) return invalid("sequence size");
    BitReader br = reader_over(payload);
    const size_t w = br.read(12), h = br.read(12);
    if (w == 0 || h == 0) return invalid("sequence size");
    br.skip(4 + 4 + 18);  // aspect ratio, frame rate, bit rate
    // The fields up to and including this marker bit take 12 + 12 + 26 + 1 = 51 bits, hence at
    // least 7 bytes.
    if (payload.size() < 7 || !br.read_bit()) return invalid("sequence marker");
    br.skip(10 + 1);  // vbv buffer size, constrained parameters
    // Read whole before anything is kept: a damaged header leaves the sequence as it was.
    auto matrices = matrices_;
    // Weights arrive in zigzag order and are stored by their place in the block. The first intra
    // weight is read and checked for zero but replaced by 8, the fixed DC weight. Chroma gets the
    // same matrix until an extension sends its own.
    if (br.read_bit()) {
        if (br.read(8) == 0) return invalid("matrix");
        matrices[kIntraLuma][0] = matrices[kIntraChroma][0] = 8;
        for (int i = 1; i < 64; ++i) {
            const uint16_t v = static_cast<uint16_t>(br.read(8));
            if (v == 0) return invalid("matrix");
            matrices[kIntraLuma][tables::kZigzagScan[i]] = matrices[kIntraChroma][tables::kZigzagScan[i]] = v;
        }
    } else {
        // A header without matrices restores the defaults; it does not keep the ones an earlier
        // header loaded.
        set_default_intra(matrices[kIntraLuma]);
        set_default_intra(matrices[kIntraChroma]);
    }
    if (br.read_bit()) {
        for (int i = 0; i < 64; ++i) {
            const uint16_t v = static_cast<uint16_t>(br.read(8));
            if (v == 0) return invalid("matrix");
            matrices[kNonIntraLuma][tables::kZigzagScan[i]] = matrices[kNonIntraChroma][tables::kZigzagScan[i]] = v;
        }
    } else {
        matrices[kNonIntraLuma].fill(16);
        matrices[kNonIntraChroma].fill(16);
    }
    matrices_ = matrices;
    ++matrix_generation_;
    width_ = w;
    height_ = h;
    mb_width_ = (w + 15) >> 4;
    mb_height_ = (h + 15) >> 4;
    // The stream counts as MPEG-1 until a sequence extension follows this header. The values below
    // are those MPEG-1 implies, and the extension replaces most of them.
    mpeg2_ = false;
    progressive_sequence_ = progressive_frame_ = true;
    picture_structure_ = 3;
    frame_pred_frame_dct_ = true;
    chroma_format_ = 1;
    chroma_ = 0;
    low_delay_ = false;
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::parse_extension(std::span<const uint8_t> payload) {
    if (payload.empty()) return invalid("extension id");
    BitReader br = reader_over(payload);
    const unsigned id = br.read(4);
    if (id == 1) {
        br.skip(8);  // profile and level
        const bool progressive = br.read_bit();
        const unsigned cf = br.read(2);
        const size_t width_ext = br.read(2), height_ext = br.read(2);
        br.skip(12);  // bit rate extension
        // A damaged extension is skipped whole: the sequence keeps its values.
        if (payload.size() < 4 || !br.read_bit()) return invalid("seqext marker");
        br.skip(8);  // vbv buffer size extension
        low_delay_ = br.read_bit();
        progressive_sequence_ = progressive;
        chroma_format_ = cf == 0 ? 1 : static_cast<int>(cf);
        // The header gave the low 12 bits and the extension adds two more on top: 904 with an
        // extension of 1 becomes 4096 + 904 = 5000.
        width_ |= width_ext << 12;
        height_ |= height_ext << 12;
        mpeg2_ = true;
        chroma_ = chroma_format_ == 2 ? 1 : chroma_format_ == 3 ? 2 : 0;
        // A height of 720 gives 45 macroblock rows when progressive but 46 when interlaced,
        // because each field needs whole rows of its own.
        if (width_ && height_) {
            mb_width_ = (width_ + 15) >> 4;
            // An interlaced sequence codes whole field macroblock rows: twice ceil(height / 32) rows.
            mb_height_ = progressive_sequence_ ? (height_ + 15) >> 4 : 2 * ((height_ + 31) >> 5);
        }
        return {};
    }
    if (id == 3) {
        // Loading works on a copy, so a zero weight in any of the matrices leaves all the current
        // ones in force. The luma loads also set chroma and must run first, so that the chroma
        // loads after them can override it.
        auto matrices = matrices_;
        const auto load = [&](bool intra, std::initializer_list<int> which) -> VideoResult<void> {
            for (int i = 0; i < 64; ++i) {
                uint16_t v = static_cast<uint16_t>(br.read(8));
                if (v == 0) return invalid("matrix");
                if (intra && i == 0) v = 8;
                for (int m : which) matrices[static_cast<size_t>(m)][tables::kZigzagScan[i]] = v;
            }
            return {};
        };
        if (br.read_bit()) {
            auto r = load(true, {kIntraLuma, kIntraChroma});
            if (!r.ok()) return r;
        }
        if (br.read_bit()) {
            auto r = load(false, {kNonIntraLuma, kNonIntraChroma});
            if (!r.ok()) return r;
        }
        if (br.read_bit()) {
            auto r = load(true, {kIntraChroma});
            if (!r.ok()) return r;
        }
        if (br.read_bit()) {
            auto r = load(false, {kNonIntraChroma});
            if (!r.ok()) return r;
        }
        matrices_ = matrices;
        ++matrix_generation_;
        return {};
    }
    if (id == 8) {
        for (int s = 0; s < 2; ++s)
            for (int t = 0; t < 2; ++t) {
                const int f = static_cast<int>(br.read(4));
                f_code_[s][t] = f == 0 ? 1 : f;
            }
        intra_dc_precision_ = static_cast<int>(br.read(2));
        // The value is 1 for a top field, 2 for a bottom field and 3 for a whole frame. The rest
        // of the decoder derives parity and line steps from it.
        picture_structure_ = static_cast<int>(br.read(2));
        top_field_first_ = br.read_bit();
        frame_pred_frame_dct_ = br.read_bit();
        concealment_motion_vectors_ = br.read_bit();
        q_scale_type_ = br.read_bit();
        intra_vlc_format_ = br.read_bit();
        alternate_scan_ = br.read_bit();
        repeat_first_field_ = br.read_bit();
        chroma_420_type_ = br.read_bit();
        progressive_frame_ = br.read_bit();
        // Full-sample vectors exist only in MPEG-1 picture headers, so flags left by an earlier
        // picture must not double the vectors of this one.
        full_pel_[0] = full_pel_[1] = false;
        if (pending_second_check_) {
            // The picture header arrived while a first field was open: a field of the other parity
            // completes that frame; anything else finishes it and starts a picture of its own.
            pending_second_check_ = false;
            const int first_structure = second_field_ ? 0 : first_structure_;
            if ((picture_structure_ == 1 || picture_structure_ == 2) && picture_structure_ != first_structure &&
                current_ && current_->width == mb_width_ * 16 && current_->height == mb_height_ * 16 &&
                current_->chroma == chroma_) {
                // The second field may predict from the first: its missing parts are filled now.
                conceal_uncovered(first_structure_ == 2 ? 1 : 0);
                second_field_ = true;
                first_field_open_ = false;
                // The macroblock flags start afresh for the second field. The coverage flags are
                // not cleared, because they still tell which parts of the shared frame have been
                // written.
                mb_flags_.assign(mb_width_ * mb_height_, 0);
                return {};
            }
            // Not finish_picture(), which would clear the picture type that the new header has
            // just set. The old picture is closed by its own current_type_, and the start put off
            // by parse_picture_header is then made up for.
            finish_current();
            auto started = start_picture();
            if (!started.ok()) return started;
        }
        // Only a first field leaves the frame open for a partner. A field that completed a frame
        // returned above.
        if (current_ && picture_type_ && !second_field_ && (picture_structure_ == 1 || picture_structure_ == 2)) {
            first_field_open_ = true;
            first_structure_ = picture_structure_;
        }
        return {};
    }
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::parse_picture_header(std::span<const uint8_t> payload) {
    // After an open first field of an MPEG-2 stream, the header alone cannot tell whether this is
    // its second field. The old picture stays open and the decision waits for the coding
    // extension.
    const bool maybe_second = current_ && first_field_open_ && mpeg2_;
    // A damaged header ends the picture before it too: its slices are not decoded into that one.
    if (!maybe_second || width_ == 0 || height_ == 0) finish_picture();
    if (width_ == 0 || height_ == 0) return invalid("picture before sequence");
    BitReader br = reader_over(payload);
    const int temporal_reference = static_cast<int>(br.read(10));
    const int type = static_cast<int>(br.read(3));
    // Types 1, 2 and 3 are I, P and B. For any other type the waiting first field is closed as
    // well, so that slices of the refused picture are not decoded into it.
    if (payload.size() < 2 || type < 1 || type > 3) {
        finish_picture();
        return VideoDecodeError::unsupported("picture type");
    }
    br.skip(16);  // vbv_delay
    // MPEG-1 carries its vector ranges here, one code for both components of a direction. MPEG-2
    // sends them per component in the coding extension.
    if (!mpeg2_) {
        if (type == 2 || type == 3) {
            full_pel_[0] = br.read_bit();
            f_code_[0][0] = f_code_[0][1] = static_cast<int>(br.read(3));
        }
        if (type == 3) {
            full_pel_[1] = br.read_bit();
            f_code_[1][0] = f_code_[1][1] = static_cast<int>(br.read(3));
        }
    }
    if (auto extra = skip_extra_bits(br); !extra.ok()) {
        finish_picture();
        return extra;
    }
    // Every setting of the coding extension goes back to its plain frame-picture value, so nothing
    // leaks over from the picture before when no extension follows.
    intra_dc_precision_ = 0;
    picture_structure_ = 3;
    top_field_first_ = false;
    frame_pred_frame_dct_ = true;
    q_scale_type_ = false;
    concealment_motion_vectors_ = intra_vlc_format_ = alternate_scan_ = repeat_first_field_ = chroma_420_type_ = false;
    progressive_frame_ = progressive_sequence_;
    picture_type_ = type;
    temporal_reference_ = temporal_reference;
    // Kept aside because starting the picture may be put off until the coding extension has been
    // read.
    pending_pts_ = pts_;
    if (maybe_second) {
        pending_second_check_ = true;
        return {};
    }
    return start_picture();
}

VideoResult<void> Mpeg2VideoDecoder::start_picture() {
    const size_t w = mb_width_ * 16, h = mb_height_ * 16;
    if (w > kMaxPictureSize || h > kMaxPictureSize) {
        // Without a picture type handle_slice ignores the slices that follow, so the oversized
        // picture is skipped whole.
        picture_type_.reset();
        return VideoDecodeError::unsupported("picture size");
    }
    // References of another size or chroma format cannot be predicted from: the held one is shown,
    // then both are dropped.
    if (ref_new_ && (ref_new_->width != w || ref_new_->height != h || ref_new_->chroma != chroma_)) {
        show_held_reference();
        ref_new_.reset();
        ref_old_.reset();
    }
    if (ref_old_ && (ref_old_->width != w || ref_old_->height != h || ref_old_->chroma != chroma_)) ref_old_.reset();
    // A recycled picture holds old samples and a new one unwritten samples: each is written by a
    // macroblock or filled when the picture (or its first field) is finished.
    current_ = pool_->take_or_make(w, h, chroma_);
    covered_.assign(mb_width_ * mb_height_ * 2, 0);
    current_->pts = pending_pts_;
    // The picture is made of whole macroblocks, and the display size records how much of it to
    // show: a height of 1080 is stored as 1088 rows with 1080 displayed.
    current_->display_width = std::min(width_, w);
    current_->display_height = std::min(height_, h);
    current_type_ = *picture_type_;
    first_field_open_ = false;
    second_field_ = false;
    mb_flags_.assign(mb_width_ * mb_height_, 0);
    return {};
}

// Clearing the flag makes sure a reference is shown once, although it may go on serving as a
// prediction source.
void Mpeg2VideoDecoder::show_held_reference() {
    if (ref_new_ && ref_new_held_) show(ref_new_);
    ref_new_held_ = false;
}

// Turns coding order into display order. For I0 P3 B1 B2 P6, I0 is held until P3 arrives and is
// then shown, B1 and B2 are shown at once, and P3 follows when P6 arrives. B pictures do not enter
// the reference slots.
void Mpeg2VideoDecoder::finish_current() {
    first_field_open_ = second_field_ = false;
    if (!current_) return;
    // Counted before concealment, which sets the flags of everything it fills. A picture counts as
    // readable when at least half of its units were really decoded.
    const size_t decoded = static_cast<size_t>(std::count(covered_.begin(), covered_.end(), uint8_t{1}));
    note_picture(decoded * 2 >= covered_.size() && !covered_.empty());
    conceal_uncovered(-1);
    // The last holder of the picture gives it back to the pool.
    SharedPicture pic(current_.release(), [pool = pool_](MpegPicture* p) { pool->give_back(std::unique_ptr<MpegPicture>(p)); });
    if (current_type_ == 3) {
        show(std::move(pic));
        return;
    }
    // The reference held so far is shown first, whatever the new picture's sequence says.
    show_held_reference();
    // A low-delay stream has no B pictures, so only the newest reference is kept and each picture
    // is shown without waiting.
    ref_old_ = low_delay_ ? nullptr : ref_new_;
    ref_new_ = pic;
    if (low_delay_)
        show(std::move(pic));
    else
        ref_new_held_ = true;
}

void Mpeg2VideoDecoder::finish_picture() {
    const bool had = picture_type_.has_value();
    picture_type_.reset();
    pending_second_check_ = false;
    // Without a picture type there is nothing to show, so a leftover picture is dropped together
    // with the field state.
    if (!had) {
        current_.reset();
        first_field_open_ = second_field_ = false;
        return;
    }
    finish_current();
}

// ---------------------------------------------------------------------------------------------------
// Slices and macroblocks.

VideoResult<void> Mpeg2VideoDecoder::decode_slice(size_t mb_row, std::span<const uint8_t> payload) {
    const VlcTables& t = *vlc_;
    // An extension between the picture header and its slices may have changed the sequence's sizes
    // or chroma format: the picture keeps its own, and slices no longer matching it are refused.
    if (!current_ || current_->width != mb_width_ * 16 || current_->height != mb_height_ * 16 ||
        current_->chroma != chroma_ || mb_flags_.size() != mb_width_ * mb_height_)
        return invalid("slice outside picture");
    BitReader br = reader_over(payload);
    // The scale holds for the whole slice unless a macroblock brings its own.
    quantiser_scale_ = map_qscale(br.read(5));
    if (quantiser_scale_ == 0) return invalid("qscale==0");
    auto extra = skip_extra_bits(br);
    if (!extra.ok()) return extra;
    // The table value is the number of macroblocks stepped over, so 0 means the first column. Each
    // escape adds 33: one escape followed by 4 starts the slice at column 37.
    size_t x = 0;
    while (br.bits_left_signed() > 0) {
        const int s = t.mb_address_increment.read(br);
        if (s < 0) return invalid("first mb_incr");
        if (s == kMbEscape) {
            x += 33;
            continue;
        }
        if (s == kMbStuffing || s == kMbZeroByte) continue;
        x += static_cast<size_t>(s);
        break;
    }
    if (x >= mb_width_) return invalid("initial mb_x overflow");
    mb_x_ = x;
    // The DC predictors restart at mid-grey in the coded precision: 128 for 8 bits, 1024 for 11.
    // Together with zero motion predictors this makes each slice decodable without the one before
    // it.
    const int dc_reset = 128 << intra_dc_precision_;
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = dc_reset;
    std::memset(pmv_, 0, sizeof pmv_);
    mb_y_ = mb_row;
    dct_type_ = false;
    last_flags_ = 0;
    const size_t row_limit = slice_row_limit();
    if (mb_y_ >= row_limit) return {};
    // In field pictures mb_y_ carries the parity in its low bit, so a step of 2 reaches the next
    // row of the same field.
    const size_t row_step = picture_structure_ == 3 ? 1 : 2;
    const bool b_picture = picture_type_ == 3;
    // Stores the current macroblock's flags, reconstructs it and moves on; false at the picture's end.
    const auto finish_macroblock = [&]() -> VideoResult<bool> {
        const size_t index = mb_x_ + mb_y_ * mb_width_;
        if (index < mb_flags_.size()) mb_flags_[index] = mb_type_flags_;
        // The flags are remembered before reconstruction because a skipped macroblock in a B
        // picture repeats them. Coverage is marked only after reconstruction succeeds, so a
        // macroblock that failed is still concealed.
        last_flags_ = mb_type_flags_;
        auto rec = reconstruct();
        if (!rec.ok()) return rec.release_error();
        cover_macroblock();
        if (++mb_x_ >= mb_width_) {
            mb_x_ = 0;
            mb_y_ += row_step;
            if (mb_y_ >= row_limit) return false;
        }
        return true;
    };
    for (;;) {
        auto r = decode_macroblock(br);
        if (!r.ok()) return r;
        auto more = finish_macroblock();
        if (!more.ok()) return more.release_error();
        if (!*more) return {};
        size_t count = 0;
        for (;;) {
            const int s = t.mb_address_increment.read(br);
            if (s < 0) return invalid("mb_incr");
            if (s == kMbEscape) {
                count += 33;
                continue;
            }
            if (s == kMbStuffing) continue;
            // The code for zero bits ends the slice properly only when it follows a macroblock
            // directly and 15 more zero bits come after it. After an escape, or with other bits
            // behind it, the slice is damaged.
            if (s == kMbZeroByte) {
                if (count == 0 && br.peek(15) == 0) return {};
                return invalid("slice mismatch");
            }
            count += static_cast<size_t>(s);
            break;
        }
        if (count > 0 && picture_type_ == 1) return invalid("skipped MB in I-picture");
        // The count is the gap before the next coded macroblock. Skipped ones are predicted and
        // written like the others, because their samples in the picture are not yet set.
        for (; count > 0; --count) {
            // A skipped macroblock in a B picture reuses the prediction directions of the one
            // before it, and an intra macroblock has none to reuse.
            if (b_picture && (last_flags_ & kMbIntra)) return invalid("skip with prev intra");
            skip_macroblock(b_picture);
            auto more_after_skip = finish_macroblock();
            if (!more_after_skip.ok()) return more_after_skip.release_error();
            if (!*more_after_skip) return {};
        }
    }
}

void Mpeg2VideoDecoder::skip_macroblock(bool b_picture) {
    const int own_parity = picture_structure_ == 2 ? 1 : 0;
    motion_mode_ = picture_structure_ == 3 ? 0 : 2;
    // In a P picture a skip copies the same place of the reference with a zero vector and resets
    // the forward predictors. In a B picture it predicts again with the current predictors and
    // leaves direction_ as the last macroblock set it.
    if (!b_picture) {
        direction_ = 1;
        field_select_[0][0] = field_select_[0][1] = own_parity;
        std::memset(mv_[0], 0, sizeof mv_[0]);
        pmv_[0][0][0] = pmv_[0][0][1] = pmv_[1][0][0] = pmv_[1][0][1] = 0;
        mb_type_flags_ = kMbForward | kMbSkipped;
    } else {
        field_select_[0][0] = field_select_[0][1] = field_select_[1][0] = field_select_[1][1] = own_parity;
        for (int s = 0; s < 2; ++s) {
            // Full-sample predictors are stored unscaled, while vectors are in half samples, hence
            // the doubling.
            const int scale = full_pel_[s] ? 2 : 1;
            mv_[s][0][0] = pmv_[0][s][0] * scale;
            mv_[s][0][1] = pmv_[0][s][1] * scale;
        }
        mb_type_flags_ = static_cast<uint16_t>(last_flags_ | kMbSkipped);
    }
    const int dc_reset = 128 << intra_dc_precision_;
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = dc_reset;
    last_intra_ = false;
    // A value of -1 tells reconstruct() that the block has no residual. The contents of blocks_
    // are then stale and must not be used.
    for (int& l : block_last_) l = -1;
}

VideoResult<int> Mpeg2VideoDecoder::decode_motion_component(BitReader& br, int f_code, int predictor) {
    const int code = vlc_->motion_code.read(br);
    if (code < 0) return invalid("mv");
    // Code 0 means no change and has neither a sign bit nor residual bits, so nothing more may be
    // read.
    if (code == 0) return predictor;
    const bool negative = br.read_bit();
    const int f = std::clamp(f_code, 1, 15);
    const int r_size = f - 1;
    // With f 3, two residual bits refine the code: code 5 and residual 2 give (4 × 4 + 2) + 1 =
    // 19. A predictor of 50 then makes 69, which wraps in 7 bits to -59. The wrap is part of the
    // coding, as it lets a small code reach the far end of the range.
    int delta = r_size > 0 ? (((code - 1) << r_size) | static_cast<int>(br.read(static_cast<unsigned>(r_size)))) + 1 : code;
    if (negative) delta = -delta;
    return sign_extend(predictor + delta, 5 + r_size);
}

// Reads the vectors of direction s and updates the predictors with them. The two arrays are
// indexed differently: pmv_ by vector, direction and component, mv_ by direction, vector and
// component. The components must be read in stream order, because each read moves the reader.
VideoResult<void> Mpeg2VideoDecoder::decode_motion_vectors(BitReader& br, int s, int motion_type) {
    const int fh = f_code_[s][0], fv = f_code_[s][1];
    const bool frame = picture_structure_ == 3;
    const auto component = [&](int f, int pred, int& out) -> VideoResult<void> {
        auto v = decode_motion_component(br, f, pred);
        if (!v.ok()) return v.release_error();
        out = *v;
        return {};
    };
    if (!mpeg2_ || (frame && motion_type == 2)) {
        int x = 0, y = 0;
        if (auto r = component(fh, pmv_[0][s][0], x); !r.ok()) return r;
        if (auto r = component(fv, pmv_[0][s][1], y); !r.ok()) return r;
        // A single vector sets both predictors, so a following macroblock with two vectors starts
        // each of them from it.
        pmv_[0][s][0] = pmv_[1][s][0] = x;
        pmv_[0][s][1] = pmv_[1][s][1] = y;
        const int shift = full_pel_[s] ? 1 : 0;
        mv_[s][0][0] = x * (1 << shift);
        mv_[s][0][1] = y * (1 << shift);
        motion_mode_ = 0;
        return {};
    }
    if (motion_type == 1 && frame) {
        motion_mode_ = 2;
        for (int r = 0; r < 2; ++r) {
            field_select_[s][r] = br.read_bit();
            int x = 0, y = 0;
            if (auto e = component(fh, pmv_[r][s][0], x); !e.ok()) return e;
            // Predictors are kept in frame lines but field vectors count field lines, so the
            // vertical one is halved for use and doubled when stored. A predictor of 10 becomes 5;
            // with a change of 1 the vector is 6 and 12 is stored.
            if (auto e = component(fv, pmv_[r][s][1] >> 1, y); !e.ok()) return e;
            pmv_[r][s][0] = x;
            pmv_[r][s][1] = y * 2;
            mv_[s][r][0] = x;
            mv_[s][r][1] = y;
        }
        return {};
    }
    if (motion_type == 1 || motion_type == 2) {  // field pictures
        motion_mode_ = motion_type == 1 ? 2 : 1;
        // Type 1 has one vector for the whole macroblock; type 2 has one for each half, with its
        // own field choice and predictor.
        const int count = motion_type == 1 ? 1 : 2;
        for (int r = 0; r < count; ++r) {
            field_select_[s][r] = br.read_bit();
            int x = 0, y = 0;
            if (auto e = component(fh, pmv_[r][s][0], x); !e.ok()) return e;
            if (auto e = component(fv, pmv_[r][s][1], y); !e.ok()) return e;
            mv_[s][r][0] = x;
            mv_[s][r][1] = y;
            if (count == 1) {
                pmv_[0][s][0] = pmv_[1][s][0] = x;
                pmv_[0][s][1] = pmv_[1][s][1] = y;
            } else {
                pmv_[r][s][0] = x;
                pmv_[r][s][1] = y;
            }
        }
        return {};
    }
    if (motion_type == 3) {
        if (progressive_sequence_) return invalid("MT_DMV in progressive");
        motion_mode_ = 3;
        int x = 0, y = 0;
        if (auto e = component(fh, pmv_[0][s][0], x); !e.ok()) return e;
        // A small correction is coded as 0 for none, 10 for +1 and 11 for -1. Each one follows its
        // own vector component in the stream, so the calls cannot be moved together.
        const auto dmv = [&]() { return br.read_bit() ? (br.read_bit() ? -1 : 1) : 0; };
        const int dmx = dmv();
        if (auto e = component(fv, frame ? pmv_[0][s][1] >> 1 : pmv_[0][s][1], y); !e.ok()) return e;
        const int dmy = dmv();
        pmv_[0][s][0] = pmv_[1][s][0] = x;
        pmv_[0][s][1] = pmv_[1][s][1] = frame ? y * 2 : y;
        mv_[s][0][0] = x;
        mv_[s][0][1] = y;
        if (frame) {
            // The coded vector spans two field periods, and the opposite-parity ones span 1 or 3,
            // depending on which field comes first. With the top field first, x = 5 gives 3 for
            // one field and half_round(15) = 8 for the other, before the correction. The vertical
            // -1 and +1 make up for the line offset between the parities.
            const int m = top_field_first_ ? 1 : 3;
            mv_[s][2][0] = half_round(x * m) + dmx;
            mv_[s][2][1] = half_round(y * m) + dmy - 1;
            mv_[s][3][0] = half_round(x * (4 - m)) + dmx;
            mv_[s][3][1] = half_round(y * (4 - m)) + dmy + 1;
        } else {
            mv_[s][2][0] = half_round(x) + dmx;
            mv_[s][2][1] = half_round(y) + dmy + (picture_structure_ == 1 ? -1 : 1);
        }
        return {};
    }
    return invalid("motion_type");
}

// Reads one macroblock: its type, modes, scale, vectors, block pattern and coefficients, in that
// fixed stream order. Nothing is written to the picture here; the results stay in members for
// reconstruct().
VideoResult<void> Mpeg2VideoDecoder::decode_macroblock(BitReader& br) {
    const VlcTables& t = *vlc_;
    int flags;
    if (!picture_type_) return invalid("pict_type");
    switch (*picture_type_) {
    case 1:
        if (br.read_bit())
            flags = kMbIntra;
        else if (br.read_bit())
            flags = kMbIntra | kMbQuant;
        else
            return invalid("I mb_type");
        break;
    case 2:
        flags = t.mb_type_p.read(br);
        if (flags < 0) return invalid("P mb_type");
        break;
    default:
        flags = t.mb_type_b.read(br);
        if (flags < 0) return invalid("B mb_type");
        break;
    }
    mb_type_flags_ = static_cast<uint16_t>(flags);
    const bool frame = picture_structure_ == 3;
    const int nblocks = block_count();
    const int dc_reset = 128 << intra_dc_precision_;
    if (flags & kMbIntra) {
        // The bit is present only in frame pictures that permit field DCT. Otherwise dct_type_
        // keeps the false set at the start of the slice.
        if (frame && !frame_pred_frame_dct_) dct_type_ = br.read_bit();
        if (flags & kMbQuant) quantiser_scale_ = map_qscale(br.read(5));
        // The vectors sent for concealment only update the predictors here; the macroblock itself
        // is still purely intra. Without them an intra macroblock resets the predictors to zero.
        if (concealment_motion_vectors_) {
            if (!frame) br.skip(1);
            int x = 0, y = 0;
            auto vx = decode_motion_component(br, f_code_[0][0], pmv_[0][0][0]);
            if (!vx.ok()) return vx.release_error();
            x = *vx;
            auto vy = decode_motion_component(br, f_code_[0][1], pmv_[0][0][1]);
            if (!vy.ok()) return vy.release_error();
            y = *vy;
            pmv_[0][0][0] = pmv_[1][0][0] = x;
            pmv_[0][0][1] = pmv_[1][0][1] = y;
            if (!br.read_bit()) return invalid("cmv marker");
        } else {
            std::memset(pmv_, 0, sizeof pmv_);
        }
        last_intra_ = true;
        for (int n = 0; n < nblocks; ++n) {
            // Cleared first because the block decoders store only the coefficients that are coded.
            std::memset(blocks_[n], 0, sizeof blocks_[n]);
            auto r = decode_intra_block(br, n);
            if (!r.ok()) return r;
        }
        return {};
    }
    if (flags & kMbNoMc) {
        // This type exists to send a residual on a zero vector; without a residual the macroblock
        // would have been skipped.
        if (!(flags & kMbPattern)) return invalid("zero_mv without cbp");
        direction_ = 1;
        if (frame) {
            if (!frame_pred_frame_dct_) dct_type_ = br.read_bit();
            motion_mode_ = 0;
        } else {
            motion_mode_ = 2;
            field_select_[0][0] = picture_structure_ == 2 ? 1 : 0;
        }
        if (flags & kMbQuant) quantiser_scale_ = map_qscale(br.read(5));
        std::memset(mv_[0], 0, sizeof mv_[0]);
        pmv_[0][0][0] = pmv_[0][0][1] = pmv_[1][0][0] = pmv_[1][0][1] = 0;
    } else {
        int motion_type = 2;  // frame prediction
        // The type is left out when the picture allows only frame prediction, and in MPEG-1. The
        // preset 2 then selects it.
        if (mpeg2_ && !(frame && frame_pred_frame_dct_)) motion_type = static_cast<int>(br.read(2));
        if (mpeg2_ && frame && !frame_pred_frame_dct_ && (flags & kMbPattern)) dct_type_ = br.read_bit();
        if (flags & kMbQuant) quantiser_scale_ = map_qscale(br.read(5));
        // Bit 0 stands for forward and bit 1 for backward prediction, so 3 asks for both and the
        // average of the two.
        direction_ = (flags & kMbBoth) ? 3 : (flags & kMbForward) ? 1 : (flags & kMbBackward) ? 2 : 0;
        if (mpeg2_ && motion_type == 0 && (direction_ != 0)) return invalid("motion_type");
        for (int s = 0; s < 2; ++s) {
            if (!(direction_ & (1 << s))) continue;
            auto r = decode_motion_vectors(br, s, motion_type);
            if (!r.ok()) return r;
        }
    }
    last_intra_ = false;
    // A macroblock that is not intra breaks the chain of DC prediction, so the next intra one
    // starts from mid-grey again.
    dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = dc_reset;
    for (int& l : block_last_) l = -1;
    if (flags & kMbPattern) {
        int cbp = t.coded_block_pattern.read(br);
        if (cbp < 0) return invalid("cbp");
        int total = 6;
        // The extra chroma bits are appended below the six common ones, and block 0 is the top bit
        // of the result. Pattern 100001 with extra bits 10 becomes 10000110, which codes blocks 0,
        // 5 and 6.
        if (mpeg2_ && chroma_format_ == 2) {
            cbp = (cbp << 2) | static_cast<int>(br.read(2));
            total = 8;
        } else if (mpeg2_ && chroma_format_ == 3) {
            cbp = (cbp << 6) | static_cast<int>(br.read(6));
            total = 12;
        }
        // In 4:2:2 and 4:4:4 a 4:2:0 pattern of 0 is legal when the extra chroma bits are not all 0.
        if (cbp == 0) return invalid("cbp");
        for (int n = 0; n < total; ++n) {
            if (!(cbp & (1 << (total - 1 - n)))) continue;
            std::memset(blocks_[n], 0, sizeof blocks_[n]);
            auto r = decode_non_intra_block(br, n);
            if (!r.ok()) return r;
        }
    }
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::decode_intra_block(BitReader& reader, int n) {
    // The loop reads from a copy the compiler can keep in registers, written back on the way out.
    BitReader br = reader;
    // Works on error returns too, so the caller's reader stands where decoding stopped.
    const WriteBack write_back{reader, br};
    const VlcTables& t = *vlc_;
    int16_t* block = blocks_[n];
    // Chroma blocks alternate between the planes: even numbers are component 1 (U), odd ones
    // component 2 (V). Each has its own DC predictor.
    const int component = n < 4 ? 0 : 1 + ((n & 1) ? 1 : 0);
    const int size = (n < 4 ? t.dc_luma : t.dc_chroma).read(br);
    if (size < 0) return invalid("dc");
    int diff = 0;
    if (size > 0) {
        const int u = static_cast<int>(br.read(static_cast<unsigned>(size)));
        // A leading 0 bit marks a negative difference. With size 3, the bits 101 give 5 and the
        // bits 010 give 2 + 1 - 8 = -5.
        diff = u >= (1 << (size - 1)) ? u : u + 1 - (1 << size);
    }
    // Kept in a range where the scaling below cannot overflow (valid streams stay far inside it).
    dc_pred_[component] = std::clamp(dc_pred_[component] + diff, -(1 << 20), 1 << 20);
    const std::array<uint16_t, 64>& w = matrices_[(!mpeg2_ || n < 4) ? kIntraLuma : kIntraChroma];
    if (!mpeg2_) {
        block[0] = static_cast<int16_t>(clamp2047(dc_pred_[component] * 8));
        int pos = 0;
        while (br.bits_left_signed() > 0) {
            // The end of block is tested before the table, and the block also ends when the data
            // does.
            if (br.peek(2) == 2) {
                br.skip(2);
                break;
            }
            bool negative = false;
            const DctEntry e = t.dct_zero.read_signed(br, negative);
            int level, run1;
            if (e.level == kDctInvalid) return invalid("ac");
            if (e.run1 == 65) {
                run1 = static_cast<int>(br.read(6)) + 1;
                level = br.read_signed(8);
                if (level == -128)
                    level = static_cast<int>(br.read(8)) - 256;
                else if (level == 0)
                    level = static_cast<int>(br.read(8));
            } else if (e.level == kDctEob) {
                break;
            } else {
                run1 = e.run1;
                level = negative ? -e.level : e.level;
            }
            pos += run1;
            if (pos > 63) return invalid("ac");
            const int j = tables::kZigzagScan[pos];
            // MPEG-1 makes each value odd by moving even ones towards zero: level 3 with scale 8
            // and weight 19 gives 456 >> 4 = 28, then 27. The sign is applied afterwards so that
            // both signs round alike.
            int v = (((std::abs(level) * quantiser_scale_ * w[j]) >> 4) - 1) | 1;
            if (level < 0) v = -v;
            block[j] = static_cast<int16_t>(clamp2047(v));
        }
        block_last_[n] = pos;
        return {};
    }
    // Scales the DC to the transform's range whatever its coded precision: 8-bit values are
    // multiplied by 8, 11-bit ones by 1. It also opens the sum needed for the parity rule below.
    int sum = clamp2047(dc_pred_[component] * (1 << (3 - intra_dc_precision_)));
    block[0] = static_cast<int16_t>(sum);
    const DctVlc& table = intra_vlc_format_ ? t.dct_one : t.dct_zero;
    const uint8_t* scan = alternate_scan_ ? tables::kAlternateScan : tables::kZigzagScan;
    const int32_t* qw = scaled_matrix(n < 4 ? kIntraLuma : kIntraChroma, scan);
    int pos = 0;
    const bool ok = read_run_levels<false>(br, table, true, pos, [&](int magnitude, int32_t sign) {
        // The magnitude cut to 2047 (2048 when negative) before the sign is applied.
        int v = std::min((magnitude * qw[pos]) >> 4, 2047 - sign);
        // With sign -1 this negates v, and with 0 it leaves v alone, so the inner loop needs no
        // branch.
        v = (v ^ sign) - sign;
        block[scan[pos]] = static_cast<int16_t>(v);
        sum += v;
    });
    if (!ok) return invalid("ac");
    // MPEG-2 wants the sum of all coefficients to be odd, so that decoders round alike in the
    // inverse transform. An even sum flips the lowest bit of the last one. A block with only a DC
    // of 1024 thus gets a 1 in place 63.
    if ((sum & 1) == 0) block[63] ^= 1;
    block_last_[n] = pos;
    return {};
}

VideoResult<void> Mpeg2VideoDecoder::decode_non_intra_block(BitReader& reader, int n) {
    // The loop reads from a copy the compiler can keep in registers, written back on the way out.
    BitReader br = reader;
    const WriteBack write_back{reader, br};
    const VlcTables& t = *vlc_;
    int16_t* block = blocks_[n];
    const uint8_t* scan = (mpeg2_ && alternate_scan_) ? tables::kAlternateScan : tables::kZigzagScan;
    const int32_t* qw = scaled_matrix((!mpeg2_ || n < 4) ? kNonIntraLuma : kNonIntraChroma, scan);
    const bool mpeg1 = !mpeg2_;
    // Starting at -1 lets the first code, whose run1 is at least 1, land on position 0. If nothing
    // is coded it stays -1 and the block counts as empty.
    int pos = -1;
    int sum = 0;
    // level_code: 2 × |level| + 1; sign 0, or -1 for a negative level. The magnitude is cut to 2047
    // (2048 when negative) before the sign is applied.
    const auto store = [&](int level_code, int32_t sign) {
        const int j = scan[pos];
        // The half step in level_code rebuilds the value in the middle of its interval: level 2
        // with scale 8 and weight 16 gives 5 × 128 >> 5 = 20. MPEG-1 then makes it odd, here 19.
        int v = (level_code * qw[pos]) >> 5;
        if (mpeg1) v = (v - 1) | 1;
        v = std::min(v, 2047 - sign);
        v = (v ^ sign) - sign;
        block[j] = static_cast<int16_t>(v);
        sum += v;
    };
    // At the start of a block a single 1 bit means level 1 at position 0, because a coded block
    // cannot begin with its end. Further on the same bit belongs to other codes, so this case is
    // handled before the loop. The 3 is 2 × 1 + 1.
    if (br.peek(1) == 1) {
        br.skip(1);
        pos = 0;
        store(3, -static_cast<int32_t>(br.read_bit()));
    }
    if (!read_run_levels<true>(br, t.dct_zero, mpeg2_, pos, [&](int magnitude, int32_t sign) { store(2 * magnitude + 1, sign); }))
        return invalid("ac");
    if (mpeg2_ && pos >= 0 && (sum & 1) == 0) block[63] ^= 1;
    block_last_[n] = pos;
    return {};
}

// In P pictures the newest reference serves, except for the opposite field of a second field,
// which lies in the frame being decoded. In B pictures the older reference is forward and the
// newer one backward. The result may be null, which reconstruct() checks.
const MpegPicture* Mpeg2VideoDecoder::reference_for(int s, int field_parity) const {
    const int own = picture_structure_ == 2 ? 1 : 0;
    if (picture_type_ == 2) {
        // The second field of a frame predicts its opposite-parity field from the first field.
        if (picture_structure_ != 3 && second_field_ && field_parity != own) return current_.get();
        return ref_new_.get();
    }
    return s == 0 ? ref_old_.get() : ref_new_.get();
}

// Writes one macroblock: first the prediction straight into the picture, then the residual of each
// coded block on top. Intra blocks skip the prediction and overwrite the samples.
VideoResult<void> Mpeg2VideoDecoder::reconstruct() {
    if (!current_) return VideoDecodeError::internal("no current frame");
    MpegPicture& pic = *current_;
    const bool intra = (mb_type_flags_ & kMbIntra) != 0;
    if (!intra) {
        // A P macroblock with no reference becomes black and its residual is dropped. The second
        // field is exempt because its first field may serve as a reference.
        if (picture_type_ == 2 && !ref_new_ && !(picture_structure_ != 3 && second_field_)) {
            fill_macroblock();
            return {};
        }
        bool made = false;
        for (int s = 0; s < 2; ++s) {
            if (!(direction_ & (1 << s))) continue;
            MotionRequest r;
            r.motion_mode = motion_mode_;
            r.picture_structure = picture_structure_;
            r.mb_x = mb_x_;
            r.mb_y = mb_y_;
            r.mv = mv_[s];
            r.field_select = field_select_[s];
            r.ref_field[0] = reference_for(s, 0);
            r.ref_field[1] = reference_for(s, 1);
            if (!r.ref_field[0] && !r.ref_field[1]) continue;
            // Averaging needs a first prediction already in the picture. If only one of two
            // references exists, its prediction stands alone.
            r.average = made;
            predict_macroblock(pic, r, scratch_luma_, scratch_chroma_);
            made = true;
        }
        // Without any reference the residual is added to black.
        if (!made) fill_macroblock();
    }
    // Block placement.
    const bool field_pic = picture_structure_ != 3;
    const size_t field_off = picture_structure_ == 2 ? 1 : 0;
    const size_t ys = pic.y_stride;
    const size_t line_step = field_pic ? 2 : 1;
    const size_t mb_line = field_pic ? (mb_y_ >> 1) * 16 : mb_y_ * 16;
    const auto luma_at = [&](size_t line) { return pic.y.data() + (line * line_step + field_off) * ys + mb_x_ * 16; };
    const int nblocks = block_count();
    for (int n = 0; n < nblocks; ++n) {
        // Intra blocks are written even when only the DC is present, since no prediction lies
        // beneath them.
        if (!intra && block_last_[n] < 0) continue;
        uint8_t* dst;
        size_t stride;
        if (n < 4) {
            const size_t bx = (n & 1) * 8;
            // With field DCT the upper two blocks hold the even lines and the lower two the odd
            // ones, so they start one line apart and step over two.
            if (dct_type_ && !field_pic) {
                dst = luma_at(mb_line + (n >> 1)) + bx;
                stride = 2 * ys;
            } else {
                dst = luma_at(mb_line + (n >> 1) * 8) + bx;
                stride = ys * line_step;
            }
        } else {
            const bool cr = (n & 1) != 0;
            std::span<uint8_t> plane = cr ? pic.v : pic.u;
            const size_t cs = cr ? pic.v_stride : pic.u_stride;
            const int k = (n - 4) >> 1;  // chroma block number within its plane
            size_t bx = 0, by = 0;
            size_t cw = 8, chh = 8;
            if (chroma_ == 1) {
                chh = 16;
                by = static_cast<size_t>(k) * 8;
            } else if (chroma_ == 2) {
                cw = chh = 16;
                by = static_cast<size_t>(k & 1) * 8;
                // The 4:4:4 blocks run down before they run across: k = 1 is the lower left block
                // and k = 2 the upper right.
                bx = static_cast<size_t>(k >> 1) * 8;
            }
            const size_t cline = field_pic ? (mb_y_ >> 1) * chh : mb_y_ * chh;
            const auto chroma_at = [&](size_t line) { return plane.data() + (line * line_step + field_off) * cs + mb_x_ * cw + bx; };
            // Chroma follows the field DCT only when its macroblock is 16 lines high. In 4:2:0
            // there is a single block per plane, kept in frame order.
            if (dct_type_ && !field_pic && chroma_ != 0) {
                dst = chroma_at(cline + by / 8);
                stride = 2 * cs;
            } else {
                dst = chroma_at(cline + by);
                stride = cs * line_step;
            }
        }
        // A block whose only coefficient is the first (nothing after it in scan order, and no
        // mismatch correction in the last place) is one value everywhere.
        // With a 1 in the last place (MPEG-2's mismatch control of such a block), a fixed pattern
        // on that value.
        const bool dc_only = block_last_[n] == 0 && blocks_[n][63] == 0;
        const bool dc_mismatch = block_last_[n] == 0 && blocks_[n][63] == 1;
        if (dc_only)
            intra ? idct_dc_put(dst, static_cast<ptrdiff_t>(stride), blocks_[n][0])
                  : idct_dc_add(dst, static_cast<ptrdiff_t>(stride), blocks_[n][0]);
        else if (dc_mismatch)
            intra ? idct_dc_mismatch_put(dst, static_cast<ptrdiff_t>(stride), blocks_[n][0])
                  : idct_dc_mismatch_add(dst, static_cast<ptrdiff_t>(stride), blocks_[n][0]);
        else if (intra)
            idct_put(dst, static_cast<ptrdiff_t>(stride), blocks_[n]);
        else
            idct_add(dst, static_cast<ptrdiff_t>(stride), blocks_[n]);
    }
    return {};
}

}  // namespace na_mpeg2_decoder::video
