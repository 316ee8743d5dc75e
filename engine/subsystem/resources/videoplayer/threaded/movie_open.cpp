#include "engine/subsystem/resources/videoplayer/threaded/movie_open.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/subsystem/resources/videoplayer/threaded/frame_send.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_cache.h"
#include "engine/subsystem/resources/videoplayer/threaded/mpeg_threads.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_stream.h"
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer {

std::string_view movie_mode_name(MovieMode mode) {
    return mode == MovieMode::ModalWithAudio ? "ModalWithAudio" : "LayerNoAudio";
}

Result<std::unique_ptr<VideoStream>> VideoStream::open(const VideoStreamConfig& config) {
    return threaded::open_video_stream(config, threaded::current_movie_locations(), h264::platform_decode_layer());
}

Result<std::unique_ptr<VideoStream>> VideoStream::open_host(const std::string& host_path,
                                                            const VideoStreamConfig& config) {
    return threaded::open_host_movie(host_path, config, h264::platform_decode_layer());
}

}  // namespace lumo::subsystem::resources::videoplayer

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct AudioSetup {
    std::optional<MovieAudioReceiver> receiver;
    std::shared_ptr<audio_player::AudioBackend> audio;
};

// Starts the family's audio thread when the movie plays with audio.
AudioSetup set_up_audio(const VideoStreamConfig& config, const std::string& host_path, void (*body)(std::string, MovieAudioSender)) {
    AudioSetup setup;
    if (config.mode != MovieMode::ModalWithAudio) return setup;
    if (!config.audio) {
        LOG_WARN(kTarget, "Movie audio skipped for {}: no audio engine was given", config.path);
        return setup;
    }
    auto [tx, rx] = make_channel<MovieAudioMessage>(kMovieAudioChannelCapacity);
    std::thread(body, host_path, std::move(tx)).detach();
    setup.receiver = std::move(rx);
    setup.audio = config.audio;
    return setup;
}

Result<std::unique_ptr<VideoStream>> open_mp4(const std::string& host_path, const VideoStreamConfig& config,
                                              h264::DecodeLayer& layer) {
    auto info = layer.open_source(host_path);
    if (!info) {
        return std::move(
            info.release_error().with_context("open mp4 source for config").with_context("VideoStream::open"));
    }
    const h264::DecodeSettings settings = h264::kMovieDecodeSettings;
    auto [tx, rx] = make_channel<h264::Mp4FrameMessage>(settings.frame_channel_capacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = layer.start(host_path, std::move(tx), settings, stop, finished);
    auto decoder = std::make_unique<h264::DecoderHandle>(std::move(rx), stop, finished, std::move(thread), info->width,
                                                         info->height);
    AudioSetup audio = set_up_audio(config, host_path, mp4_audio_thread);
    PendingMovieAudio pending{std::move(audio.receiver), MovieClock::now(), nullptr};
    return std::unique_ptr<VideoStream>(
        std::make_unique<Mp4VideoStream>(std::move(decoder), std::move(pending), std::move(audio.audio), host_path));
}

// WMV and MPEG movies: a picture thread sends pictures at the target size into a channel of two; the
// stream paces them by their times like an MP4's.
using PictureThread = std::function<std::thread(std::string, h264::FrameSender, h264::SharedFlag, h264::SharedFlag,
                                                uint32_t, uint32_t)>;

Result<std::unique_ptr<VideoStream>> open_picture_threads(const std::string& host_path, const VideoStreamConfig& config,
                                                          const PictureThread& start_pictures,
                                                          void (*audio_body)(std::string, MovieAudioSender)) {
    const uint32_t width = static_cast<uint32_t>(std::max(config.width, 1));
    const uint32_t height = static_cast<uint32_t>(std::max(config.height, 1));
    auto [tx, rx] = make_channel<h264::Mp4FrameMessage>(kPictureChannelCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = start_pictures(host_path, std::move(tx), stop, finished, width, height);
    auto decoder =
        std::make_unique<h264::DecoderHandle>(std::move(rx), stop, finished, std::move(thread), width, height);
    AudioSetup audio = set_up_audio(config, host_path, audio_body);
    PendingMovieAudio pending{std::move(audio.receiver), MovieClock::now(), nullptr};
    return std::unique_ptr<VideoStream>(
        std::make_unique<Mp4VideoStream>(std::move(decoder), std::move(pending), std::move(audio.audio), host_path));
}

void mpeg_audio_body(std::string path, MovieAudioSender sender) {
    mpeg_audio_thread(std::move(path), std::move(sender), ffmpeg_mpa_facility());
}

}  // namespace

MovieFamily movie_family(std::string_view file_path) {
    const size_t slash = file_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return MovieFamily::Mp4;
    const std::string_view ext = name.substr(dot + 1);
    for (std::string_view wmv : {"wmv", "asf"})
        if (ascii_iequals(ext, wmv)) return MovieFamily::Wmv;
    for (std::string_view mpeg : {"mpg", "mpeg", "m2v", "vob", "dat", "ts", "ps"})
        if (ascii_iequals(ext, mpeg)) return MovieFamily::Mpeg;
    return MovieFamily::Mp4;
}

MovieLocations current_movie_locations() {
    MovieLocations where;
    if (auto base = utils::app_base_path()) where.game_root = *base;
    where.cache_root = movie_cache_root();
    return where;
}

Result<std::unique_ptr<VideoStream>> open_host_movie(const std::string& host_path, const VideoStreamConfig& config,
                                                     h264::DecodeLayer& layer) {
    switch (movie_family(host_path)) {
        case MovieFamily::Mp4: return open_mp4(host_path, config, layer);
        case MovieFamily::Wmv:
            return open_picture_threads(
                host_path, config,
                [](std::string path, h264::FrameSender tx, h264::SharedFlag stop, h264::SharedFlag finished,
                   uint32_t w, uint32_t h) {
                    return std::thread(wmv_video_thread, std::move(path), std::move(tx), std::move(stop),
                                       std::move(finished), w, h);
                },
                wmv_audio_thread);
        case MovieFamily::Mpeg:
            return open_picture_threads(
                host_path, config,
                [](std::string path, h264::FrameSender tx, h264::SharedFlag stop, h264::SharedFlag finished,
                   uint32_t w, uint32_t h) {
                    return std::thread(mpeg_video_thread, std::move(path), std::move(tx), std::move(stop),
                                       std::move(finished), w, h, ffmpeg_mpa_facility());
                },
                mpeg_audio_body);
    }
    return Error("VideoStream::open: unknown movie family");
}

Result<std::unique_ptr<VideoStream>> open_video_stream(const VideoStreamConfig& config, const MovieLocations& where,
                                                       h264::DecodeLayer& layer) {
    const Vfs empty;
    const Vfs& vfs = config.vfs ? *config.vfs : empty;
    const std::string host_path = TRY(find_movie_file(config.path, vfs, where.game_root, where.cache_root));
    return open_host_movie(host_path, config, layer);
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded
