// Why the last three pictures of the day7 WMV3 sample are not bit-exact against the ffmpeg tool.
//
// Picture 452 codes its SKIPMB plane raw (one bit per macroblock in the macroblock layer), and its
// last macroblock is a skipped one whose skip bit (a 1) is the last bit of the picture's data. Before
// each macroblock of such a picture the ffmpeg tool's decoder gives up when at most one bit is left:
// it drops the last macroblock and conceals the picture from macroblock 177 on ("concealing 123 DC,
// 123 AC, 123 MV errors in P frame" in its debug log, no error). We read that bit like any other skip
// bit and decode the picture whole, as the syntax defines it; pictures 453 and 454 predict from it.
// Given one more byte after the picture (never read by us), the tool decodes the whole picture too,
// and the file matches ours bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "na_wmv_player/api.h"
#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

using namespace wmv_decoder;
namespace fs = std::filesystem;
using lumo::testing::run_command;
using lumo::testing::shell_quote;

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The VC-1 test bitstream layout the ffmpeg tool writes and reads: a 36-byte header (STRUCT_C at
// byte 8), then per picture a 4-byte size (key flag in the top bit), a 4-byte time and the data.
struct RcvPicture {
    size_t at = 0;  // of the size field
    uint32_t size = 0;
};

std::vector<RcvPicture> rcv_pictures(const std::vector<uint8_t>& file) {
    std::vector<RcvPicture> out;
    for (size_t at = 36; at + 8 <= file.size();) {
        const uint32_t size = u32_at(file, at) & 0x00FFFFFF;
        if (at + 8 + size > file.size()) break;
        out.push_back({at, size});
        at += 8 + size;
    }
    return out;
}

// The file's pictures decoded by the ffmpeg tool, yuv420p one after another.
std::optional<std::string> reference_decode(const fs::path& file, const char* format = nullptr) {
    return run_command(std::string("ffmpeg -v error -flags +bitexact -threads 1 ") +
                       (format ? std::string("-f ") + format + " " : "") + "-i " + shell_quote(file) +
                       " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
}

std::vector<size_t> differing_pictures(const std::vector<uint8_t>& ours, const std::string& ref, size_t size) {
    std::vector<size_t> out;
    for (size_t k = 0; k * size < ours.size() && (k + 1) * size <= ref.size(); ++k)
        if (std::memcmp(ours.data() + k * size, ref.data() + k * size, size) != 0) out.push_back(k);
    return out;
}

}  // namespace

TEST(Vc1RawSkipPlane, LastSkipBitIsDecodedWhereTheReferenceConceals) {
    if (!lumo::testing::have_tool("ffmpeg")) GTEST_SKIP() << "the ffmpeg tool is not installed";
    const fs::path file = lumo::testing::shared_dir() / "media-samples" / "wmv3_main_320x240_wmav2-16k_day7_31s.wmv";
    if (!fs::exists(file)) GTEST_SKIP() << "missing " << file;
    constexpr size_t kPicture = 452, kPictures = 455;
    constexpr uint32_t kWidth = 320, kHeight = 240;
    constexpr size_t kSize = size_t{kWidth} * kHeight * 3 / 2;

    std::vector<uint8_t> ours;
    auto dec = AsfWmv2Decoder::open(file.string());
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    while (true) {
        auto f = dec.value().next_frame();
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        if (!f.value()) break;
        const YuvFrame& p = f.value()->frame;
        ours.insert(ours.end(), p.y.begin(), p.y.end());
        ours.insert(ours.end(), p.u.begin(), p.u.end());
        ours.insert(ours.end(), p.v.begin(), p.v.end());
    }
    ASSERT_EQ(ours.size(), kPictures * kSize);

    // The same pictures, unchanged, in the tool's VC-1 test bitstream.
    lumo::testing::TempDir dir;
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -i " + shell_quote(file) + " -map 0:v -c copy -f vc1test " +
                            shell_quote(dir / "plain.rcv")));
    std::vector<uint8_t> rcv = lumo::testing::read_file_bytes(dir / "plain.rcv");
    const std::vector<RcvPicture> pictures = rcv_pictures(rcv);
    ASSERT_EQ(pictures.size(), kPictures);
    const RcvPicture last = pictures[kPicture];

    // The picture is a P picture with its SKIPMB plane coded raw.
    auto wmv3 = vc1::Wmv3Decoder::open(kWidth, kHeight, std::span(rcv).subspan(8, 4));
    ASSERT_TRUE(wmv3.ok()) << wmv3.error().to_string();
    auto header = vc1::parse_picture_header(std::span(rcv).subspan(last.at + 8, last.size), wmv3.value().sequence(), 0,
                                            kWidth / 16, kHeight / 16);
    ASSERT_TRUE(header.ok()) << header.error().to_string();
    EXPECT_EQ(header.value().ptype, vc1::PictureType::P);
    EXPECT_TRUE(header.value().skipmb_raw);

    const auto plain = reference_decode(dir / "plain.rcv", "vc1test");
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), ours.size());
    EXPECT_EQ(differing_pictures(ours, *plain, kSize), (std::vector<size_t>{kPicture, kPicture + 1, kPicture + 2}));

    // One zero byte after the picture's data.
    rcv.insert(rcv.begin() + static_cast<ptrdiff_t>(last.at + 8 + last.size), 0);
    const uint32_t grown = u32_at(rcv, last.at) + 1;
    for (int i = 0; i < 4; ++i) rcv[last.at + i] = uint8_t(grown >> (8 * i));
    const fs::path padded = dir.write("padded.rcv", rcv);
    const auto whole = reference_decode(padded, "vc1test");
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->size(), ours.size());
    EXPECT_EQ(differing_pictures(ours, *whole, kSize), std::vector<size_t>{});
}
