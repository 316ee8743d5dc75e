// Sound files of every accepted format decode and play; refused and corrupt files give their errors
// and silence, never a crash. The files are made at run time with the ffmpeg tool (the tests skip
// without it) from a 440 Hz tone, and read both as bytes and as game files through the Vfs.
#include "engine/audio_player/audio_player.h"
#include "engine/audio_player/mixer.h"
#include "engine/audio_player/sound_decoder.h"
#include "engine/audio_player/wav.h"
#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "tests/na_wmv_player/wma/wma_reference.h"
#include "tests/support/asf_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace lumo::audio_player {
namespace {

// Encoded sounds are taken through three layers: SoundDecoder on bytes in memory, AudioPlayer
// loading and mixing them, and the conversion of WMA files to WAV. Most inputs come from
// make_sound(), which runs ffmpeg, while plain WAVs and garbage are built in the test. Results are
// judged by RMS level, length, header fields or exact error text, since lossy codecs do not return
// exact samples. Players here have no decoder threads, so each pull is preceded by decode_ahead()
// and start_block(). Random damage uses fixed seeds and is therefore the same for the same input
// bytes.
constexpr uint32_t kRate = 48000;

// The check goes through the shell and needs a POSIX one; an exit status of 0 means the tool was
// found on the path.
bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// One second of a 440 Hz tone (amplitude 1/8) with `channels` channels at 44.1 kHz, encoded by ffmpeg.
std::vector<uint8_t> make_sound(const testing::TempDir& dir, const std::string& name, const std::string& codec_args,
                                int channels = 2) {
    const auto path = dir / name;
    // ffmpeg picks the container from the extension in `name` unless `codec_args` names one with
    // -f. The file stays in `dir` until that folder is removed.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=44100 -ac " +
                            std::to_string(channels) + " " + codec_args + " '" + path.string() + "'";
    // An empty vector stands for a failed encode, for instance when this ffmpeg lacks the codec.
    if (std::system(cmd.c_str()) != 0) return {};
    return testing::read_file_bytes(path);
}

std::shared_ptr<const std::vector<uint8_t>> shared(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Every frame of a decoder (bounded), interleaved stereo.
std::vector<float> decode_all(SoundDecoder& d) {
    std::vector<float> out;
    std::vector<float> buf(4096);
    // Each read asks for 2048 frames, and a shorter one marks the end. The bound of 1000 reads,
    // about 43 s at 48 kHz, stops a decoder that never ends.
    for (int i = 0; i < 1000; ++i) {
        const size_t n = d.read(buf, false);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * 2));
        if (n < buf.size() / 2) break;
    }
    return out;
}

double rms(const std::vector<float>& s, size_t from, size_t to) {
    // The range is in samples with both channels taken together, not in frames of one channel.
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

TEST(SoundDecoder, EveryAcceptedFormatDecodesToTheTone) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    testing::TempDir dir;
    struct Case {
        const char* name;
        const char* args;
        int channels;
    };
    const Case cases[] = {
        {"a.ogg", "-c:a libvorbis", 2},      {"a.mp3", "-c:a libmp3lame", 2},    {"a.m4a", "-c:a aac", 2},
        {"a.flac", "-c:a flac", 2},          {"a.wav", "-c:a pcm_s16le", 2},     {"b.wav", "-c:a adpcm_ms", 2},
        {"c.wav", "-c:a adpcm_ima_wav", 1},  {"a.mka", "-c:a libvorbis", 2},     {"a.mp2", "-c:a mp2", 2},
        {"mono.ogg", "-c:a libvorbis", 1},   {"d.wav", "-c:a pcm_u8", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = make_sound(dir, c.name, c.args, c.channels);
        if (bytes.empty()) {
            // A missing encoder fails the test but lets the other formats still be tried.
            ADD_FAILURE() << "ffmpeg could not make " << c.name;
            continue;
        }
        auto decoder = SoundDecoder::open(memory_source(shared(bytes)), kRate);
        ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
        // Channels and rate are those of the file, while read() delivers stereo at the requested
        // rate whatever they are.
        EXPECT_EQ(decoder.value()->source_channels(), c.channels);
        EXPECT_EQ(decoder.value()->source_rate(), 44100u);
        const auto pcm = decode_all(*decoder.value());
        EXPECT_TRUE(decoder.value()->ended());
        const size_t frames = pcm.size() / 2;
        EXPECT_GE(frames, kRate - 500);          // one second at the output rate,
        EXPECT_LE(frames, kRate + kRate / 10);   // plus what the codec pads
        // The tone's level in the middle (sine amplitude 1/8: RMS 0.0884; ffmpeg spreads it over two
        // channels 3 dB down), on both sides.
        const double level = rms(pcm, frames / 2, frames);
        // The range frames / 2 to frames is in samples, so it covers the second quarter of the
        // sound, away from codec padding at either end. The values follow from 0.125 / √2 = 0.0884
        // and that divided by √2 again, 0.0625.
        EXPECT_NEAR(level, c.channels == 1 ? 0.0884 : 0.0625, 0.006);
        // With an odd frame count the two samples belong to neighbouring frames. The tone moves by
        // at most 0.125 * 2π * 440 / 48000, about 0.007, from one frame to the next, so the
        // tolerance covers that too.
        EXPECT_NEAR(pcm[frames], pcm[frames + 1], 0.02) << "mono is heard on both sides";
    }
}

TEST(SoundDecoder, RefusesWhatGamesDoNotShip) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    testing::TempDir dir;
    struct Case {
        const char* name;
        const char* args;
        int channels;
        const char* error;
    };
    // The three cases are refused for different reasons: too many channels in a known format, an
    // unwanted codec inside a known container, and a container that is not recognised at all.
    const Case cases[] = {
        {"surround.wav", "-c:a pcm_s16le", 3, "unsupported channel count 3"},
        {"a.opus", "-c:a libopus -f ogg", 2, "unsupported sound codec opus"},
        {"a.au", "-c:a pcm_s16be", 2, "unrecognised sound format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = make_sound(dir, c.name, c.args, c.channels);
        ASSERT_FALSE(bytes.empty());
        auto decoder = SoundDecoder::open(memory_source(shared(bytes)), kRate);
        ASSERT_TRUE(decoder.is_error());
        EXPECT_EQ(decoder.error().to_string(), c.error);
    }
}

TEST(SoundDecoder, LoopingWrapsToTheStartAndAnEmptyPassEnds) {
    std::vector<int16_t> pcm;
    // The left channel counts up by 100 per frame and the right one is zero, so a left sample
    // tells which frame of the file it came from.
    for (int i = 0; i < 100; ++i) pcm.insert(pcm.end(), {static_cast<int16_t>(i * 100), 0});
    auto decoder = SoundDecoder::open(memory_source(shared(pcm_to_wav(kRate, 2, pcm))), kRate);
    ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
    std::vector<float> out(2 * 250);
    // One read of 250 frames crosses the end twice, 100 + 100 + 50, and must still be filled
    // completely.
    ASSERT_EQ(decoder.value()->read(out, true), 250u);
    EXPECT_FLOAT_EQ(out[2 * 99], 9900.0f / 32768.0f);
    EXPECT_EQ(out[2 * 100], 0.0f) << "the second pass starts at frame 0";
    EXPECT_FLOAT_EQ(out[2 * 101], 100.0f / 32768.0f);

    // A WAV without samples gives nothing, looping or not, and ends.
    auto empty = SoundDecoder::open(memory_source(shared(pcm_to_wav(kRate, 2, {}))), kRate);
    // Refusing the empty file on opening is accepted as well. If it opens, a looping read must
    // return 0 instead of going back to the start for ever.
    if (empty.ok()) {
        EXPECT_EQ(empty.value()->read(out, true), 0u);
        EXPECT_TRUE(empty.value()->ended());
    }
}

TEST(PcmToWav, WritesTheHeader) {
    const std::vector<int16_t> samples = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
    const auto wav = pcm_to_wav(22050, 2, samples);
    // Ten samples take 20 bytes and the header 44.
    ASSERT_EQ(wav.size(), 64u);
    // The top byte is widened to unsigned before the shift, because a value of 128 or more moved
    // up by 24 would not fit a signed int.
    auto u32 = [&](size_t at) { return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | uint32_t(wav[at + 3]) << 24; };
    auto u16 = [&](size_t at) { return wav[at] | wav[at + 1] << 8; };
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own tag and size field: 64 - 8 = 56.
    EXPECT_EQ(u32(4), 56u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 22050u);
    // Bytes per second: 22050 frames * 2 channels * 2 bytes = 88200.
    EXPECT_EQ(u32(28), 88200u);
    EXPECT_EQ(u16(32), 4u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32(40), 20u);
    EXPECT_EQ(u16(44), 1u);
    // The second sample is -1, stored in two's complement.
    EXPECT_EQ(u16(46), 0xFFFFu);
}

TEST(PcmToWav, FloatSamplesRoundToSixteenBits) {
    const struct {
        float in;
        int16_t out;
    } cases[] = {{1.5f, 32767},  {-1.5f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
                 {std::numeric_limits<float>::quiet_NaN(), 0}, {0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}};
    // This conversion rounds, so 0.5 * 32767 = 16383.5 gives 16384, where host_slot_pcm16() gives
    // 16383. The range is symmetric, with -1.0 at -32767, and NaN becomes 0.
    for (const auto& c : cases) EXPECT_EQ(pcm16_from_float(c.in), c.out) << c.in;
}

// A game folder with sound files, read through the Vfs.
struct Game {
    // Declared before the Vfs, so the folder exists before the Vfs is created and is removed only
    // after the Vfs is gone.
    testing::TempDir dir;
    subsystem::resources::Vfs vfs;
    Game() {
        auto made = subsystem::resources::Vfs::create(utils::Nls::ShiftJIS,
                                                      std::make_shared<host_api::NativeHostFs>(dir.path().string()));
        // A fatal assertion cannot be used in a constructor, so a failure is recorded and `vfs`
        // keeps its default state.
        EXPECT_TRUE(made.ok());
        if (made.ok()) vfs = made.release_value();
    }
};

TEST(SoundLoading, GameFilesLoadAndPlayAndBadOnesGiveTheirErrors) {
    Game game;
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    // 8192 / 32768 = 0.25 on both channels, the level expected from the mixer below.
    std::vector<int16_t> pcm(2 * 4800, 8192);
    game.dir.write("bgm/tone.wav", pcm_to_wav(kRate, 2, pcm));
    std::vector<uint8_t> garbage(5000);
    std::mt19937 rng(7);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    game.dir.write("se/noise.ogg", garbage);
    std::vector<uint8_t> asf = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // The rest of the file is zeros, so no usable stream follows the first sixteen bytes. The
    // expected error shows that it is still handled as WMA.
    asf.resize(200);
    game.dir.write("se/voice.wma", asf);
    game.dir.write("se/short.wav", std::string("RIFF"));

    ASSERT_TRUE(player.load(0, AudioSource::from_path("bgm/tone.wav"), game.vfs).ok());
    ASSERT_TRUE(player.play(0, {1.0f, 0.0f, false}, {}, game.vfs).ok());
    player.decode_ahead();
    std::vector<float> out(512);
    player.renderer()->start_block();
    player.renderer()->mix_into(out);
    // Both channels hold the same value, so it does not matter that index 300 is the left one.
    EXPECT_NEAR(out[300], 0.25f, 1e-4);

    struct Case {
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {"se/noise.ogg", "decode audio from vfs stream: se/noise.ogg: unrecognised sound format"},
        {"se/voice.wma", "open WMA audio se/voice.wma: "},
        {"se/short.wav", "decode audio from vfs stream: se/short.wav: "},
        {"se/missing.ogg", "open audio stream from vfs: se/missing.ogg: "},
    };
    for (const Case& c : cases) {
        auto r = player.load(4096, AudioSource::from_path(c.path), game.vfs);
        ASSERT_TRUE(r.is_error()) << c.path;
        // rfind() with position 0 can match only at the start, so this tests a prefix. Most cases
        // leave the decoder's own wording after the path open.
        EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    }
    // The same id is used for all the failed loads, so a source kept by any of them would let this
    // play succeed.
    auto r = player.play(4096, {}, {}, game.vfs);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "nothing is loaded on audio stream 4096") << "failed loads store nothing";
}

TEST(SoundLoading, CorruptAndTruncatedFilesPlaySilenceOrEndWithoutCrashing) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    testing::TempDir dir;
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    subsystem::resources::Vfs vfs;
    std::mt19937 rng(11);
    int id = 0;
    for (const auto& [name, args] : {std::pair{"a.ogg", "-c:a libvorbis"}, {"a.mp3", "-c:a libmp3lame"},
                                     {"a.m4a", "-c:a aac"}, {"a.flac", "-c:a flac"}, {"a.wav", "-c:a adpcm_ms"}}) {
        const auto good = make_sound(dir, name, args);
        ASSERT_FALSE(good.empty()) << name;
        // Cut in half, and with bytes flipped all through the file after its first 64 bytes.
        auto cut = good;
        cut.resize(cut.size() / 2);
        auto flipped = good;
        // Steps of 1 to 64 bytes spread the damage over the file. The XOR value is never 0, so
        // each chosen byte really changes.
        for (size_t i = 64; i < flipped.size(); i += 1 + rng() % 64) flipped[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        for (auto* bytes : {&cut, &flipped}) {
            SCOPED_TRACE(name);
            const auto source = AudioSource::from_bytes(shared(*bytes));
            if (player.load(id, source, vfs).is_error()) continue;  // refused: a clear error is fine
            // Looping makes the decoder go back to the start of the damaged data whenever it
            // reaches an end it can wrap from.
            ASSERT_TRUE(player.play(id, {1.0f, 0.0f, true}, {}, vfs).ok());
            std::vector<float> out(2 * kMixerBlockFrames);
            for (int block = 0; block < 600; ++block) {
                player.decode_ahead();
                player.renderer()->start_block();
                player.renderer()->mix_into(out);
                // A damaged stream may yield wrong samples, but a NaN or an infinity would spoil
                // everything it is mixed with.
                for (float s : out) ASSERT_TRUE(std::isfinite(s));
            }
            player.stop(id, {});
            // The next sound gets a fresh id. A refused load skips this, so its id is used again.
            ++id;
        }
    }
}

// Plays a loaded id and returns `seconds` of the mix (interleaved stereo at kRate).
std::vector<float> play_and_render(AudioPlayer& player, int32_t id, const subsystem::resources::Vfs& vfs,
                                   double seconds) {
    // Not an ASSERT, because those need a function that returns void. If the play fails, the mix
    // is still rendered and returned.
    EXPECT_TRUE(player.play(id, {1.0f, 0.0f, false}, {}, vfs).ok());
    std::vector<float> mix;
    std::vector<float> out(2 * kMixerBlockFrames);
    // Rounded down to whole blocks, so the result can be up to one block shorter than asked. The
    // sound is not stopped at the end; a caller that is done with it does that itself.
    const auto blocks = static_cast<int>(seconds * kRate / kMixerBlockFrames);
    for (int block = 0; block < blocks; ++block) {
        player.decode_ahead();
        player.renderer()->start_block();
        std::fill(out.begin(), out.end(), 0.0f);
        player.renderer()->mix_into(out);
        mix.insert(mix.end(), out.begin(), out.end());
    }
    return mix;
}

// The WAV a WMA sound file decodes to, read through the Vfs as the loader reads it.
Result<std::shared_ptr<const std::vector<uint8_t>>> wav_of(const Game& game, const std::string& path) {
    auto file = game.vfs.open_source(path);
    // A file that cannot be opened gives its own error here, before any decoding.
    if (file.is_error()) return file.release_error();
    return decode_wma_to_wav(*file.value(), path);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // There is no bounds check: `at` + 3 must lie inside the vector.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(WmaSounds, FfmpegClipsDecodeToWavAndPlayThroughTheMixer) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    Game game;
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    const struct {
        const char* name;
        const char* args;
        int channels;
        uint32_t rate;
    } cases[] = {
        {"wmav2_stereo_22k.wma", "-ar 22050 -c:a wmav2 -b:a 64k", 2, 22050},
        {"wmav1_mono_44k.wma", "-c:a wmav1 -b:a 64k", 1, 44100},
    };
    for (const auto& c : cases) {
        // ffmpeg writes into the root of the game folder; the copy under se/ is the one the tests
        // load.
        const auto bytes = make_sound(game.dir, c.name, c.args, c.channels);
        ASSERT_FALSE(bytes.empty()) << "ffmpeg could not make " << c.name;
        game.dir.write(std::string("se/") + c.name, bytes);
    }
    int32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("se/") + c.name;

        auto wav = wav_of(game, path);
        ASSERT_TRUE(wav.ok()) << wav.error().to_string();
        const std::vector<uint8_t>& w = *wav.value();
        // More than 44 bytes means that there are samples after the header.
        ASSERT_GT(w.size(), 44u);
        EXPECT_EQ(le32(w, 4), w.size() - 8);
        EXPECT_EQ(w[22] | w[23] << 8, c.channels);
        EXPECT_EQ(le32(w, 24), c.rate);
        // Both cases come to 88200 bytes per second: 22050 * 2 * 2 and 44100 * 2 * 1.
        EXPECT_EQ(le32(w, 28), c.rate * 2u * uint32_t(c.channels));
        EXPECT_EQ(le32(w, 40), w.size() - 44);
        // One second of sound, give or take the codec's frame padding.
        const double seconds = double(w.size() - 44) / 2 / c.channels / c.rate;
        EXPECT_NEAR(seconds, 1.0, 0.1);

        // The player decodes the file again from its path. The WAV above serves only to check the
        // header.
        ASSERT_TRUE(player.load(id, AudioSource::from_path(path), game.vfs).ok());
        const auto mix = play_and_render(player, id, game.vfs, 0.6);
        // The tone (amplitude 1/8: RMS 0.0884, 3 dB down when ffmpeg spreads it over two channels);
        // mono is played on both sides.
        EXPECT_NEAR(rms(mix, mix.size() / 3, mix.size()), c.channels == 1 ? 0.0884 : 0.0625, 0.01);
        player.stop(id, {});
        ++id;
    }
}

TEST(WmaSounds, WmaTracksOfRealMoviesLoadAndPlayAndTheirVideoIsIgnored) {
    const auto dir = testing::shared_dir() / "media-samples";
    // The WMA v2 track of the first is digital silence; the WMA Pro track of the second is heard.
    const struct {
        const char* file;
        uint32_t rate;
        double min_seconds;
        double min_rms;
    } cases[] = {
        {"wmv3_main_320x240_wmav2-32k_ball_1s.wmv", 32000, 0.8, 0.0},
        {"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", 44100, 5.0, 0.002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The skip leaves the whole test, so one missing sample also ends the cases after it.
        if (!std::filesystem::exists(dir / c.file)) GTEST_SKIP() << "media samples are not available";
        Game game;
        game.dir.write("movie/clip.wmv", testing::read_file_bytes(dir / c.file));
        auto wav = wav_of(game, "movie/clip.wmv");
        ASSERT_TRUE(wav.ok()) << wav.error().to_string();
        const std::vector<uint8_t>& w = *wav.value();
        EXPECT_EQ(w[22], 2);
        EXPECT_EQ(le32(w, 24), c.rate);
        // A stereo frame takes four bytes, two for each channel.
        EXPECT_GE(double(w.size() - 44) / 4 / c.rate, c.min_seconds);

        AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
        ASSERT_TRUE(player.load(1, AudioSource::from_path("movie/clip.wmv"), game.vfs).ok());
        const auto mix = play_and_render(player, 1, game.vfs, 1.0);
        EXPECT_GE(rms(mix, 0, mix.size()), c.min_rms) << "the track is heard";
    }
}

TEST(WmaSounds, RefusedAndCorruptFilesGiveTheirErrorsAndSilence) {
    Game game;
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    testing::AsfBuilder pcm_asf;
    // 0x0001 is the format tag of plain PCM, so the container is valid but holds no WMA stream.
    pcm_asf.add_audio(1, 0x0001, {});
    game.dir.write("se/pcm.asf", pcm_asf.build());
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    const auto good = make_sound(game.dir, "good.wma", "-c:a wmav2 -b:a 64k");
    ASSERT_FALSE(good.empty());
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> bad;
    // The cuts leave half the clip, 17 bytes and 600 bytes, so files of very different
    // completeness are tried.
    for (size_t cut : {good.size() / 2, size_t{17}, size_t{600}}) bad.emplace_back(good.begin(), good.begin() + cut);
    for (int n = 0; n < 6; ++n) {
        auto flipped = good;
        // The damage starts between bytes 16 and 79, so the first sixteen bytes stay intact.
        for (size_t i = 16 + rng() % 64; i < flipped.size(); i += 1 + rng() % 97)
            flipped[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        bad.push_back(std::move(flipped));
    }
    for (size_t i = 0; i < bad.size(); ++i) game.dir.write("se/bad" + std::to_string(i) + ".wma", bad[i]);

    auto r = player.load(3, AudioSource::from_path("se/pcm.asf"), game.vfs);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(),
              "open WMA audio se/pcm.asf: Unsupported feature: No supported WMA (0x0160/0x0161/0x0162) audio stream "
              "found");

    int errors = 0;
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string path = "se/bad" + std::to_string(i) + ".wma";
        auto loaded = player.load(3, AudioSource::from_path(path), game.vfs);
        if (loaded.is_error()) {
            ++errors;
            const std::string text = loaded.error().to_string();
            // A damaged file may be refused when it is opened, while it is decoded, or by the
            // general sound decoder. In the first two cases the message must name the file.
            EXPECT_TRUE(text.rfind("open WMA audio " + path + ": ", 0) == 0 ||
                        text.rfind("decode WMA audio " + path + ": ", 0) == 0 ||
                        text.rfind("decode audio from vfs stream: ", 0) == 0)
                << text;
            continue;
        }
        // A file that loads in spite of its damage may play anything, as long as the samples are
        // finite.
        for (float s : play_and_render(player, 3, game.vfs, 0.3)) ASSERT_TRUE(std::isfinite(s));
        player.stop(3, {});
    }
    // Without this check the test would still pass if each damaged file were accepted.
    EXPECT_GT(errors, 0) << "some corrupt files are refused";
}

// The loader runs the decoder library's one whole-track loop: a refused media object becomes silence
// and the sound loads, sample for sample what the library decodes.
TEST(WmaSounds, ARefusedObjectBecomesSilenceAndTheSoundLoads) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    Game game;
    const auto clip = game.dir / "clip.wma";
    ASSERT_TRUE(wma_test::make_clip(clip, "wmav2", 22050, 2, 64000, 1.0));
    auto bytes = testing::read_file_bytes(clip);
    // The damage is done in place, and the same bytes go both to the game file and to the library
    // below, so the two decodes start from equal input.
    ASSERT_TRUE(wma_test::damage_object(bytes, 8));
    game.dir.write("se/damaged.wma", bytes);
    auto wav = wav_of(game, "se/damaged.wma");
    ASSERT_TRUE(wav.ok()) << wav.error().to_string();
    lumo::utils::MemorySource source(bytes);
    auto library = wmv_decoder::wma::decode_wma_file(source, kMaxWmaSoundSamples);
    ASSERT_TRUE(library.ok());
    // Exactly one refusal shows that the damage took effect; with none, the comparison below would
    // say nothing about replaced objects.
    EXPECT_EQ(library->report.refused_objects, 1u);
    const std::vector<uint8_t>& w = *wav.value();
    // Two bytes per sample follow the header. Equal lengths mean that the refused object still
    // takes up its time and does not shorten the sound.
    ASSERT_EQ(w.size(), 44 + library->samples.size() * 2);
    // Each byte pair is joined low byte first and cast to int16_t to get its sign back: FF FF
    // becomes 65535 and then -1.
    for (size_t i = 0; i < library->samples.size(); ++i)
        ASSERT_EQ(int16_t(w[44 + 2 * i] | w[45 + 2 * i] << 8), pcm16_from_float(library->samples[i])) << i;
}

TEST(WmaSounds, LoadingIntoAPlayingIdLeavesThatSoundPlaying) {
    if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg tool is not installed";
    Game game;
    AudioPlayer player(AudioPlayerOptions{kRate, 0, false});
    std::vector<int16_t> pcm(2 * kRate, 8192);
    game.dir.write("se/tone.wav", pcm_to_wav(kRate, 2, pcm));
    game.dir.write("se/voice.wma", make_sound(game.dir, "voice.wma", "-c:a wmav2 -b:a 64k"));
    ASSERT_TRUE(player.load(2, AudioSource::from_path("se/tone.wav"), game.vfs).ok());
    // This plays 0.1 s of a one-second tone that does not loop, so enough of it is left for the
    // checks after the second load.
    play_and_render(player, 2, game.vfs, 0.1);
    ASSERT_TRUE(player.load(2, AudioSource::from_path("se/voice.wma"), game.vfs).ok());
    EXPECT_TRUE(player.is_playing(2));
    std::vector<float> out(2 * kMixerBlockFrames);
    player.decode_ahead();
    player.renderer()->start_block();
    player.renderer()->mix_into(out);
    // The old tone is a constant 0.25, so a switch to the 440 Hz voice clip or a gap would show in
    // this sample.
    EXPECT_NEAR(out[100], 0.25f, 1e-3) << "the constant tone goes on";
}

}  // namespace
}  // namespace lumo::audio_player
