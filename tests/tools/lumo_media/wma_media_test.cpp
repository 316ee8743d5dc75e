// The media tool's WMA command is compiled into this test directly; its command line is checked by
// running the built tool.
#include "tools/lumo_media/wma_media.cpp"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/wait.h>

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
    EXPECT_EQ(lumo::tools::media::run_wma((dir / "missing.wma").string(), std::nullopt, out2, err2), 2);
    EXPECT_FALSE(err2.str().empty());
}

// The tool's exit status and what it prints, for `args` (standard output and error together).
std::pair<int, std::string> run_tool(const std::string& args) {
    std::string text;
    FILE* p = ::popen((std::string("'") + LUMO_MEDIA_TOOL + "' " + args + " 2>&1").c_str(), "r");
    if (!p) return {-1, text};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(LumoMediaTool, HelpNamesEveryVideoCodecAndAnUnreadableAsfHeaderIsAnOpenError) {
    const auto [help_status, help] = run_tool("--help");
    EXPECT_EQ(help_status, 0);
    EXPECT_NE(help.find("WMV2, WMV3 and WVC1 video"), std::string::npos) << help;

    lumo::testing::TempDir dir;
    // The ASF header GUID with a header size below 24 bytes.
    std::string bad_header = {0x30, 0x26, static_cast<char>(0xB2), 0x75, static_cast<char>(0x8E), 0x66,
                              static_cast<char>(0xCF), 0x11, static_cast<char>(0xA6), static_cast<char>(0xD9), 0x00,
                              static_cast<char>(0xAA), 0x00, 0x62, static_cast<char>(0xCE), 0x6C};
    bad_header += std::string("\x10\0\0\0\0\0\0\0", 8) + std::string(64, '\0');
    const auto file = dir.write("broken.wmv", bad_header);
    for (const char* audio : {"", "--audio "}) {
        const auto [status, text] = run_tool(audio + ("'" + file.string() + "'"));
        EXPECT_EQ(status, 2) << audio << text;
        EXPECT_NE(text.find("ASF object size < 24"), std::string::npos) << text;
    }
}

}  // namespace
