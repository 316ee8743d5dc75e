// The media tool has no main program yet; its WMA command is compiled into this test directly.
#include "tools/lumo_media/wma_media.cpp"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(WmaMediaTool, WritesRawFloatsLikeFfmpeg) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir dir;
    auto clip = dir / "clip.wma";
    ASSERT_TRUE(wma_test::make_clip(clip, "wmav1", 22050, 2, 48000, 0.5));
    std::ostringstream out, err;
    ASSERT_EQ(lumo::tools::media::run_wma(clip.string(), (dir / "out.raw").string(), out, err), 0) << err.str();
    EXPECT_NE(out.str().find("wmav1, 22050 Hz, 2 channels"), std::string::npos) << out.str();
    auto expected = wma_test::reference_pcm(clip, dir / "ref.raw");
    auto got_bytes = lumo::testing::read_file_bytes(dir / "out.raw");
    ASSERT_EQ(got_bytes.size(), expected.size() * 4);
    std::vector<float> got(expected.size());
    std::memcpy(got.data(), got_bytes.data(), got_bytes.size());
    EXPECT_GE(wma_test::snr_db(expected, got), 90.0);
}

TEST(WmaMediaTool, ReportsFilesItCannotDecode) {
    lumo::testing::TempDir dir;
    auto junk = dir.write("junk.wma", std::string(100, 'x'));
    std::ostringstream out, err;
    EXPECT_EQ(lumo::tools::media::run_wma(junk.string(), std::nullopt, out, err), 1);
    EXPECT_NE(err.str().find("Not an ASF file"), std::string::npos) << err.str();
    std::ostringstream out2, err2;
    EXPECT_EQ(lumo::tools::media::run_wma((dir / "missing.wma").string(), std::nullopt, out2, err2), 1);
    EXPECT_FALSE(err2.str().empty());
}

}  // namespace
