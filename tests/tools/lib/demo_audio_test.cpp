// The demo game's sound files: each decodes through the engine's sound decoder, the pieces loop
// without a seam and are heard, the click is short, and the files land in the game folder.
#include "tools/lib/demo_audio.h"

#include "engine/audio_player/sound_decoder.h"
#include "tools/lib/demo_game.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumo::tools {
namespace {

std::vector<float> decode(const std::vector<uint8_t>& wav) {
    auto decoder = audio_player::SoundDecoder::open(
        audio_player::memory_source(std::make_shared<const std::vector<uint8_t>>(wav)), kDemoAudioRate);
    EXPECT_TRUE(decoder.ok()) << (decoder.ok() ? "" : decoder.error().to_string());
    std::vector<float> out;
    if (!decoder.ok()) return out;
    std::vector<float> buf(8192);
    while (size_t n = decoder.value()->read(buf, false)) out.insert(out.end(), buf.begin(), buf.begin() + long(n * 2));
    return out;
}

TEST(DemoAudio, PiecesLoopWithoutASeamAndTheClickIsShort) {
    for (int piece : {0, 1}) {
        SCOPED_TRACE(piece);
        const auto pcm = decode(demo_music_wav(piece));
        ASSERT_GT(pcm.size(), size_t{kDemoAudioRate} * 2 * 4);
        double sum = 0;
        for (float s : pcm) sum += double(s) * s;
        EXPECT_GT(std::sqrt(sum / double(pcm.size())), 0.03) << "the piece is heard";
        // The last frame leads into the first: the step is no larger than between neighbours inside.
        double largest_step = 0;
        for (size_t i = 2; i < pcm.size(); i += 2) largest_step = std::max(largest_step, double(std::abs(pcm[i] - pcm[i - 2])));
        EXPECT_LE(std::abs(pcm[0] - pcm[pcm.size() - 2]), largest_step + 1e-6);
    }
    const auto click = decode(demo_click_wav());
    EXPECT_LT(click.size() / 2, size_t{kDemoAudioRate} / 10);
    EXPECT_EQ(demo_music_wav(0), demo_music_wav(0));
}

TEST(DemoAudio, TheGameFolderHoldsTheSoundFiles) {
    lumo::testing::TempDir dir;
    ASSERT_TRUE(write_demo_game(dir / "demo").ok());
    for (std::string_view rel : {kDemoDuskMusic, kDemoNightMusic, kDemoClick}) {
        EXPECT_TRUE(std::filesystem::exists(dir / "demo" / rel)) << rel;
    }
}

}  // namespace
}  // namespace lumo::tools
