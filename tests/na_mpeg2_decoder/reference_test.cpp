// End-to-end checks against the ffmpeg tool: clips made here with its encoders and muxers are
// demuxed and decoded by our library, and the pictures are compared with ffmpeg's own bit-exact
// decode (simple IDCT); the demuxed elementary streams are compared with ffmpeg's stream copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "na_mpeg2_decoder/audio/mpa.h"
#include "na_mpeg2_decoder/demux.h"
#include "na_mpeg2_decoder/video/decoder.h"
#include "tests/support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace fs = std::filesystem;
using namespace na_mpeg2_decoder;

namespace {

bool have_ffmpeg() {
    static const bool present = std::system("ffmpeg -version > /dev/null 2>&1") == 0;
    return present;
}

bool run(const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()) == 0; }

struct Decoded {
    size_t pictures = 0;
    std::vector<uint8_t> frames;  // every picture cropped to the display size, planes one after another
    std::vector<uint8_t> video_es;
    std::vector<uint8_t> audio_es;
    std::vector<uint8_t> audio_frames;  // the whole frames cut by the audio splitter
    size_t audio_chunks = 0;
    std::vector<float> samples;  // decoded through the FFmpeg facility
    std::string error;
};

// Counts the frames it is given and hands back their bytes as "samples" (one per byte), so a test
// sees exactly which bytes were cut as frames.
class RecordingFacility : public audio::MpaFacility {
public:
    explicit RecordingFacility(std::vector<uint8_t>& frames) : frames_(frames) {}
    lumo::utils::Result<std::unique_ptr<audio::MpaFrameDecoder>, std::string> make_decoder(uint32_t) override {
        struct Dec : audio::MpaFrameDecoder {
            std::vector<uint8_t>* frames;
            audio::MpaDecodeResult decode(std::span<const uint8_t> f) override {
                frames->insert(frames->end(), f.begin(), f.end());
                audio::MpaDecodeResult r;
                r.status = audio::MpaDecodeStatus::Decoded;
                r.frame.sample_rate = 48000;
                r.frame.channel_mask = 3;
                r.frame.frames = 1152;
                return r;
            }
        };
        auto d = std::make_unique<Dec>();
        d->frames = &frames_;
        return std::unique_ptr<audio::MpaFrameDecoder>(std::move(d));
    }

private:
    std::vector<uint8_t>& frames_;
};

// The platform's audio decoding facility as the engine provides it: libavcodec's MPEG audio decoders,
// fed one whole frame at a time.
class FfmpegFacility : public audio::MpaFacility {
public:
    lumo::utils::Result<std::unique_ptr<audio::MpaFrameDecoder>, std::string> make_decoder(uint32_t codec) override {
        const AVCodecID id = codec == audio::kCodecLayer1   ? AV_CODEC_ID_MP1
                             : codec == audio::kCodecLayer2 ? AV_CODEC_ID_MP2
                                                            : AV_CODEC_ID_MP3;
        auto dec = std::make_unique<Decoder>();
        const AVCodec* c = avcodec_find_decoder(id);
        if (!c) return std::string("no decoder");
        dec->ctx = avcodec_alloc_context3(c);
        if (avcodec_open2(dec->ctx, c, nullptr) < 0) return std::string("cannot open the decoder");
        return std::unique_ptr<audio::MpaFrameDecoder>(std::move(dec));
    }

private:
    struct Decoder : audio::MpaFrameDecoder {
        AVCodecContext* ctx = nullptr;
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        ~Decoder() override {
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&ctx);
        }
        audio::MpaDecodeResult decode(std::span<const uint8_t> bytes) override {
            audio::MpaDecodeResult r;
            if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return r;
            std::copy(bytes.begin(), bytes.end(), packet->data);
            int err = avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            if (err >= 0) err = avcodec_receive_frame(ctx, frame);
            if (err == AVERROR_INVALIDDATA || err == AVERROR(EAGAIN)) {
                r.status = audio::MpaDecodeStatus::Recoverable;
                return r;
            }
            if (err < 0) {
                r.message = "decode failed";
                return r;
            }
            const int channels = frame->ch_layout.nb_channels;
            r.status = audio::MpaDecodeStatus::Decoded;
            r.frame.sample_rate = static_cast<uint32_t>(frame->sample_rate);
            r.frame.channel_mask = (1u << channels) - 1;
            r.frame.frames = static_cast<size_t>(frame->nb_samples);
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int ch = 0; ch < channels; ++ch) {
                    float v = 0;
                    switch (frame->format) {
                    case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<const float*>(frame->extended_data[ch])[i]; break;
                    case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(frame->extended_data[ch])[i] / 32768.0f; break;
                    case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(frame->data[0])[i * channels + ch]; break;
                    default: v = reinterpret_cast<const int16_t*>(frame->data[0])[i * channels + ch] / 32768.0f; break;
                    }
                    r.frame.samples.push_back(v);
                }
            av_frame_unref(frame);
            return r;
        }
    };
};

// Our picture cropped to w × h, planes one after another, as ffmpeg's rawvideo writes them.
void append_raw(const video::MpegPicture& p, size_t w, size_t h, std::vector<uint8_t>& out) {
    const size_t hs = p.chroma == 2 ? 0 : 1, vs = p.chroma == 0 ? 1 : 0;
    for (size_t y = 0; y < h; ++y) out.insert(out.end(), p.y.begin() + y * p.y_stride, p.y.begin() + y * p.y_stride + w);
    for (const auto* plane : {&p.u, &p.v}) {
        const size_t stride = p.u_stride, cw = (w + hs) >> hs, ch = (h + vs) >> vs;
        for (size_t y = 0; y < ch; ++y) out.insert(out.end(), plane->begin() + y * stride, plane->begin() + y * stride + cw);
    }
}

// Feeds the file as the movie player does: 64 KiB blocks into the demuxer, video packets into the
// decoder (each picture taken as soon as it is ready), audio packets into the frame splitter, then
// the end of the data.
Decoded decode_file(const std::vector<uint8_t>& file) {
    Decoded d;
    demux::MpegDemuxer demuxer;
    video::Mpeg2VideoDecoder decoder;
    audio::MpaDecoder mpa(std::make_shared<RecordingFacility>(d.audio_frames));
    audio::MpaDecoder decoded_audio(std::make_shared<FfmpegFacility>());
    std::vector<audio::MpaAudioChunk> chunks, decoded_chunks;
    const auto take = [&] {
        while (d.error.empty()) {
            auto next = decoder.next();
            if (!next.ok()) {
                d.error = next.error().display();
                return;
            }
            if (!next.value()) return;
            append_raw(*next.value(), next.value()->display_width, next.value()->display_height, d.frames);
            ++d.pictures;
        }
    };
    for (size_t at = 0; at < file.size(); at += 65536) {
        std::vector<demux::DemuxPacket> packets;
        demuxer.push(std::span(file).subspan(at, std::min<size_t>(65536, file.size() - at)), std::nullopt, packets);
        for (auto& p : packets) {
            if (p.kind == demux::kVideo) {
                d.video_es.insert(d.video_es.end(), p.payload.begin(), p.payload.end());
                decoder.push(p.payload, p.pts);
                take();
            } else {
                d.audio_es.insert(d.audio_es.end(), p.payload.begin(), p.payload.end());
                auto r = mpa.push(p.payload, p.pts, chunks);
                if (!r.ok() && d.error.empty()) d.error = r.error().display();
                auto real = decoded_audio.push(p.payload, p.pts, decoded_chunks);
                if (!real.ok() && d.error.empty()) d.error = real.error().display();
            }
        }
    }
    decoder.end_of_stream();
    take();
    d.audio_chunks = chunks.size();
    for (const auto& c : decoded_chunks) d.samples.insert(d.samples.end(), c.samples.begin(), c.samples.end());
    return d;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Per-picture PSNR and the first differing sample, for the failure message.
std::string describe_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t frame_size, size_t w) {
    std::string text;
    for (size_t f = 0; f * frame_size < a.size(); ++f) {
        std::vector<uint8_t> fa(a.begin() + f * frame_size, a.begin() + (f + 1) * frame_size);
        std::vector<uint8_t> fb(b.begin() + f * frame_size, b.begin() + (f + 1) * frame_size);
        text += " " + std::to_string(psnr(fa, fb));
        if (fa != fb && text.find("first") == std::string::npos) {
            size_t i = 0;
            while (fa[i] == fb[i]) ++i;
            text += " (first at offset " + std::to_string(i) + " x " + std::to_string(i % w) + " y " + std::to_string(i / w) +
                    ": " + std::to_string(fa[i]) + " vs " + std::to_string(fb[i]) + ")";
        }
    }
    return text;
}

struct Clip {
    const char* name;
    const char* file;
    const char* encode;  // ffmpeg arguments after the lavfi inputs
    int width, height;
    const char* video_format;  // raw muxer for the video copy
    bool audio;
    // Bit-exact against ffmpeg. Where false, the clip has rows whose only coefficient is a DC value
    // above 1024: our IDCT runs the full row formula on them, which ffmpeg's simple IDCT shortcuts
    // as DC × 8; the two differ by one in a few samples (about 85 dB), so those clips are held to
    // PSNR >= 60 dB instead. With that shortcut in place every clip here was checked bit-exact.
    bool exact;
};

// Each picture within 70 dB of ffmpeg's decode (the specified IDCT differs from its simple IDCT by
// design): the PSNR of the worst picture.
double worst_picture_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t pictures) {
    double worst = INFINITY;
    const size_t size = pictures ? a.size() / pictures : 0;
    for (size_t f = 0; f < pictures && size > 0; ++f) {
        const std::vector<uint8_t> fa(a.begin() + f * size, a.begin() + (f + 1) * size);
        const std::vector<uint8_t> fb(b.begin() + f * size, b.begin() + (f + 1) * size);
        worst = std::min(worst, psnr(fa, fb));
    }
    return worst;
}

class ReferenceClips : public ::testing::TestWithParam<Clip> {};

TEST_P(ReferenceClips, DecodeBitExactAndDemuxLikeStreamCopy) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const Clip& c = GetParam();
    lumo::testing::TempDir tmp;
    const fs::path clip = tmp / c.file;
    const std::string src = std::string("ffmpeg -y -v error -f lavfi -i testsrc2=size=") + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + ":rate=25 " +
                            (c.audio ? "-f lavfi -i sine=frequency=440:sample_rate=48000 " : "") + "-t 0.48 ";
    ASSERT_TRUE(run(src + c.encode + " " + clip.string())) << c.encode;
    // The references: ffmpeg's bit-exact picture decode with the video stream copy, then (decoded as
    // the facility decodes, without the bit-exact flag) the audio stream copy and samples.
    const fs::path yuv = tmp / "ref.yuv", ves = tmp / "ref.ves", aes = tmp / "ref.mp2", pcm = tmp / "ref.f32";
    ASSERT_TRUE(run("ffmpeg -y -v error -flags +bitexact -idct simple -i " + clip.string() + " -map 0:v -vsync passthrough -f rawvideo " +
                    yuv.string() + " -map 0:v -c copy -f " + c.video_format + " " + ves.string()));
    if (c.audio) {
        ASSERT_TRUE(run("ffmpeg -y -v error -i " + clip.string() + " -map 0:a -c copy -f mp2 " + aes.string() +
                        " -map 0:a -c:a pcm_f32le -f f32le " + pcm.string()));
    }

    const Decoded d = decode_file(lumo::testing::read_file_bytes(clip));
    EXPECT_EQ(d.error, "");
    const auto expected = lumo::testing::read_file_bytes(yuv);
    const auto& actual = d.frames;
    EXPECT_EQ(d.pictures, 12u);
    ASSERT_EQ(actual.size(), expected.size());
    const std::string detail = describe_difference(actual, expected, actual.size() / d.pictures, c.width);
    if (c.exact) {
        EXPECT_TRUE(actual == expected) << "per-picture PSNR:" << detail;
    }
    EXPECT_GE(worst_picture_psnr(actual, expected, d.pictures), 70.0) << "per-picture PSNR:" << detail;
    EXPECT_TRUE(d.video_es == lumo::testing::read_file_bytes(ves)) << "video elementary stream differs from -c copy";

    if (c.audio) {
        const auto copy = lumo::testing::read_file_bytes(aes);
        EXPECT_TRUE(d.audio_es == copy) << "audio elementary stream differs from -c copy";
        // Every frame but a last one still waiting for bytes is cut whole, in order.
        ASSERT_GT(d.audio_frames.size(), 0u);
        EXPECT_TRUE(std::equal(d.audio_frames.begin(), d.audio_frames.end(), copy.begin()));
        EXPECT_GE(d.audio_frames.size() + 1500, copy.size());
        // The frames decode as ffmpeg decodes the whole stream: same samples, one frame short at most.
        const auto pcm_bytes = lumo::testing::read_file_bytes(pcm);
        std::vector<float> reference(pcm_bytes.size() / 4);
        std::memcpy(reference.data(), pcm_bytes.data(), reference.size() * 4);
        ASSERT_GT(d.samples.size(), 0u);
        EXPECT_LE(d.samples.size(), reference.size());
        EXPECT_GE(d.samples.size() + 2 * 1152, reference.size());
        EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), reference.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, ReferenceClips,
    ::testing::Values(
        Clip{"mpeg1_ps_mp2", "a.mpg", "-c:v mpeg1video -g 6 -bf 2 -q:v 4 -c:a mp2 -b:a 64k -f mpeg", 96, 64, "mpeg1video", true, true},
        Clip{"mpeg2_ps_mp2", "b.vob", "-c:v mpeg2video -g 6 -bf 2 -b:v 400k -c:a mp2 -b:a 64k -f vob", 112, 80, "mpeg2video", true, true},
        Clip{"mpeg2_ts_mp2", "c.ts", "-c:v mpeg2video -g 6 -bf 2 -q:v 3 -c:a mp2 -b:a 64k -f mpegts", 96, 64, "mpeg2video", true, false},
        Clip{"mpeg2_422_interlaced", "d.m2v",
             "-c:v mpeg2video -pix_fmt yuv422p -flags +ilme+ildct -top 1 -alternate_scan 1 -non_linear_quant 1 "
             "-intra_vlc 1 -qmax 28 -g 6 -bf 2 -b:v 600k -f mpeg2video",
             96, 64, "mpeg2video", false, false},
        Clip{"mpeg1_raw_p_only", "f.m1v", "-c:v mpeg1video -g 12 -bf 0 -q:v 2 -f mpeg1video", 96, 64, "mpeg1video", false, true},
        Clip{"mpeg2_odd_size", "e.m2v", "-c:v mpeg2video -g 5 -bf 1 -q:v 2 -f mpeg2video", 72, 40, "mpeg2video", false, true},
        // 4:2:2 P and B macroblocks whose 4:2:0 pattern is 0 and whose chroma bits are not.
        Clip{"mpeg2_422_b_pictures", "g.m2v", "-c:v mpeg2video -pix_fmt yuv422p -g 6 -bf 2 -b:v 300k -f mpeg2video", 176, 144,
             "mpeg2video", false, false},
        // Interlaced sequences whose height is not a multiple of 32 code whole field macroblock rows.
        Clip{"mpeg2_interlaced_240_lines", "h.m2v", "-c:v mpeg2video -alternate_scan 1 -g 6 -bf 2 -q:v 3 -f mpeg2video", 320,
             240, "mpeg2video", false, false},
        Clip{"mpeg2_interlaced_144_lines", "i.vob", "-c:v mpeg2video -flags +ildct -g 6 -bf 2 -q:v 3 -c:a mp2 -b:a 64k -f vob",
             176, 144, "mpeg2video", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A raw MPEG-2 clip of 12 testsrc2 pictures made by the ffmpeg tool with `encode`, and ffmpeg's
// bit-exact decode of it as raw planes.
struct RawClip {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> reference;
};

bool make_raw_clip(const fs::path& dir, const std::string& name, const std::string& size, const std::string& encode,
                   RawClip& out) {
    const fs::path clip = dir / (name + ".m2v"), yuv = dir / (name + ".yuv");
    if (!run("ffmpeg -y -v error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 12 -c:v mpeg2video " + encode +
             " -f mpeg2video " + clip.string()) ||
        !run("ffmpeg -y -v error -flags +bitexact -idct simple -i " + clip.string() + " -vsync passthrough -f rawvideo " +
             yuv.string()))
        return false;
    out.bytes = lumo::testing::read_file_bytes(clip);
    out.reference = lumo::testing::read_file_bytes(yuv);
    return true;
}

// Two sequences one after the other, the first held picture decided by the low_delay of the sequence
// it belongs to: nothing lost, nothing shown twice, whether the size changes or not.
TEST(ConcatenatedSequences, EveryPictureShownOnceAcrossALowDelayChange) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir tmp;
    RawClip reordered, low_delay, low_delay_same_size;
    ASSERT_TRUE(make_raw_clip(tmp.path(), "b", "64x48", "-g 6 -bf 2 -q:v 3", reordered));
    ASSERT_TRUE(make_raw_clip(tmp.path(), "ld", "96x64", "-g 6 -bf 0 -flags +low_delay -q:v 3", low_delay));
    ASSERT_TRUE(make_raw_clip(tmp.path(), "ld64", "64x48", "-g 6 -bf 0 -flags +low_delay -q:v 3", low_delay_same_size));
    struct Case {
        const char* what;
        const RawClip& first;
        const RawClip& second;
    };
    for (const Case& c : {Case{"reordered, then low delay of another size", reordered, low_delay},
                          Case{"low delay, then reordered of another size", low_delay, reordered},
                          Case{"reordered, then low delay of the same size", reordered, low_delay_same_size},
                          Case{"low delay, then reordered of the same size", low_delay_same_size, reordered}}) {
        std::vector<uint8_t> stream = c.first.bytes;
        stream.insert(stream.end(), c.second.bytes.begin(), c.second.bytes.end());
        const Decoded d = decode_file(stream);
        EXPECT_EQ(d.error, "") << c.what;
        EXPECT_EQ(d.pictures, 24u) << c.what;
        ASSERT_EQ(d.frames.size(), c.first.reference.size() + c.second.reference.size()) << c.what;
        const auto split = d.frames.begin() + static_cast<std::ptrdiff_t>(c.first.reference.size());
        EXPECT_GE(worst_picture_psnr({d.frames.begin(), split}, c.first.reference, 12), 70.0) << c.what;
        EXPECT_GE(worst_picture_psnr({split, d.frames.end()}, c.second.reference, 12), 70.0) << c.what;
    }
}

// The offsets of the start codes in `es` with their value bytes.
std::vector<std::pair<size_t, uint8_t>> start_codes(const std::vector<uint8_t>& es) {
    std::vector<std::pair<size_t, uint8_t>> codes;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) codes.emplace_back(i, es[i + 3]);
    return codes;
}

// A damaged slice start code or picture type skips that slice or picture, and the video goes on.
TEST(DamagedClips, ASkippedSliceKeepsTheReferenceAndASkippedPictureLeavesTheRest) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir tmp;
    RawClip clip;
    ASSERT_TRUE(make_raw_clip(tmp.path(), "c", "96x64", "-g 6 -bf 2 -q:v 3", clip));
    const size_t w = 96, h = 64, picture = w * h * 3 / 2;
    ASSERT_EQ(clip.reference.size(), 12 * picture);
    // The second picture in stream order that is a B picture (the first one shown after the first I).
    const auto codes = start_codes(clip.bytes);
    size_t b_header = 0;
    for (const auto& [at, code] : codes)
        if (code == 0x00 && ((clip.bytes[at + 5] >> 3) & 7) == 3) {
            b_header = at;
            break;
        }
    ASSERT_GT(b_header, 0u);
    size_t second_slice = 0;
    for (const auto& [at, code] : codes)
        if (at > b_header && code == 0x02) {
            second_slice = at;
            break;
        }
    ASSERT_GT(second_slice, 0u);

    // Its second slice claims a row far below the picture: the row keeps the forward reference's
    // samples (the first picture), every other sample of every picture is as ffmpeg decodes it.
    std::vector<uint8_t> bad_slice = clip.bytes;
    bad_slice[second_slice + 3] = 0xA0;
    const Decoded d = decode_file(bad_slice);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.pictures, 12u);
    // Luma and chroma of macroblock row 1 of picture `index`, one after another.
    const auto row_one = [&](const std::vector<uint8_t>& frames, size_t index) {
        std::vector<uint8_t> out;
        const auto at = frames.begin() + static_cast<std::ptrdiff_t>(index * picture);
        out.insert(out.end(), at + 16 * w, at + 32 * w);
        for (size_t plane = 0; plane < 2; ++plane) {
            const size_t from = w * h + plane * (w / 2) * (h / 2);
            out.insert(out.end(), at + static_cast<std::ptrdiff_t>(from + 8 * (w / 2)),
                       at + static_cast<std::ptrdiff_t>(from + 16 * (w / 2)));
        }
        return out;
    };
    EXPECT_TRUE(row_one(d.frames, 1) == row_one(d.frames, 0));
    EXPECT_FALSE(row_one(clip.reference, 1) == row_one(clip.reference, 0)) << "the clip moves";
    std::vector<uint8_t> expected = clip.reference;
    const auto ours = row_one(d.frames, 1);
    auto out = ours.begin();
    for (size_t y = 16; y < 32; ++y, out += static_cast<std::ptrdiff_t>(w))
        std::copy_n(out, w, expected.begin() + static_cast<std::ptrdiff_t>(picture + y * w));
    for (size_t plane = 0; plane < 2; ++plane)
        for (size_t y = 8; y < 16; ++y, out += static_cast<std::ptrdiff_t>(w / 2))
            std::copy_n(out, w / 2,
                        expected.begin() + static_cast<std::ptrdiff_t>(picture + w * h + plane * (w / 2) * (h / 2) + y * (w / 2)));
    EXPECT_GE(worst_picture_psnr(d.frames, expected, 12), 70.0) << describe_difference(d.frames, expected, picture, w);

    // Its picture type is 0: that picture is not shown, the other eleven are as ffmpeg decodes them.
    std::vector<uint8_t> bad_type = clip.bytes;
    bad_type[b_header + 5] &= 0xC7;
    const Decoded e = decode_file(bad_type);
    EXPECT_EQ(e.error, "");
    ASSERT_EQ(e.pictures, 11u);
    std::vector<uint8_t> without(clip.reference);
    without.erase(without.begin() + picture, without.begin() + 2 * picture);
    ASSERT_EQ(e.frames.size(), without.size());
    EXPECT_GE(worst_picture_psnr(e.frames, without, 11), 70.0) << describe_difference(e.frames, without, picture, w);
}

struct Sample {
    const char* name;
    const char* file;
    int width, height;
    size_t frames;
};

class MjpegtoolsSamples : public ::testing::TestWithParam<Sample> {};

// Program streams muxed by another tool chain (mjpegtools): every picture against ffmpeg's decode.
TEST_P(MjpegtoolsSamples, DecodeLikeFfmpeg) {
    const Sample& s = GetParam();
    const fs::path path = lumo::testing::shared_dir() / "media-samples" / s.file;
    if (!fs::exists(path)) GTEST_SKIP() << "sample missing: " << path;
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir tmp;
    const fs::path yuv = tmp / "ref.yuv";
    ASSERT_TRUE(run("ffmpeg -y -v error -flags +bitexact -idct simple -i " + path.string() +
                    " -map 0:v -vsync passthrough -f rawvideo " + yuv.string()));
    const Decoded d = decode_file(lumo::testing::read_file_bytes(path));
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.pictures, s.frames);
    const auto expected = lumo::testing::read_file_bytes(yuv);
    const auto& actual = d.frames;
    ASSERT_EQ(actual.size(), expected.size());
    // Not bit-exact for the IDCT reason given with the clips above.
    EXPECT_GE(worst_picture_psnr(actual, expected, d.pictures), 70.0)
        << describe_difference(actual, expected, actual.size() / s.frames, s.width);
    EXPECT_GT(d.audio_chunks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shared, MjpegtoolsSamples,
    ::testing::Values(Sample{"mpeg1_vcd", "mpeg1_system_vcd_352x288_mp2_mjpegtools.mpg", 352, 288, 75},
                      Sample{"mpeg2_dvd_progressive", "mpeg2_ps_dvd_720x576_progressive_mp2_mjpegtools.vob", 720, 576, 50},
                      Sample{"mpeg2_dvd_interlaced", "mpeg2_ps_dvd_720x576_interlaced_mp2_mjpegtools.vob", 720, 576, 50}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#include "tools/lumo_media/mpeg_media.h"

namespace {

// The media tool's MPEG runner: frame lines and raw planes that match ffmpeg's decode.
TEST(MpegMediaTool, FrameLinesAndRawPlanes) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    lumo::testing::TempDir tmp;
    const fs::path clip = tmp / "t.ts", raw = tmp / "ours.yuv", ref = tmp / "ref.yuv";
    ASSERT_TRUE(run("ffmpeg -y -v error -f lavfi -i testsrc2=size=40x24:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 "
                    "-c:v mpeg2video -b:v 400k -c:a mp2 -f mpegts " + clip.string()));
    ASSERT_TRUE(run("ffmpeg -y -v error -flags +bitexact -idct simple -i " + clip.string() +
                    " -map 0:v -vsync passthrough -f rawvideo " + ref.string()));
    const auto head = lumo::testing::read_file_bytes(clip);
    EXPECT_TRUE(lumo_media::is_mpeg(head));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = lumo_media::run_mpeg({clip.string(), raw.string()});
    const std::string lines = ::testing::internal::GetCapturedStdout();
    const std::string streams = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << streams;
    EXPECT_NE(streams.find("MPEG: transport stream, video 40x24 MPEG-2, 5 pictures"), std::string::npos) << streams;
    EXPECT_NE(lines.find("#dimensions 0: 40x24"), std::string::npos) << lines;
    size_t frame_lines = 0;
    for (size_t at = lines.find("\n0,"); at != std::string::npos; at = lines.find("\n0,", at + 1)) ++frame_lines;
    EXPECT_EQ(frame_lines, 5u) << lines;
    const auto ours = lumo::testing::read_file_bytes(raw), theirs = lumo::testing::read_file_bytes(ref);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_GE(psnr(ours, theirs), 60.0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lumo_media::run_mpeg({(tmp / "none.mpg").string(), ""}), 2);
    (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
