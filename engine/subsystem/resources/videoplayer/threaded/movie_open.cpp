/*
 * Turns a movie request into a running VideoStream. The two VideoStream entry points wrap the slow
 * part of the work in a job and give it to OpeningVideoStream, which returns a stream before the
 * decoders are up. Inside the job the file name picks one of three openers, and each opener fills
 * a MovieThreads: the picture and audio workers plus the receiving ends of their channels. That
 * bundle then moves into a PacedVideoStream, which from there on owns the threads. Since a job
 * outlives the call that made it, it carries its own copy of the config with the file system
 * pointer cleared.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_open.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/subsystem/resources/videoplayer/threaded/movie_cache.h"
#include "engine/subsystem/resources/videoplayer/threaded/mp4_audio.h"
#include "engine/subsystem/resources/videoplayer/threaded/mpeg_threads.h"
#include "engine/subsystem/resources/videoplayer/threaded/opening_stream.h"
#include "engine/subsystem/resources/videoplayer/threaded/paced_stream.h"
#include "engine/subsystem/resources/videoplayer/threaded/wmv_threads.h"
#include "engine/utils/ascii.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer {

std::string_view movie_mode_name(MovieMode mode) {
    return mode == MovieMode::ModalWithAudio ? "ModalWithAudio" : "LayerNoAudio";
}

Result<std::unique_ptr<VideoStream>> VideoStream::open(const VideoStreamConfig& config) {
    return threaded::start_opening(config, threaded::current_movie_locations(), h264::platform_decode_layer());
}

Result<std::unique_ptr<VideoStream>> VideoStream::open_host(const std::string& host_path,
                                                            const VideoStreamConfig& config) {
    VideoStreamConfig own = config;
    own.vfs = nullptr;
    h264::DecodeLayer& layer = h264::platform_decode_layer();
    return threaded::OpeningVideoStream::start(
        host_path, [host_path, config = std::move(own), &layer](std::stop_token) {
            return threaded::open_host_movie(host_path, config, layer);
        });
}

}  // namespace lumo::subsystem::resources::videoplayer

namespace lumo::subsystem::resources::videoplayer::threaded {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::videoplayer::threaded";

using AudioBody = void (*)(std::string, MovieAudioSender, std::stop_token);

// Fits mpeg_audio_thread to the AudioBody signature. AudioBody is a plain function pointer and can
// hold no captures, so the facility is created here, on the audio thread.
void mpeg_audio_body(std::string path, MovieAudioSender sender, std::stop_token stop) {
    mpeg_audio_thread(std::move(path), std::move(sender), ffmpeg_mpa_facility(), std::move(stop));
}

// Starts the family's audio thread when the movie plays with audio; `opened_at` is read right after.
VoidResult set_up_audio(const VideoStreamConfig& config, const std::string& host_path, AudioBody body,
                        MovieThreads& threads, std::shared_ptr<audio_player::AudioBackend>& audio) {
    // A missing audio engine costs the movie its sound but does not fail the opening: `audio`
    // stays null and no audio channel is made. In LayerNoAudio mode neither branch runs.
    if (config.mode == MovieMode::ModalWithAudio && !config.audio) {
        LOG_WARN(kTarget, "Movie audio skipped for {}: no audio engine was given", config.path);
    } else if (config.mode == MovieMode::ModalWithAudio) {
        // The sending end moves into the worker and the receiving end into `threads`, so each side
        // can notice when the other is gone. The lambda moves its captures out when it runs, which
        // is why it is mutable and good for one run.
        auto [tx, rx] = make_channel<MovieAudioMessage>(kMovieAudioChannelCapacity);
        threads.audio_worker = TRY(MovieWorker::start(
            [body, path = host_path, tx = std::move(tx)](std::stop_token stop) mutable {
                body(std::move(path), std::move(tx), std::move(stop));
            }));
        threads.pending_audio.receiver = std::move(rx);
        audio = config.audio;
    }
    // Set in every mode, also when no audio thread was started, so the field always holds a real
    // time once this function succeeds.
    threads.pending_audio.opened_at = MovieClock::now();
    return {};
}

Result<std::unique_ptr<VideoStream>> make_stream(MovieThreads threads, std::shared_ptr<audio_player::AudioBackend> audio,
                                                 const std::string& host_path) {
    return std::unique_ptr<VideoStream>(
        std::make_unique<PacedVideoStream>(std::move(threads), std::move(audio), host_path));
}

// The source is opened here only to find out whether it can be; `info` is not used further, and
// the worker gets the path and passes it to decode by itself. A broken file is therefore reported
// to the caller before any thread starts. Here the picture worker starts before the audio one. If
// the audio set-up then fails, the local MovieThreads is destroyed along with the picture worker
// and its receiver.
Result<std::unique_ptr<VideoStream>> open_mp4(const std::string& host_path, const VideoStreamConfig& config,
                                              h264::DecodeLayer& layer) {
    auto info = layer.open_source(host_path);
    if (!info) {
        return std::move(
            info.release_error().with_context("open mp4 source for config").with_context("VideoStream::open"));
    }
    const h264::DecodeSettings settings = h264::kMovieDecodeSettings;
    auto [tx, rx] = make_channel<MoviePicture>(settings.frame_channel_capacity);
    MovieThreads threads;
    threads.pictures = std::move(rx);
    // The layer is captured by reference and used for as long as the decode runs, so it has to
    // outlive the worker, not just this call. Path and settings are copies.
    threads.picture_worker = TRY(MovieWorker::start(
        [&layer, path = host_path, tx = std::move(tx), settings](std::stop_token stop) mutable {
            layer.decode(path, tx, settings, std::move(stop));
        }));
    std::shared_ptr<audio_player::AudioBackend> audio;
    TRY(set_up_audio(config, host_path, mp4_audio_thread, threads, audio));
    return make_stream(std::move(threads), std::move(audio), host_path);
}

// WMV and MPEG movies: the audio thread first, then a picture thread sending pictures at the target
// size into a channel of two.
template <typename PictureBody>
Result<std::unique_ptr<VideoStream>> open_own_decoder(const std::string& host_path, const VideoStreamConfig& config,
                                                      AudioBody audio_body, PictureBody picture_body) {
    // The configured size is signed. Zero and negative values become 1 before the cast, since a
    // width of -5 would otherwise turn into 4294967291 and be used as a picture size; 640 passes
    // unchanged.
    const uint32_t width = static_cast<uint32_t>(std::max(config.width, 1));
    const uint32_t height = static_cast<uint32_t>(std::max(config.height, 1));
    MovieThreads threads;
    std::shared_ptr<audio_player::AudioBackend> audio;
    TRY(set_up_audio(config, host_path, audio_body, threads, audio));
    auto [tx, rx] = make_channel<MoviePicture>(kOwnDecoderPictureChannelCapacity);
    threads.pictures = std::move(rx);
    // The body is a template parameter, not a function pointer like the audio one, because it
    // carries state: the opened WMV decoder or the MPEG path. Everything is moved or copied into
    // the worker, so nothing in it refers to `config` or `host_path` after this function returns.
    threads.picture_worker = TRY(MovieWorker::start(
        [body = std::move(picture_body), tx = std::move(tx), width, height](std::stop_token stop) mutable {
            body(std::move(tx), std::move(stop), width, height);
        }));
    return make_stream(std::move(threads), std::move(audio), host_path);
}

Result<std::unique_ptr<VideoStream>> open_wmv(const std::string& host_path, const VideoStreamConfig& config) {
    // Whether the pictures can be decoded (the codec and the first key picture) is known here, so that a
    // movie the engine cannot show fails to open (and the caller can try another file) instead of
    // ending silently later.
    auto decoder = open_wmv_pictures(host_path);
    if (!decoder) return std::move(decoder.release_error().with_context("VideoStream::open"));
    // The picture thread takes over the decoder opened above, while the audio thread gets the path
    // and works independently of it.
    return open_own_decoder(
        host_path, config, wmv_audio_thread,
        [opened = decoder.release_value()](PictureSender tx, std::stop_token stop, uint32_t w, uint32_t h) mutable {
            wmv_video_thread(std::move(opened), std::move(tx), std::move(stop), w, h);
        });
}

// Unlike the other two families, nothing is opened here in advance. A file that cannot be read is
// logged by mpeg_video_thread, while this function still returns a stream.
Result<std::unique_ptr<VideoStream>> open_mpeg(const std::string& host_path, const VideoStreamConfig& config) {
    return open_own_decoder(host_path, config, mpeg_audio_body,
                            [path = host_path](PictureSender tx, std::stop_token stop, uint32_t w, uint32_t h) {
                                mpeg_video_thread(path, std::move(tx), std::move(stop), w, h, ffmpeg_mpa_facility());
                            });
}

}  // namespace

// For "movies/op.v2.MPG" the last slash is at 6, the name is "op.v2.MPG", the last dot gives
// "MPG", and the case-blind comparison yields Mpeg. Cutting the folder off first keeps a dot in a
// folder name, as in "a.b/clip", from being taken for an extension.
MovieFamily movie_family(std::string_view file_path) {
    const size_t slash = file_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A name like ".wmv" has no extension and counts as MP4. The name ".." needs its own test
    // because its last dot is at index 1, not 0.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return MovieFamily::Mp4;
    const std::string_view ext = name.substr(dot + 1);
    for (std::string_view wmv : {"wmv", "asf"})
        if (utils::ascii_iequals(ext, wmv)) return MovieFamily::Wmv;
    for (std::string_view mpeg : {"mpg", "mpeg", "m2v", "vob", "dat", "ts", "ps"})
        if (utils::ascii_iequals(ext, mpeg)) return MovieFamily::Mpeg;
    return MovieFamily::Mp4;
}

MovieLocations current_movie_locations() {
    MovieLocations where;
    // Without a base path game_root stays empty, which turns off the search for loose files
    // instead of failing.
    if (auto base = utils::app_base_path()) where.game_root = *base;
    where.cache_root = movie_cache_root();
    return where;
}

Result<std::unique_ptr<VideoStream>> open_host_movie(const std::string& host_path, const VideoStreamConfig& config,
                                                     h264::DecodeLayer& layer) {
    switch (movie_family(host_path)) {
        case MovieFamily::Mp4: return open_mp4(host_path, config, layer);
        case MovieFamily::Wmv: return open_wmv(host_path, config);
        case MovieFamily::Mpeg: return open_mpeg(host_path, config);
    }
    // Reached only for a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when a new family is not handled.
    return Error("VideoStream::open: unknown movie family");
}

Result<std::unique_ptr<VideoStream>> open_video_stream(const VideoStreamConfig& config, const MovieLocations& where,
                                                       h264::DecodeLayer& layer) {
    // Stands in for a missing file system so that the lookup can take a reference either way. It
    // has to live as long as `vfs`, which may refer to it.
    const Vfs empty;
    const Vfs& vfs = config.vfs ? *config.vfs : empty;
    const std::string host_path = TRY(find_movie_file(config.path, vfs, where.game_root, where.cache_root));
    return open_host_movie(host_path, config, layer);
}

Result<std::unique_ptr<VideoStream>> start_opening(const VideoStreamConfig& config, const MovieLocations& where,
                                                   h264::DecodeLayer& layer) {
    const Vfs empty;
    const Vfs& vfs = config.vfs ? *config.vfs : empty;
    // The shared_ptr keeps the job's lambda copyable whatever MovieFile itself allows, and lets
    // the lambda move the file out without being mutable.
    auto file = std::make_shared<MovieFile>(TRY(locate_movie_file(config.path, vfs, where.game_root, where.cache_root)));
    VideoStreamConfig own = config;
    own.vfs = nullptr;  // borrowed for this call only
    // Copied out before the call below, because `file` is moved into the lambda there and the
    // order in which arguments are evaluated is not fixed.
    std::string host_path = file->path;
    return OpeningVideoStream::start(
        std::move(host_path),
        [file = std::move(file), config = std::move(own), &layer](std::stop_token) -> Result<std::unique_ptr<VideoStream>> {
            // Moves the contents out of the shared MovieFile, so the job can run only once. The
            // stop token is not passed on to this step or to the opening after it.
            const std::string path = TRY(finish_movie_file(std::move(*file)));
            return open_host_movie(path, config, layer);
        });
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded
