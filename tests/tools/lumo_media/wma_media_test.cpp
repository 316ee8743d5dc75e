// The media tool's WMA command is compiled into this test directly; its command line is checked by
// running the built tool.
#include "tools/lumo_media/wma_media.cpp"

#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/asf_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace {

// The clip is decoded in process, and the result is judged by its distance from ffmpeg's samples
// instead of byte equality, so rounding differences between two float decoders do not fail it.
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
    // The raw file holds four bytes for each reference sample. This has to stop the test on a
    // mismatch, because the memcpy below copies got_bytes.size() bytes into a buffer sized from
    // the reference.
    ASSERT_EQ(got_bytes.size(), expected.size() * 4);
    std::vector<float> got(expected.size());
    std::memcpy(got.data(), got_bytes.data(), got_bytes.size());
    // 90 dB is an amplitude ratio of about 31,600 to 1, which leaves room for rounding but not for
    // a wrong or shifted sample.
    EXPECT_GE(wma_test::snr_db(expected, got), 90.0);
}

// Two kinds of failure have their own results: a file that can be read but is not ASF returns 1,
// and a file that does not exist returns 2. Both must leave a message on the error stream.
TEST(WmaMediaTool, ReportsFilesItCannotDecode) {
    lumo::testing::TempDir dir;
    auto junk = dir.write("junk.wma", std::string(100, 'x'));
    std::ostringstream out, err;
    EXPECT_EQ(lumo::tools::media::run_wma(junk.string(), std::nullopt, out, err), 1);
    EXPECT_NE(err.str().find("Not an ASF file"), std::string::npos) << err.str();
    // Fresh streams, so the second check cannot pass on the message left by the first run.
    std::ostringstream out2, err2;
    EXPECT_EQ(lumo::tools::media::run_wma((dir / "missing.wma").string(), std::nullopt, out2, err2), 2);
    EXPECT_FALSE(err2.str().empty());
}

// The tool's exit status and what it prints, for `args` (standard output and error together).
std::pair<int, std::string> run_tool(const std::string& args) {
    std::string text;
    // The tool's path is quoted here, but args reaches the shell as it stands, so callers put
    // their own quotes around file names.
    FILE* p = ::popen((std::string("'") + LUMO_MEDIA_TOOL + "' " + args + " 2>&1").c_str(), "r");
    if (!p) return {-1, text};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
    // yields -1, as does a failed popen, and no test here expects -1.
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
    // The size field is little-endian, so these eight bytes read as 16, below the 24 that an
    // object's GUID and size take up. The explicit lengths are needed because a string built from
    // the bare literal would end at its first zero byte. With the padding the file is 88 bytes
    // long, so it is the size field that is bad and not the file that is short.
    bad_header += std::string("\x10\0\0\0\0\0\0\0", 8) + std::string(64, '\0');
    const auto file = dir.write("broken.wmv", bad_header);
    for (const char* audio : {"", "--audio "}) {
        // The inner parentheses make a std::string first; without them audio and the quote would
        // be two character pointers, which cannot be added.
        const auto [status, text] = run_tool(audio + ("'" + file.string() + "'"));
        EXPECT_EQ(status, 2) << audio << text;
        EXPECT_NE(text.find("ASF object size < 24"), std::string::npos) << text;
    }
}

// A file whose header reads but whose video stream the codec refuses to open is an open error too:
// WMV1 (the ffmpeg tool makes it) and a WMV3 stream of 0x0 pictures.
TEST(LumoMediaTool, AStreamTheCodecRefusesToOpenIsAnOpenError) {
    lumo::testing::TempDir dir;
    lumo::testing::AsfBuilder empty_wmv3;
    empty_wmv3.add_video(1, 0, 0, "WMV3", {0x4e, 0x29, 0x1a, 0x01});
    const auto bytes = empty_wmv3.build();
    const auto wmv3 = dir.write("empty.wmv", std::string(bytes.begin(), bytes.end()));
    struct Case {
        std::string file;
        const char* message;
    };
    // The hand-built WMV3 case runs on every machine, while the WMV1 case joins only where ffmpeg
    // can make the clip. Each message is text that the tool's output has to contain for that file.
    std::vector<Case> cases = {{wmv3.string(), "0x0"}};
    if (wma_test::have_ffmpeg()) {
        const auto wmv1 = dir.path() / "wmv1.wmv";
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=0.2 "
                               "-c:v wmv1 -f asf '" + wmv1.string() + "' >/dev/null 2>&1").c_str()),
                  0);
        cases.push_back({wmv1.string(), "WMV1"});
    }
    for (const Case& c : cases) {
        const auto [status, text] = run_tool("'" + c.file + "'");
        EXPECT_EQ(status, 2) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// A WMV2 movie of odd height keeps its last chroma row: every picture's planes are the ffmpeg tool's
// (its chroma planes have (height + 1) / 2 rows).
TEST(LumoMediaTool, AnOddHeightWmvPictureKeepsItsLastChromaRow) {
    if (!wma_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir dir;
    const auto clip = dir.path() / "odd.wmv";
    // With 47 rows the chroma planes have (47 + 1) / 2 = 24 rows; rounding down would give 23 and
    // change both the size and the hash of each picture.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x47:rate=25:duration=0.2 "
                           "-c:v wmv2 -f asf '" + clip.string() + "' >/dev/null 2>&1").c_str()),
              0);
    // The size and hash columns of each frame line.
    auto columns = [](const std::string& text) {
        std::string out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Header lines start with '#', and a line without a comma is no frame line, so other
            // text the tool prints is passed over.
            if (line.empty() || line[0] == '#' || line.find(',') == std::string::npos) continue;
            size_t at = 0;
            // Moves to the fourth comma, so "0, 0, 0, 1, 4544, ab12" becomes "4544,ab12" and the
            // timing columns stay out of the comparison. The npos test must come before the next
            // search, since npos + 1 wraps to 0 and would start again at the front of the line.
            for (int comma = 0; comma < 4 && at != std::string::npos; ++comma) at = line.find(',', at + 1);
            if (at == std::string::npos) continue;
            for (char c : line.substr(at + 1))
                if (c != ' ') out += c;
            out += '\n';
        }
        return out;
    };
    const auto [status, ours] = run_tool("'" + clip.string() + "' 2>/dev/null");
    ASSERT_EQ(status, 0) << ours;
    std::string theirs;
    FILE* p = ::popen(("ffmpeg -nostdin -v error -flags +bitexact -threads 1 -i '" + clip.string() +
                       "' -map 0:v -fps_mode passthrough -f framemd5 - 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) theirs += buf;
    ::pclose(p);
    // Without this, two runs that printed no frames would compare as equal.
    EXPECT_NE(columns(theirs), "");
    EXPECT_EQ(columns(ours), columns(theirs));
}

}  // namespace
