/*
 * Mixes sounds that are decoded ahead of time, with three kinds of thread sharing each voice.
 * Starting a sound gives a job to the decoder threads and a command to the renderer; the decoders
 * fill the voice's ring, and the renderer takes the commands in, drains the rings block by block
 * and mixes them. Two counters carry the data across: the decoding side advances the written one,
 * the renderer the read one. The stopped state flows back from the renderer, and from it the
 * engine side and the pool learn that they can let a voice go.
 */
#include "engine/audio_player/mixer.h"

#include "engine/utils/thread_fault.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {

constexpr std::string_view kTarget = "lumo::audio_player::mixer";
// The ring counters only grow, and this mask turns one into a slot: frame 16390 lies at 16390 &
// 16383 = 6.
constexpr size_t kRingMask = kVoiceRingFrames - 1;
static_assert((kVoiceRingFrames & kRingMask) == 0, "the ring holds a power of two of frames");
// A decoder thread tops a ring up once this many frames are free.
constexpr size_t kRefillFrames = 2048;
// The renderer doesn't signal freed space, so idle decoders look again by themselves. At 44100 Hz
// the 2048 frames that trigger a top-up last about 46 ms and a full ring about 370 ms, so a 4 ms
// nap costs little of the reserve.
constexpr auto kWorkerIdle = std::chrono::milliseconds(4);

// Balance panning: the centre keeps both sides at full level, a side pan fades the other side out.
float left_gain(float pan) { return pan <= 0 ? 1.0f : 1.0f - std::min(pan, 1.0f); }
float right_gain(float pan) { return pan >= 0 ? 1.0f : 1.0f + std::max(pan, -1.0f); }

}  // namespace

float level_db(float volume) {
    // Written as a negated test so that NaN, too, counts as silence and log10 gets neither zero
    // nor a negative number. A volume of 0.5 gives about -6.02 dB.
    if (!(volume > 0)) return kSilenceDb;
    return 20.0f * std::log10(volume);
}

float db_amplitude(float db) {
    // -20 dB gives 0.1. The cut is a step: just above -60 dB the gain is still about 0.001, at -60
    // it is exactly 0, which lets render_block skip the mixing.
    if (!(db > kSilenceDb)) return 0.0f;
    return std::pow(10.0f, db / 20.0f);
}

uint64_t duration_frames(std::chrono::nanoseconds duration, uint32_t rate) {
    if (duration.count() <= 0) return 0;
    const long double frames = static_cast<long double>(duration.count()) * rate / 1e9L;
    return static_cast<uint64_t>(std::llround(frames));
}

float Tween::value() const {
    // Also covers a total of 0, an immediate change, which would divide by zero below.
    if (elapsed >= total) return to;
    return from + (to - from) * (static_cast<float>(elapsed) / static_cast<float>(total));
}

void Tween::retarget(float target, uint64_t frames) {
    // Has to come first, since value() reads the fields overwritten below. A fade from 0 to -60 dB
    // caught halfway goes on from -30, so the level doesn't jump.
    from = value();
    to = target;
    total = frames;
    elapsed = 0;
}

// ---- render side

MixerRenderer::MixerRenderer(std::shared_ptr<MixerQueue> queue) : queue_(std::move(queue)) {
    taken_.reserve(64);
}

void MixerRenderer::start_block() {
    {
        std::unique_lock lock(queue_->mutex, std::try_to_lock);
        if (!lock.owns_lock() || queue_->pending.empty()) return;
        // Swapping hands the engine side our emptied vector with its capacity: no allocation here.
        taken_.swap(queue_->pending);
    }
    for (MixerCommand& command : taken_) apply(command);
    taken_.clear();
}

void MixerRenderer::apply(MixerCommand& command) {
    Voice* voice = command.voice.get();
    switch (command.kind) {
        case MixerCommand::Kind::Start:
            if (count_ < voices_.size()) {
                voices_[count_++] = std::move(command.voice);
            } else {
                // No free place: the voice is marked stopped without having played, so the engine
                // side drops it from its count and the decoders stop filling it.
                voice->state_.store(PlaybackState::Stopped, std::memory_order_release);
            }
            return;
        case MixerCommand::Kind::Volume:
            if (voice != nullptr) voice->volume_db.retarget(command.value, command.frames);
            return;
        case MixerCommand::Kind::Pan:
            if (voice != nullptr) voice->pan.retarget(command.value, command.frames);
            return;
        case MixerCommand::Kind::Stop:
            if (voice != nullptr) {
                voice->stopping = true;
                voice->fade_db.retarget(kSilenceDb, command.frames);
                // A sound that ended on its own is already Stopped, and a late stop command must
                // not turn it back to Stopping, because nothing would render it to its end again.
                if (voice->state() == PlaybackState::Playing)
                    voice->state_.store(PlaybackState::Stopping, std::memory_order_release);
            }
            return;
        case MixerCommand::Kind::MainVolume:
            main_db_.retarget(command.value, command.frames);
            return;
    }
}

void MixerRenderer::mix_into(std::span<float> out) {
    const size_t frames = out.size() / 2;
    size_t done = 0;
    while (done < frames) {
        // What is left of a block carries over to the next pull. After a fresh start, a pull of
        // 200 frames takes 128 and then 72, and the next pull begins with the remaining 56, which
        // were mixed before its commands came in.
        if (block_pos_ == kMixerBlockFrames) {
            render_block();
            block_pos_ = 0;
        }
        const size_t n = std::min(frames - done, kMixerBlockFrames - block_pos_);
        std::memcpy(out.data() + done * 2, block_.data() + block_pos_ * 2, n * 2 * sizeof(float));
        block_pos_ += n;
        done += n;
    }
    if (out.size() % 2 != 0) out.back() = 0.0f;
}

void MixerRenderer::render_block() {
    constexpr float kStep = 1.0f / static_cast<float>(kMixerBlockFrames);
    block_.fill(0.0f);
    size_t i = 0;
    while (i < count_) {
        Voice& v = *voices_[i];
        // The gains are taken at both ends of the block and ramped between them, so a running
        // tween makes no steps at block borders. Multiplying the two amplitudes equals adding the
        // decibels of volume and fade.
        const float g0 = db_amplitude(v.volume_db.value()) * db_amplitude(v.fade_db.value());
        const float p0 = v.pan.value();
        v.volume_db.advance(kMixerBlockFrames);
        v.pan.advance(kMixerBlockFrames);
        v.fade_db.advance(kMixerBlockFrames);
        const float g1 = db_amplitude(v.volume_db.value()) * db_amplitude(v.fade_db.value());
        const float p1 = v.pan.value();

        // source_done before written: a sound whose ring is empty after its end is over.
        const bool source_done = v.source_done.load(std::memory_order_acquire);
        const uint64_t written = v.written.load(std::memory_order_acquire);
        const uint64_t read = v.read.load(std::memory_order_relaxed);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(written - read, kMixerBlockFrames));
        // The frames may wrap round the ring's end. With read at 16334 and 128 frames to take, 50
        // come from the end and 78 from the start.
        const size_t first = std::min(n, kVoiceRingFrames - static_cast<size_t>(read & kRingMask));
        std::memcpy(input_.data(), v.ring.get() + (read & kRingMask) * 2, first * 2 * sizeof(float));
        if (n > first) std::memcpy(input_.data() + first * 2, v.ring.get(), (n - first) * 2 * sizeof(float));
        // Published after the copy, since the decoder may overwrite those slots once it sees the
        // new count. Frames are consumed even when the gain is zero, so a muted sound keeps its
        // place in time.
        v.read.store(read + n, std::memory_order_release);
        bool over = v.stopping && v.fade_db.done();
        if (n < kMixerBlockFrames) {
            if (source_done && read + n == written) {
                over = true;
            } else {
                v.underruns_.fetch_add(1, std::memory_order_relaxed);
            }
        }

        if (g0 != 0.0f || g1 != 0.0f) {
            const float l0 = g0 * left_gain(p0), l1 = g1 * left_gain(p1);
            const float r0 = g0 * right_gain(p0), r1 = g1 * right_gain(p1);
            const float dl = (l1 - l0) * kStep, dr = (r1 - r0) * kStep;
            for (size_t f = 0; f < n; ++f) {
                const float t = static_cast<float>(f);
                block_[f * 2] += input_[f * 2] * (l0 + dl * t);
                block_[f * 2 + 1] += input_[f * 2 + 1] * (r0 + dr * t);
            }
        }

        if (over) {
            v.state_.store(PlaybackState::Stopped, std::memory_order_release);
            // The last voice fills the gap and i stays, so that voice is still rendered in this
            // block.
            voices_[i] = std::move(voices_[count_ - 1]);
            --count_;
        } else {
            ++i;
        }
    }
    const float m0 = db_amplitude(main_db_.value());
    main_db_.advance(kMixerBlockFrames);
    const float m1 = db_amplitude(main_db_.value());
    if (m0 != 1.0f || m1 != 1.0f) {
        const float dm = (m1 - m0) * kStep;
        for (size_t f = 0; f < kMixerBlockFrames; ++f) {
            const float m = m0 + dm * static_cast<float>(f);
            block_[f * 2] *= m;
            block_[f * 2 + 1] *= m;
        }
    }
}

// ---- engine side

struct Mixer::Job {
    VoiceHandle voice;
    std::unique_ptr<SoundDecoder> decoder;
    std::mutex mutex;  // one decoding thread at a time
};

Mixer::Mixer(uint32_t sample_rate, unsigned decoder_threads)
    : sample_rate_(sample_rate), decoder_threads_(decoder_threads), queue_(std::make_shared<MixerQueue>()),
      renderer_(std::make_shared<MixerRenderer>(queue_)) {
    queue_->pending.reserve(64);
}

Mixer::~Mixer() {
    {
        std::lock_guard lock(jobs_mutex_);
        stopping_ = true;
    }
    jobs_cv_.notify_all();
    // Joined before jobs_ is read without its lock: from here on no worker touches the list or a
    // decoder.
    for (std::thread& t : workers_) t.join();
    // Sounds still in the renderer play out what they decoded and end.
    for (const auto& job : jobs_) job->voice->source_done.store(true, std::memory_order_release);
}

void Mixer::send(MixerCommand command) {
    std::lock_guard lock(queue_->mutex);
    queue_->pending.push_back(std::move(command));
}

Result<VoiceHandle> Mixer::start(std::unique_ptr<SoundDecoder> decoder, const StartSettings& settings) {
    // Stopped sounds are dropped before the limit is checked. live_ and workers_ have no lock, so
    // calls to start must not overlap.
    std::erase_if(live_, [](const VoiceHandle& v) { return v->state() == PlaybackState::Stopped; });
    if (live_.size() >= kMaxSounds) return Error::format("the main track already holds {} sounds", kMaxSounds);
    auto voice = std::make_shared<Voice>(settings.looping);
    // The tweens are set before the Start command is sent; from then on they belong to the render
    // side.
    voice->volume_db = Tween{settings.volume_db, settings.volume_db, 0, 0};
    voice->pan = Tween{settings.pan, settings.pan, 0, 0};
    voice->fade_db = settings.fade_in_frames == 0 ? Tween{0, 0, 0, 0} : Tween{kSilenceDb, 0, settings.fade_in_frames, 0};
    auto job = std::make_shared<Job>();
    job->voice = voice;
    job->decoder = std::move(decoder);
    live_.push_back(voice);
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    // The decoder threads start with the first sound: a game without sound costs no threads.
    while (workers_.size() < decoder_threads_) workers_.emplace_back([this] { worker_loop(); });
    jobs_cv_.notify_one();
    send(MixerCommand{MixerCommand::Kind::Start, voice, 0, 0});
    return voice;
}

void Mixer::set_volume(const VoiceHandle& voice, float db, uint64_t frames) {
    send(MixerCommand{MixerCommand::Kind::Volume, voice, db, frames});
}
void Mixer::set_pan(const VoiceHandle& voice, float pan, uint64_t frames) {
    send(MixerCommand{MixerCommand::Kind::Pan, voice, pan, frames});
}
void Mixer::stop(const VoiceHandle& voice, uint64_t fade_frames) {
    send(MixerCommand{MixerCommand::Kind::Stop, voice, 0, fade_frames});
}
void Mixer::set_main_volume(float db, uint64_t frames) {
    send(MixerCommand{MixerCommand::Kind::MainVolume, nullptr, db, frames});
}

uint64_t Mixer::underruns() const {
    uint64_t total = 0;
    for (const auto& v : live_) total += v->underruns();
    return total;
}

bool Mixer::fill(Job& job, size_t min_free) {
    Voice& v = *job.voice;
    if (v.source_done.load(std::memory_order_relaxed) || v.state() == PlaybackState::Stopped) return false;
    const uint64_t written = v.written.load(std::memory_order_relaxed);
    const uint64_t read = v.read.load(std::memory_order_acquire);
    size_t free = kVoiceRingFrames - static_cast<size_t>(written - read);
    if (free < min_free || free == 0) return false;
    uint64_t pos = written;
    while (free > 0) {
        const size_t offset = static_cast<size_t>(pos & kRingMask);
        // Free space that crosses the ring's end is filled in two spans: 1000 frames from slot
        // 16000 are 384 and then 616. Each is published as soon as it is decoded.
        const size_t span = std::min(free, kVoiceRingFrames - offset);
        const size_t got = job.decoder->read(std::span<float>(v.ring.get() + offset * 2, span * 2), v.looping);
        pos += got;
        free -= got;
        v.written.store(pos, std::memory_order_release);
        if (got < span) {
            // Set after the written count, so a renderer that sees the flag also sees the last
            // frames. If the sound ends exactly at the end of a span, a later fill gets 0 frames
            // and sets it.
            if (job.decoder->ended()) v.source_done.store(true, std::memory_order_release);
            break;
        }
    }
    return true;
}

bool Mixer::fill_guarded(Job& job, size_t min_free) noexcept {
    try {
        return fill(job, min_free);
    } catch (...) {
        // A decoder that throws (out of memory, a fault in a codec library) ends its own sound: what it
        // decoded plays out, the other sounds and the thread go on.
        job.voice->source_done.store(true, std::memory_order_release);
        utils::log_thread_fault(kTarget, "a sound's decoder failed (out of memory or a decoder fault); the sound ends");
        return false;
    }
}

void Mixer::decode_ahead() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        std::erase_if(jobs_, [](const std::shared_ptr<Job>& j) {
            return j->voice->state() == PlaybackState::Stopped || j->voice->source_done.load(std::memory_order_relaxed);
        });
        // Copied so that decoding runs without the pool's lock and the workers can go on
        // meanwhile.
        jobs = jobs_;
    }
    for (const auto& job : jobs) {
        std::lock_guard lock(job->mutex);
        fill_guarded(*job, 1);
    }
}

void Mixer::worker_loop() noexcept {
    // The list of jobs to visit keeps its capacity from round to round, so a round allocates only when
    // more sounds play than ever before; when even that fails the round is skipped and tried again.
    std::vector<std::shared_ptr<Job>> jobs;
    std::unique_lock lock(jobs_mutex_);
    while (!stopping_) {
        // Finished sounds leave the pool here, which closes their files on this thread.
        std::erase_if(jobs_, [](const std::shared_ptr<Job>& j) {
            return j->voice->state() == PlaybackState::Stopped || j->voice->source_done.load(std::memory_order_relaxed);
        });
        bool worked = false;
        try {
            jobs = jobs_;
        } catch (...) {
            jobs.clear();
        }
        lock.unlock();
        for (const auto& job : jobs) {
            std::unique_lock job_lock(job->mutex, std::try_to_lock);
            // The fill stands before "|| worked"; the other way round, one job that had work would
            // short-circuit the fill of the later ones. A job held by another thread is skipped,
            // not waited for.
            if (job_lock.owns_lock()) worked = fill_guarded(*job, kRefillFrames) || worked;
        }
        jobs.clear();
        lock.lock();
        if (!worked && !stopping_) jobs_cv_.wait_for(lock, kWorkerIdle);
    }
}

}  // namespace lumo::audio_player
