// What the ASF video decode benches share: the media objects of a file's first video stream, read
// once before any timing; libavcodec's decoder over the same objects (one thread, bit-exact flag set,
// as the reference decode the tests compare with); and paired runs of the two sides in the thread's
// CPU time, reported as the ratio of the fastest runs and of the median runs (the goal is at most
// 1.3). Decode only on both sides: pictures are counted, neither packed nor hashed.
#pragma once

#include "engine/utils/ffmpeg_handles.h"
#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumo::bench {

struct AsfVideoClip {
    std::string label;
    wmv_decoder::asf::AsfVideoStream stream;
    std::vector<wmv_decoder::MediaObject> objects;
};

// The media objects of the first video stream of `path`; none when the file is missing or unreadable.
inline AsfVideoClip read_asf_video(const std::filesystem::path& path, std::string label) {
    using namespace wmv_decoder;
    AsfVideoClip out;
    out.label = std::move(label);
    auto source = lumo::utils::FileSource::open(path.string());
    if (source.is_error()) return out;
    auto demuxer = asf::AsfDemuxer::open(source.value());
    if (demuxer.is_error() || demuxer.value().video_streams.empty()) return out;
    out.stream = demuxer.value().video_streams[0];
    if (source.value().seek(demuxer.value().data_start) != demuxer.value().data_start) return out;
    while (true) {
        auto object = demuxer.value().next_object(source.value(), out.stream.stream_number);
        if (object.is_error() || !object.value()) break;
        out.objects.push_back(std::move(*object.value()));
    }
    return out;
}

// libavcodec's decoder over one clip's objects, each copied once into a padded packet.
class LibavcodecDecode {
public:
    LibavcodecDecode(const AsfVideoClip& clip, AVCodecID id) : clip_(clip), codec_(avcodec_find_decoder(id)) {
        for (const wmv_decoder::MediaObject& o : clip.objects) {
            lumo::utils::ffmpeg::PacketPtr p(av_packet_alloc());
            if (av_new_packet(p.get(), static_cast<int>(o.data.size())) == 0)
                std::memcpy(p->data, o.data.data(), o.data.size());
            if (o.key_frame) p->flags |= AV_PKT_FLAG_KEY;
            packets_.push_back(std::move(p));
        }
    }

    bool available() const { return codec_ != nullptr; }

    // A new decoder context over every object; the number of pictures.
    int run() {
        if (!codec_) return 0;
        lumo::utils::ffmpeg::CodecPtr owner(avcodec_alloc_context3(codec_));
        AVCodecContext* ctx = owner.get();
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_BITEXACT;
        ctx->width = static_cast<int>(clip_.stream.width);
        ctx->height = static_cast<int>(clip_.stream.height);
        const auto& extra = clip_.stream.codec_private_data;
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extra.empty()) std::memcpy(ctx->extradata, extra.data(), extra.size());
        ctx->extradata_size = static_cast<int>(extra.size());
        int pictures = 0;
        if (avcodec_open2(ctx, codec_, nullptr) == 0) {
            for (const auto& p : packets_) {
                if (avcodec_send_packet(ctx, p.get()) < 0) continue;
                while (avcodec_receive_frame(ctx, frame_.get()) == 0) ++pictures;
            }
            avcodec_send_packet(ctx, nullptr);
            while (avcodec_receive_frame(ctx, frame_.get()) == 0) ++pictures;
        }
        return pictures;
    }

private:
    const AsfVideoClip& clip_;
    const AVCodec* codec_;
    std::vector<lumo::utils::ffmpeg::PacketPtr> packets_;
    lumo::utils::ffmpeg::FramePtr frame_{av_frame_alloc()};
};

// The number of paired runs: LUMO_BENCH_RUNS when set (one run serves a profiler), else `fallback`.
inline int paired_run_count(int fallback) {
    const char* v = std::getenv("LUMO_BENCH_RUNS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The run times of both sides of one clip, in seconds.
struct PairedRuns {
    std::string label;
    std::vector<double> ours, theirs;

    static double min_of(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    static double median_of(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    void print() const {
        if (ours.empty() || theirs.empty()) return;
        const double om = min_of(ours), tm = min_of(theirs), od = median_of(ours), td = median_of(theirs);
        std::printf("%-44s ours %8.1f ms (median %8.1f)  libavcodec %8.1f ms (median %8.1f)  ratio %.2f (median %.2f)\n",
                    label.c_str(), om * 1e3, od * 1e3, tm * 1e3, td * 1e3, om / tm, od / td);
    }
};

// One benchmark iteration: our run, then libavcodec's, each timed in the thread's CPU time, so that
// the two sides meet the same state of a loaded machine. `ours` and `theirs` return the number of
// pictures (negative: failed).
template <typename Ours, typename Theirs>
void run_pair(benchmark::State& state, PairedRuns& runs, Ours&& ours, Theirs&& theirs) {
    for (auto _ : state) {
        double t0 = thread_cpu_seconds();
        const int a = ours();
        runs.ours.push_back(thread_cpu_seconds() - t0);
        t0 = thread_cpu_seconds();
        const int b = theirs();
        runs.theirs.push_back(thread_cpu_seconds() - t0);
        if (a <= 0) state.SkipWithError("our decoder failed");
        if (b <= 0) state.SkipWithError("libavcodec decoded nothing");
        state.counters["pictures"] = a;
        state.counters["pictures_lavc"] = b;
    }
    state.counters["ratio_min"] = PairedRuns::min_of(runs.ours) / std::max(1e-12, PairedRuns::min_of(runs.theirs));
}

// Prints the table of every clip's runs.
inline void print_table(const char* title, const std::vector<PairedRuns>& all) {
    std::printf("\n%s: our time / libavcodec's (1 thread), fastest and median of the paired runs, goal <= 1.3\n", title);
    for (const PairedRuns& r : all) r.print();
}

}  // namespace lumo::bench
