/*
 * Encodes RGBA8 pixels with libpng, either into a byte vector or straight into a file. Both public
 * functions check the size first, because `encode` derives its row pointers from it without
 * checking again. They then pass a WriteState, which picks the destination and brings back the
 * error text. When libpng fails, on_error jumps back into `encode`, which turns the failure into
 * an ordinary error result.
 */
#include "engine/utils/errno_text.h"
#include "engine/utils/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace lumo::utils {
namespace {

// Where the encoder's bytes go: into `out`, or straight into `file` when it is set (a file written
// while a game runs keeps no copy of itself in memory).
struct WriteState {
    std::vector<uint8_t> out;
    std::ofstream* file = nullptr;
    std::string error;
};

// A failed file write is not reported to libpng here: the stream keeps its failed state, and
// write_png_rgba tests it after closing.
void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    if (state->file) {
        state->file->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    } else {
        state->out.insert(state->out.end(), data, data + length);
    }
}

void on_flush(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    // Copied before the jump, since libpng may have built the message in a stack buffer that the
    // jump discards.
    state->error = message ? message : "unknown libpng error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

VoidResult check_size(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
        return Error::format("png: invalid image size {}x{}", width, height);
    // Widened before multiplying: in 32 bits a 65536x65536 image would need 0 bytes and match an
    // empty span. With both sides at most 2^31 - 1 the product stays below 2^64.
    uint64_t need = uint64_t{width} * height * 4;
    if (rgba.size() != need) return Error::format("png: {} bytes for a {}x{} image", rgba.size(), width, height);
    return {};
}

// Encodes a checked image into `state`.
VoidResult encode(uint32_t width, uint32_t height, std::span<const uint8_t> rgba, PngEffort effort, WriteState& state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (png == nullptr) return Error("png: cannot create the encoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return Error("png: cannot create the encoder");
    }
    // Every object with a destructor lives outside the jump range; the rows are plain pointers.
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data() + uint64_t{y} * width * 4);
    // The first pass returns 0 and goes on; on_error comes back here with 1. The libpng calls that
    // write the image must therefore stay below this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Error("png: " + state.error);
    }
    png_set_write_fn(png, &state, on_write, on_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (effort == PngEffort::Fast) {
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    }
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

}  // namespace

Result<std::vector<uint8_t>> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                             PngEffort effort) {
    TRY(check_size(width, height, rgba));
    WriteState state;
    TRY(encode(width, height, rgba, effort, state));
    // A member is not moved implicitly on return; without the move the whole encoded image would
    // be copied.
    return std::move(state.out);
}

VoidResult write_png_rgba(const std::string& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                          PngEffort effort) {
    TRY(check_size(width, height, rgba));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return Error::format("png: cannot write {}: {}", path, errno_text(errno));
    WriteState state;
    state.file = &file;
    auto encoded = encode(width, height, rgba, effort, state);
    // Closing flushes what the stream still buffers, so a full disk may show only now; the test of
    // the stream must follow it.
    file.close();
    if (encoded.is_error() || !file) {
        // Saved first, because removing the file can overwrite errno.
        const int why = errno;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);  // no half-written picture stays behind
        if (encoded.is_error()) return encoded;
        return Error::format("png: cannot write {}: {}", path, errno_text(why));
    }
    return {};
}

}  // namespace lumo::utils
