/*
 * Plays sounds by id: a source is checked and remembered at load, reopened as a fresh decoder at
 * each play, and handed to the mixer as a voice. The map holds, per id, the source, the current
 * voice and older voices still fading. `map_mutex_` guards that map and `mixer_mutex_` the mixer;
 * the two are never held together, so they need no lock order. Methods therefore copy or take a
 * voice out of the map, let go of its lock, and then call the mixer.
 */
#include "engine/audio_player/audio_player.h"

#include "engine/audio_player/host_audio.h"
#include "engine/audio_player/mixer.h"
#include "engine/audio_player/sound_decoder.h"

#include <algorithm>
#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {

// The ASF Header Object GUID 75B22630-668E-11CF-A6D9-00AA0062CE6C as stored in the file.
constexpr std::array<uint8_t, 16> kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// A short ramp instead of a hard cut, which could click; at 44,100 Hz it lasts 441 frames.
constexpr auto kUnloadFade = std::chrono::milliseconds(10);
constexpr auto kMasterVolumeTween = std::chrono::milliseconds(10);

// A voice that is stopping still counts, because its fade is audible. Null counts as silent, so
// callers can pass an empty handle directly.
bool sounding(const std::shared_ptr<Voice>& voice) {
    if (!voice) return false;
    switch (voice->state()) {
        case PlaybackState::Playing:
        case PlaybackState::Pausing:
        case PlaybackState::Resuming:
        case PlaybackState::Stopping:
            return true;
        default:
            return false;
    }
}

// Reads up to 16 bytes; true when they are the ASF header's GUID.
bool starts_as_asf(ByteSource& source) {
    std::array<uint8_t, 16> head{};
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until 16 are in. An error or an
    // early end means the file is not ASF. The source is left past the bytes read, and the caller
    // must seek back before decoding it.
    while (got < head.size()) {
        Result<size_t> n = source.read(std::span<uint8_t>(head.data() + got, head.size() - got));
        if (n.is_error() || n.value() == 0) return false;
        got += n.value();
    }
    return head == kAsfHeaderGuid;
}

Result<std::unique_ptr<ByteSource>> open_file(const utils::ByteSourceOpener& files, const std::string& path) {
    Result<std::unique_ptr<ByteSource>> source = files.open_source(path);
    if (source.is_error())
        return std::move(source.release_error().with_context(fmt::format("open audio stream from vfs: {}", path)));
    return source;
}

}  // namespace

Result<std::unique_ptr<SoundDecoder>> open_sound_data(const AudioSource& source, const utils::ByteSourceOpener& files,
                                                      uint32_t output_rate) {
    if (const auto* bytes = std::get_if<AudioSource::Bytes>(&source.value))
        return SoundDecoder::open(memory_source(bytes->bytes), output_rate);
    // The variant has two alternatives, so once Bytes is ruled out this `get` cannot throw.
    const std::string& path = std::get<AudioSource::Path>(source.value).path;
    std::unique_ptr<ByteSource> file = TRY(open_file(files, path));
    Result<std::unique_ptr<SoundDecoder>> decoder = SoundDecoder::open(std::move(file), output_rate);
    if (decoder.is_error())
        return std::move(decoder.release_error().with_context(fmt::format("decode audio from vfs stream: {}", path)));
    return decoder;
}

// The rate is read once here; a later change of the global does not affect this player.
AudioPlayer::AudioPlayer() : AudioPlayer(AudioPlayerOptions{AUDIO_OUTPUT_SAMPLE_RATE.load(), 2, true}) {}

AudioPlayer::AudioPlayer(const AudioPlayerOptions& options)
    : sample_rate_(options.sample_rate), mixer_(std::make_unique<Mixer>(options.sample_rate, options.decoder_threads)) {
    if (options.register_renderer) register_host_renderer(mixer_->renderer());
}

// Defined here, where `Mixer` is a complete type; the header only declares it, and `unique_ptr`
// needs the full type to delete it.
AudioPlayer::~AudioPlayer() = default;

std::shared_ptr<HostAudioRenderer> AudioPlayer::renderer() const { return mixer_->renderer(); }

void AudioPlayer::decode_ahead() {
    std::lock_guard lock(mixer_mutex_);
    mixer_->decode_ahead();
}

uint64_t AudioPlayer::underruns() const {
    std::lock_guard lock(mixer_mutex_);
    return mixer_->underruns();
}

// The map is written last, so a failure at any step leaves the id's earlier source in place. A
// voice already playing on the id is not touched.
VoidResult AudioPlayer::load(int32_t id, const AudioSource& source, const utils::ByteSourceOpener& files) {
    AudioSource loaded = source;
    if (const std::string* path = source.path()) {
        std::unique_ptr<ByteSource> file = TRY(open_file(files, *path));
        if (starts_as_asf(*file)) {
            // WMA in ASF is decoded here, whole, into a WAV in memory: the general decoder cannot read it.
            if (file->seek(0) != 0) return Error("cannot seek to the start of the file");
            // From here the source is the WAV in memory, so later plays neither reopen the file
            // nor repeat the conversion.
            loaded = AudioSource::from_bytes(TRY(decode_wma_to_wav(*file, *path)));
        }
    }
    // The decoder is thrown away: this call only proves that the source opens and decodes. It runs
    // before the lock is taken, so file access does not hold up other ids.
    TRY(open_sound_data(loaded, files, sample_rate_));
    std::lock_guard lock(map_mutex_);
    map_[id].source = std::move(loaded);
    return {};
}

std::shared_ptr<Voice> AudioPlayer::take_handle(int32_t id, AudioDuration fade) {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(id);
    if (it == map_.end() || !it->second.handle) return nullptr;
    Entry& entry = it->second;
    // Finished voices are pruned here and in `play`, which keeps the list from growing with every
    // faded sound.
    std::erase_if(entry.fading, [](const std::shared_ptr<Voice>& v) { return !sounding(v); });
    std::shared_ptr<Voice> handle = std::move(entry.handle);
    entry.handle = nullptr;
    // A zero fade stops at once: the sound no longer counts as playing.
    if (fade.count() > 0) entry.fading.push_back(handle);
    return handle;
}

void AudioPlayer::stop_voice(const std::shared_ptr<Voice>& voice, AudioDuration fade) {
    if (!voice) return;
    std::lock_guard lock(mixer_mutex_);
    mixer_->stop(voice, duration_frames(fade, sample_rate_));
}

// The entry itself stays in the map, so `is_playing` can still see the voice during its 10 ms
// fade.
void AudioPlayer::unload(int32_t id) {
    stop_voice(take_handle(id, kUnloadFade), kUnloadFade);
    std::lock_guard lock(map_mutex_);
    if (auto it = map_.find(id); it != map_.end()) it->second.source.reset();
}

VoidResult AudioPlayer::play(int32_t id, const SoundParams& params, AudioDuration fade_in,
                             const utils::ByteSourceOpener& files) {
    std::optional<AudioSource> source;
    {
        std::lock_guard lock(map_mutex_);
        auto it = map_.find(id);
        // Copied under the lock, so a concurrent `load` or `unload` cannot change the source while
        // it is being opened.
        if (it != map_.end()) source = it->second.source;
    }
    if (!source) return Error::format("nothing is loaded on audio stream {}", id);
    std::unique_ptr<SoundDecoder> decoder = TRY(open_sound_data(*source, files, sample_rate_));

    StartSettings settings;
    settings.volume_db = level_db(params.volume);
    settings.pan = params.pan;
    settings.looping = params.looping;
    settings.fade_in_frames = duration_frames(fade_in, sample_rate_);
    // The new voice starts before the old one is touched. If starting fails, the previous sound
    // plays on and keeps its handle.
    Result<std::shared_ptr<Voice>> started = [&] {
        std::lock_guard lock(mixer_mutex_);
        return mixer_->start(std::move(decoder), settings);
    }();
    if (started.is_error())
        return std::move(started.release_error().with_context(fmt::format("play audio stream {}", id)));

    std::shared_ptr<Voice> previous;
    {
        std::lock_guard lock(map_mutex_);
        Entry& entry = map_[id];
        std::erase_if(entry.fading, [](const std::shared_ptr<Voice>& v) { return !sounding(v); });
        previous = std::move(entry.handle);
        entry.handle = started.release_value();
        // With no fade the old voice is cut at once and need not be tracked.
        if (previous && fade_in.count() > 0) entry.fading.push_back(previous);
    }
    // Replaying crossfades: the old sound fades out as the new one fades in.
    stop_voice(previous, fade_in);
    return {};
}

void AudioPlayer::set_volume_pan(int32_t id, const SoundParams& params, AudioDuration tween) {
    std::shared_ptr<Voice> handle;
    {
        std::lock_guard lock(map_mutex_);
        auto it = map_.find(id);
        if (it == map_.end() || !it->second.handle) return;
        // The shared pointer keeps the voice alive after the map lock is released. Voices in the
        // fading list are not adjusted.
        handle = it->second.handle;
    }
    std::lock_guard lock(mixer_mutex_);
    const uint64_t frames = duration_frames(tween, sample_rate_);
    mixer_->set_volume(handle, level_db(params.volume), frames);
    mixer_->set_pan(handle, params.pan, frames);
}

// `take_handle` removes the handle before the mixer is called, so a second stop finds none and
// cannot restart or shorten the fade.
void AudioPlayer::stop(int32_t id, AudioDuration fade_out) { stop_voice(take_handle(id, fade_out), fade_out); }

bool AudioPlayer::is_playing(int32_t id) const {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    const Entry& entry = it->second;
    return sounding(entry.handle) || std::any_of(entry.fading.begin(), entry.fading.end(), sounding);
}

bool AudioPlayer::is_stopping(int32_t id) const {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(id);
    // During a crossfade the new voice is sounding, so the id is playing, not stopping, although
    // an older voice fades.
    if (it == map_.end() || sounding(it->second.handle)) return false;
    return std::any_of(it->second.fading.begin(), it->second.fading.end(), sounding);
}

std::optional<AudioDuration> AudioPlayer::played_time(int32_t id) const {
    std::lock_guard lock(map_mutex_);
    auto it = map_.find(id);
    if (it == map_.end() || !it->second.handle) return std::nullopt;
    // The render side moves `read` past every frame it mixed (frames at the output rate).
    const uint64_t frames = it->second.handle->read.load(std::memory_order_acquire);
    // Avoids a division by zero if the player was built with rate 0.
    const uint64_t rate = std::max<uint32_t>(sample_rate_, 1);
    // Whole seconds and the remainder are scaled apart, because frames times 10^9 would overflow
    // 64 bits after about 18.4 billion frames. At 44,100 Hz, 66,150 frames give 1 s plus 22,050 *
    // 10^9 / 44,100 = 500,000,000 ns, so 1.5 s.
    return AudioDuration(static_cast<int64_t>(frames / rate * 1'000'000'000 + frames % rate * 1'000'000'000 / rate));
}

void AudioPlayer::set_master_volume(float volume) {
    std::lock_guard lock(mixer_mutex_);
    mixer_->set_main_volume(level_db(volume), duration_frames(kMasterVolumeTween, sample_rate_));
}

}  // namespace lumo::audio_player
