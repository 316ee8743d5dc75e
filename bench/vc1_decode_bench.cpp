// VC-1 decode cost on the largest WMV3 sample (Simple profile, 320x192, 2268 pictures): our
// Wmv3Decoder against libavcodec's wmv3 decoder on one thread (bit-exact flag set, as the reference
// decode the tests compare with), both fed the same media objects, read from the file once before
// timing, in CPU time. Prints the ratio of the fastest runs, our time / libavcodec's (the goal is at
// most 1.3), and of the means. Skipped when the sample is missing.
#include "bench/bench_samples.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <ctime>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace wmv_decoder;

constexpr const char* kSample = "wmv3_simple_320x192_wmav2-44k_silverlightdemo.wmv";

struct Clip {
    asf::AsfVideoStream stream;
    std::vector<MediaObject> objects;
};

// The media objects of the sample's first video stream; none when the sample is missing or unreadable.
const Clip& clip() {
    static const Clip c = [] {
        Clip out;
        auto source = asf::FileSource::open((lumo::bench::samples_dir() / kSample).string());
        if (source.is_error()) return out;
        auto demuxer = asf::AsfDemuxer::open(source.value());
        if (demuxer.is_error() || demuxer.value().video_streams.empty()) return out;
        out.stream = demuxer.value().video_streams[0];
        if (source.value().seek_to(demuxer.value().data_start).is_error()) return out;
        while (true) {
            auto object = demuxer.value().next_object(source.value(), out.stream.stream_number);
            if (object.is_error() || !object.value()) break;
            out.objects.push_back(std::move(*object.value()));
        }
        return out;
    }();
    return c;
}

// Both sides are measured in CPU time, so other load on the machine does not count.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine may be shared: the fastest run of each side is the steadier figure, the mean is
// printed beside it.
struct Totals {
    double seconds = 0, best = 1e30;
    uint64_t runs = 0;
    void add(double start) {
        const double t = cpu_seconds() - start;
        seconds += t;
        best = std::min(best, t);
        ++runs;
    }
    double mean() const { return seconds / static_cast<double>(runs); }
};
Totals g_ours, g_theirs;

// Our decoder over every object; the number of pictures, or -1 on an error.
int decode_ours(const Clip& c) {
    auto d = vc1::Wmv3Decoder::open(c.stream.width, c.stream.height, c.stream.codec_private_data);
    if (d.is_error()) return -1;
    int pictures = 0;
    for (const MediaObject& o : c.objects) {
        auto f = d.value().decode_frame(o.data, o.key_frame, o.presentation_time);
        if (f.is_error()) return -1;
        if (f.value()) {
            benchmark::DoNotOptimize(f.value()->y.data());
            ++pictures;
        }
    }
    return pictures;
}

void BM_Vc1DecodeOurs(benchmark::State& state) {
    const Clip& c = clip();
    if (c.objects.empty()) {
        state.SkipWithError("sample missing");
        return;
    }
    for (auto _ : state) {
        const double start = cpu_seconds();
        const int pictures = decode_ours(c);
        g_ours.add(start);
        if (pictures <= 0) state.SkipWithError("decoding failed");
        state.counters["pictures"] = pictures;
    }
}

// The same objects through libavcodec, each copied once into a padded packet before timing.
void BM_Vc1DecodeLibavcodec(benchmark::State& state) {
    const Clip& c = clip();
    if (c.objects.empty()) {
        state.SkipWithError("sample missing");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_WMV3);
    if (!codec) {
        state.SkipWithError("libavcodec has no wmv3 decoder");
        return;
    }
    std::vector<AVPacket*> packets;
    for (const MediaObject& o : c.objects) {
        AVPacket* p = av_packet_alloc();
        if (av_new_packet(p, static_cast<int>(o.data.size())) == 0) std::memcpy(p->data, o.data.data(), o.data.size());
        if (o.key_frame) p->flags |= AV_PKT_FLAG_KEY;
        packets.push_back(p);
    }
    AVFrame* frame = av_frame_alloc();
    const auto& extra = c.stream.codec_private_data;
    for (auto _ : state) {
        const double start = cpu_seconds();
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_BITEXACT;
        ctx->width = static_cast<int>(c.stream.width);
        ctx->height = static_cast<int>(c.stream.height);
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extra.data(), extra.size());
        ctx->extradata_size = static_cast<int>(extra.size());
        int pictures = 0;
        if (avcodec_open2(ctx, codec, nullptr) == 0) {
            for (AVPacket* p : packets) {
                if (avcodec_send_packet(ctx, p) < 0) continue;
                while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
            }
            avcodec_send_packet(ctx, nullptr);
            while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
        }
        avcodec_free_context(&ctx);
        g_theirs.add(start);
        if (pictures <= 0) state.SkipWithError("libavcodec decoded nothing");
        state.counters["pictures"] = pictures;
    }
    av_frame_free(&frame);
    for (AVPacket*& p : packets) av_packet_free(&p);
}

BENCHMARK(BM_Vc1DecodeOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Vc1DecodeLibavcodec)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);  // the sample's header has a spare byte libavcodec warns about
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ours.runs && g_theirs.runs)
        std::printf("WMV3 320x192 %zu objects: ours %.1f ms (mean %.1f), libavcodec (1 thread) %.1f ms (mean %.1f), "
                    "ratio %.2f (means %.2f; goal <= 1.3)\n",
                    clip().objects.size(), g_ours.best * 1e3, g_ours.mean() * 1e3, g_theirs.best * 1e3,
                    g_theirs.mean() * 1e3, g_ours.best / g_theirs.best, g_ours.mean() / g_theirs.mean());
    return 0;
}
