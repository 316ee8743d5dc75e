/*
 * Drives the ffmpeg command line to make test clips and decode them to raw pictures, measures how
 * far two pictures differ, and records audio calls for later inspection. A typical path makes a
 * clip, takes its reference frames and compares them with other frames through rgba_psnr. The
 * recorder's methods share one mutex, so calls may arrive on one thread while a test reads the log
 * on another.
 */
#include "tests/support/movie_clips.h"

#include "tests/support/ffmpeg_tool.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace lumo::testing {

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

bool ffmpeg_tool_available() {
    // The static runs the tool once per process; later calls reuse the answer.
    static const bool available = run("ffmpeg -version >/dev/null 2>&1");
    return available;
}

bool make_clip(const std::filesystem::path& out, const ClipSpec& spec) {
    std::string cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size={}x{}:rate={}:duration={} ", spec.width, spec.height,
        spec.rate, spec.seconds);
    // The tone is a second input, so it has to come before the output options added below.
    if (spec.audio) {
        cmd += fmt::format("-f lavfi -i sine=frequency=440:sample_rate={}:duration={} -ac {} -c:a aac ",
                           spec.sample_rate, spec.seconds, spec.channels);
    }
    cmd += "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -shortest";
    // The command is still without an output path here; the lambda appends the one it is handed.
    return make_file_once(cmd, out, [&](const std::filesystem::path& to) {
        return run(fmt::format("{} '{}' >/dev/null 2>&1", cmd, to.string()));
    });
}

// The tool is not asked to scale, so width and height must be the clip's own, or the raw bytes are
// cut at the wrong places.
std::optional<std::vector<std::vector<uint8_t>>> reference_rgba_frames(const std::filesystem::path& clip, int width,
                                                                       int height) {
    const auto raw = std::filesystem::path(clip).replace_extension(".rgba");
    if (!run(fmt::format("ffmpeg -nostdin -v error -y -i '{}' -f rawvideo -pix_fmt rgba '{}' >/dev/null 2>&1",
                         clip.string(), raw.string())))
        return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frame = static_cast<size_t>(width) * height * 4;
    std::vector<std::vector<uint8_t>> frames;
    // A zero frame size would never advance, hence the first test. At 64x48 a frame is 12288
    // bytes, and an incomplete one at the end is dropped.
    for (size_t at = 0; frame > 0 && at + frame <= bytes.size(); at += frame)
        frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + frame));
    return frames;
}

double rgba_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Buffers that can't be compared score 0, the same as the worst match.
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    // Identical colours would mean a division by zero below. If each colour byte is off by 5, the
    // mean square is 25 and the result about 34.15 dB.
    if (sum == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

VoidResult MovieAudioRecorder::load(int32_t id, const audio_player::AudioSource& source,
                                       const utils::ByteSourceOpener&) {
    std::lock_guard lock(mutex_);
    const auto* bytes = std::get_if<audio_player::AudioSource::Bytes>(&source.value);
    // Logged before the refusal below, so failed loads show up in the list too. A source that is
    // not of the Bytes kind is logged with bytes=0 and leaves last_bytes_ as it was.
    calls_.push_back(fmt::format("load {} bytes={}", id, bytes && bytes->bytes ? bytes->bytes->size() : 0));
    if (fail_load) return Error("load refused");
    if (bytes) last_bytes_ = bytes->bytes;
    return {};
}

void MovieAudioRecorder::unload(int32_t id) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("unload {}", id));
}

VoidResult MovieAudioRecorder::play(int32_t id, const audio_player::SoundParams& params,
                                       audio_player::AudioDuration fade_in, const utils::ByteSourceOpener&) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("play {} vol={} pan={} loop={} fade={}", id, params.volume, params.pan,
                                 params.looping ? 1 : 0, fade_in.count()));
    if (fail_play) return Error("play refused");
    return {};
}

void MovieAudioRecorder::stop(int32_t id, audio_player::AudioDuration fade_out) {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("stop {} fade={}", id, fade_out.count()));
}

std::optional<audio_player::AudioDuration> MovieAudioRecorder::played_time(int32_t) const {
    std::lock_guard lock(mutex_);
    return played_;
}

void MovieAudioRecorder::set_played(std::optional<audio_player::AudioDuration> played) {
    std::lock_guard lock(mutex_);
    played_ = played;
}

std::vector<std::string> MovieAudioRecorder::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, which later calls don't change.
    return calls_;
}

std::shared_ptr<const std::vector<uint8_t>> MovieAudioRecorder::last_bytes() const {
    std::lock_guard lock(mutex_);
    return last_bytes_;
}

}  // namespace lumo::testing
