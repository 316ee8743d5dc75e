// WMA decode speed: our WMA decoder against libavcodec's decoder for the same codec (wmav2, or wmapro
// for the Pro tracks), in this process, on one thread, over the same media objects of the real
// samples beside the checkout. The objects are read from the file once before timing, so only the
// decoding is timed on both sides (no ASF reading, no sample conversion). Each run decodes the whole
// track with a new decoder (ours gets each packet's buffer back, as the track loop gives it, as
// libavcodec reuses its frame pool) and is timed in the thread's CPU time, so other load on the machine does
// not count. Prints per file the best and the median run of each side and their ratios, our time /
// libavcodec's (the goal is at most 1.3). Missing samples are skipped.
#include "bench/bench_samples.h"
#include "engine/utils/ffmpeg_handles.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace wmv_decoder;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The run times of one side; the best is the steadier figure on a shared machine.
struct Runs {
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), s.end());
        return s[s.size() / 2];
    }
};

struct Track {
    explicit Track(const char* file) : name(file) {}
    const char* name;
    bool loaded = false;
    asf::AsfAudioStream stream;
    std::vector<MediaObject> objects;
    Runs ours, theirs;
    size_t our_samples = 0, their_samples = 0;
};

std::vector<Track>& tracks() {
    static std::vector<Track> t = {Track("wmav2_44k_stereo_128k_ring01.wma"),
                                   Track("wmav2_16k_mono_house_duration-mismatch.wma"),
                                   Track("wmv3_main_640x480_wmav2-44k_red2green.wmv"),
                                   Track("wvc1_ap_512x288_bframes_wmapro_ladybug.wmv"),
                                   Track("wvc1_ap_512x288_bframes_wmapro_fishes.wmv"),
                                   Track("wmapro_44k_stereo_silence.wma")};
    return t;
}

// The media objects of the file's first WMA stream; false when the sample is missing or unreadable.
bool load(Track& t) {
    if (t.loaded) return !t.objects.empty();
    t.loaded = true;
    auto source = lumo::utils::FileSource::open((lumo::bench::samples_dir() / t.name).string());
    if (source.is_error()) return false;
    auto demuxer = asf::AsfDemuxer::open(source.value());
    if (demuxer.is_error()) return false;
    auto stream = wma::WmaAudioDecoder::choose_stream(demuxer.value());
    if (stream.is_error()) return false;
    t.stream = *stream.value();
    while (true) {
        auto object = demuxer.value().next_object(source.value(), t.stream.stream_number);
        if (object.is_error() || !object.value()) break;
        t.objects.push_back(std::move(*object.value()));
    }
    return !t.objects.empty();
}

void BM_WmaOurs(benchmark::State& state) {
    Track& t = tracks()[static_cast<size_t>(state.range(0))];
    if (!load(t)) {
        state.SkipWithError("sample missing");
        return;
    }
    state.SetLabel(t.name);
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        auto decoder = wma::WmaAudioDecoder::create(t.stream);
        size_t samples = 0;
        if (decoder.ok()) {
            for (const MediaObject& o : t.objects) {
                auto p = decoder.value().decode_packet(o.data, o.presentation_time);
                if (p.ok() && p.value()) {
                    samples += p.value()->samples.size();
                    decoder.value().recycle(std::move(p.value()->samples));
                }
            }
            auto p = decoder.value().decode_packet({}, 0);
            if (p.ok() && p.value()) samples += p.value()->samples.size();
        }
        t.ours.seconds.push_back(thread_cpu_seconds() - start);
        t.our_samples = samples;
        if (samples == 0) state.SkipWithError("decoding failed");
    }
}

// The same objects through libavcodec, each copied once into a padded packet before timing.
void BM_WmaLibavcodec(benchmark::State& state) {
    Track& t = tracks()[static_cast<size_t>(state.range(0))];
    if (!load(t)) {
        state.SkipWithError("sample missing");
        return;
    }
    state.SetLabel(t.name);
    const AVCodec* codec = avcodec_find_decoder(t.stream.format_tag == 0x0162 ? AV_CODEC_ID_WMAPRO : t.stream.format_tag == 0x0161 ? AV_CODEC_ID_WMAV2 : AV_CODEC_ID_WMAV1);
    if (!codec) {
        state.SkipWithError("libavcodec has no decoder for the track");
        return;
    }
    std::vector<lumo::utils::ffmpeg::PacketPtr> packets;
    for (const MediaObject& o : t.objects) {
        lumo::utils::ffmpeg::PacketPtr p(av_packet_alloc());
        if (av_new_packet(p.get(), static_cast<int>(o.data.size())) == 0)
            std::memcpy(p->data, o.data.data(), o.data.size());
        packets.push_back(std::move(p));
    }
    const lumo::utils::ffmpeg::FramePtr frame(av_frame_alloc());
    const auto& extra = t.stream.extradata;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        lumo::utils::ffmpeg::CodecPtr owner(avcodec_alloc_context3(codec));
        AVCodecContext* ctx = owner.get();
        ctx->thread_count = 1;
        ctx->sample_rate = static_cast<int>(t.stream.sample_rate);
        av_channel_layout_default(&ctx->ch_layout, t.stream.channels);
        ctx->bit_rate = t.stream.bit_rate;
        ctx->block_align = t.stream.block_align;
        ctx->bits_per_coded_sample = t.stream.bits_per_sample;
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extra.data(), extra.size());
        ctx->extradata_size = static_cast<int>(extra.size());
        size_t samples = 0;
        if (avcodec_open2(ctx, codec, nullptr) == 0) {
            auto drain = [&] {
                while (avcodec_receive_frame(ctx, frame.get()) == 0) samples += size_t(frame->nb_samples) * t.stream.channels;
            };
            for (const auto& p : packets) {
                if (avcodec_send_packet(ctx, p.get()) < 0) continue;
                drain();
            }
            avcodec_send_packet(ctx, nullptr);
            drain();
        }
        owner.reset();  // the context is freed inside the timed run
        t.theirs.seconds.push_back(thread_cpu_seconds() - start);
        t.their_samples = samples;
        if (samples == 0) state.SkipWithError("libavcodec decoded nothing");
    }
}

BENCHMARK(BM_WmaOurs)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WmaLibavcodec)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Track& t : tracks()) {
        if (t.ours.seconds.empty() || t.theirs.seconds.empty()) continue;
        const char* codec = t.stream.format_tag == 0x0162 ? "wmapro" : t.stream.format_tag == 0x0161 ? "wmav2" : "wmav1";
        std::printf("%-44s %-6s %zu objects, %zu/%zu samples: ours best %.2f ms (median %.2f), libavcodec best %.2f ms "
                    "(median %.2f), ratio best %.2f, median %.2f%s\n",
                    t.name, codec, t.objects.size(), t.our_samples, t.their_samples, t.ours.best() * 1e3,
                    t.ours.median() * 1e3, t.theirs.best() * 1e3, t.theirs.median() * 1e3,
                    t.ours.best() / t.theirs.best(), t.ours.median() / t.theirs.median(), " (goal <= 1.3)");
    }
    return 0;
}
