/*
 * Turns sound files into samples by two routes. WMA is decoded whole into a WAV in memory; other
 * formats are streamed through FFmpeg, which reads the ByteSource through two callbacks. Opening a
 * stream checks its format, codec, channel count and rate and sets up the resampler. A read then
 * takes stereo floats from a buffer of converted frames; when that is empty, packets are demuxed,
 * decoded and resampled until it holds something or the sound is over. Looping seeks back inside
 * that refill, so the reader sees one continuing stream. There is no lock, so only one thread at a
 * time may read.
 */
#include "engine/audio_player/sound_decoder.h"

#include "engine/audio_player/wav.h"
#include "engine/utils/byte_source.h"
#include "engine/utils/ffmpeg_handles.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {

// FFmpeg's demuxer names that games' sound files come in (mov covers MP4 and M4A).
constexpr const char* kFormats = "ogg,mp3,mov,mp4,m4a,flac,wav,matroska,webm";
constexpr size_t kIoBufferBytes = 32 * 1024;
// Bytes looked at to recognise the format and read the stream's parameters.
constexpr int64_t kProbeBytes = 1 << 20;
// A run of undecodable packets this long ends the sound.
constexpr int kMaxBadPackets = 64;
constexpr int kMaxSourceRate = 384000;

// Checked besides the container list because a container doesn't fix its codec: Opus in Ogg passes
// that list but is refused here.
bool codec_allowed(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_VORBIS:
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
        case AV_CODEC_ID_ADPCM_MS:
        case AV_CODEC_ID_ADPCM_IMA_WAV:
        case AV_CODEC_ID_ADPCM_YAMAHA:
            return true;
        default:
            return false;
    }
}

int read_packet(void* opaque, uint8_t* buf, int size) {
    auto* source = static_cast<ByteSource*>(opaque);
    if (size <= 0) return 0;
    Result<size_t> n = source->read(std::span<uint8_t>(buf, static_cast<size_t>(size)));
    if (n.is_error()) return AVERROR(EIO);
    // FFmpeg expects the end of the data as its own error code, not as a count of 0.
    if (n.value() == 0) return AVERROR_EOF;
    return static_cast<int>(n.value());
}

int64_t seek_packet(void* opaque, int64_t offset, int whence) {
    auto* source = static_cast<ByteSource*>(opaque);
    const int64_t size = static_cast<int64_t>(std::min<uint64_t>(source->size(), INT64_MAX));
    if ((whence & AVSEEK_SIZE) != 0) return size;
    // A read position is what the previous seek returned; FFmpeg passes SEEK_CUR/SEEK_END rarely.
    int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        // With a size of 1000, an offset of -128 gives 872; an offset past the end or before the
        // start becomes -1 and is refused below.
        case SEEK_END: target = offset > 0 || -offset > size ? -1 : size + offset; break;
        default: return -1;
    }
    if (target < 0 || target > size) return -1;
    return static_cast<int64_t>(source->seek(static_cast<uint64_t>(target)));
}

namespace asf = wmv_decoder::asf;
namespace wma = wmv_decoder::wma;
using wmv_decoder::DecoderError;

Error decoder_error(const DecoderError& e) { return Error(e.to_string()); }

}  // namespace

Result<std::shared_ptr<const std::vector<uint8_t>>> decode_wma_to_wav(ByteSource& file, const std::string& path) {
    const auto open_error = [&](const DecoderError& e) {
        return std::move(decoder_error(e).with_context(fmt::format("open WMA audio {}", path)));
    };
    const auto decode_error = [&](const DecoderError& e) {
        return std::move(decoder_error(e).with_context(fmt::format("decode WMA audio {}", path)));
    };
    // The ASF reader reads from the start of the file.
    ByteSource& source = file;
    auto opened = wma::open_track(source);
    if (opened.is_error()) return open_error(opened.error());
    wma::WmaTrack& track = opened.value();

    // A refused media object becomes silence and the sound goes on; the load fails only when the
    // data cannot be read or no object decodes.
    std::vector<int16_t> pcm;
    const auto sink = [&](std::span<const float> samples) -> wmv_decoder::VoidDecodeResult {
        // pcm never grows past the limit, so the subtraction cannot wrap. A batch that doesn't fit
        // is refused whole.
        if (samples.size() > kMaxWmaSoundSamples - pcm.size())
            return DecoderError::invalid_data(fmt::format("decoded WMA audio exceeds {} samples", kMaxWmaSoundSamples));
        for (float x : samples) pcm.push_back(pcm16_from_float(x));
        return {};
    };
    auto decoded = wma::decode_wma_track(track.demuxer, source, track.stream, track.decoder, sink);
    if (decoded.is_error()) return decode_error(decoded.error());
    return std::make_shared<const std::vector<uint8_t>>(
        pcm_to_wav(track.decoder.sample_rate(), track.decoder.channels(), pcm));
}

std::unique_ptr<ByteSource> memory_source(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    return std::make_unique<utils::MemorySource>(std::move(bytes));
}

// Everything one open stream needs. refill is the driver: it reads packets, receive_frames
// collects what the codec makes of them, append converts that into pending, and rewind starts the
// next pass of a loop.
struct SoundDecoder::State {
    // Members go in reverse order: the format context before the reader it reads through, and that
    // reader before the source its callbacks read.
    std::unique_ptr<ByteSource> source;
    utils::ffmpeg::IoContextPtr io;
    utils::ffmpeg::FormatPtr format;
    utils::ffmpeg::CodecPtr codec;
    utils::ffmpeg::ResamplerPtr swr;
    utils::ffmpeg::PacketPtr packet;
    utils::ffmpeg::FramePtr frame;
    int stream_index = -1;
    int channels = 0;
    uint32_t output_rate = 0;

    // Converted frames not handed out yet (stereo interleaved), from `pending_pos` on.
    std::vector<float> pending;
    // Counts floats, not frames, so it moves in steps of two.
    size_t pending_pos = 0;
    std::vector<float> convert;  // the resampler's output before mono is widened
    bool draining = false;       // the demuxer has ended; the decoder is being emptied
    bool ended = false;
    bool pass_gave_sound = false;  // this pass over the file produced at least one frame
    // Refused packets in a row; an accepted packet sets it back to 0.
    int bad_packets = 0;

    // Resamples the frame (or, with null, what the resampler still holds) into `pending`.
    void append(const AVFrame* in) {
        const int in_count = in ? in->nb_samples : 0;
        // What the resampler still holds can come out along with the new frames, so both count
        // towards the room. 1024 frames going from 22050 to 44100 Hz need 2048 plus the delay, and
        // 16 are added to spare.
        const int64_t delay = swr_get_delay(swr.get(), static_cast<int64_t>(output_rate));
        const int64_t room = delay + av_rescale_rnd(in_count, output_rate, codec->sample_rate, AV_ROUND_UP) + 16;
        if (room <= 0 || room > (int64_t{1} << 24)) return;
        convert.resize(static_cast<size_t>(room) * static_cast<size_t>(channels));
        uint8_t* out_planes[1] = {reinterpret_cast<uint8_t*>(convert.data())};
        const int got = swr_convert(swr.get(), out_planes, static_cast<int>(room),
                                    in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in_count);
        if (got <= 0) return;
        // The buffer restarts only when everything in it has been read; otherwise new frames go
        // behind the unread ones, as one packet can yield several frames.
        if (pending_pos == pending.size()) {
            pending.clear();
            pending_pos = 0;
        }
        for (int i = 0; i < got; ++i) {
            const float l = convert[static_cast<size_t>(i * channels)];
            // Mono goes to both sides at full level.
            const float r = channels == 2 ? convert[static_cast<size_t>(i * channels + 1)] : l;
            pending.push_back(l);
            pending.push_back(r);
        }
        pass_gave_sound = true;
    }

    void receive_frames() {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            // A frame whose channel count, rate or sample format differs from the codec's is
            // dropped, since the resampler is set up for one input format.
            if (frame->ch_layout.nb_channels == channels && frame->sample_rate == codec->sample_rate &&
                frame->format == codec->sample_fmt) {
                append(frame.get());
            }
            av_frame_unref(frame.get());
        }
    }

    bool rewind() {
        // First a seek on the whole file that allows nothing later than 0, then, if that fails, a
        // backward seek on the audio stream.
        if (avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, 0) < 0 &&
            av_seek_frame(format.get(), stream_index, 0, AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        // After the null packet the codec accepts no more input until it is flushed. The resampler
        // is left alone, so what it still holds comes out with the start of the next pass.
        avcodec_flush_buffers(codec.get());
        draining = false;
        pass_gave_sound = false;
        return true;
    }

    // Decodes until something is pending or the sound has ended.
    void refill(bool looping) {
        while (pending_pos == pending.size() && !ended) {
            if (!draining) {
                const int r = av_read_frame(format.get(), packet.get());
                // Any failure counts as the end of the file, a read error included. The null
                // packet makes the codec give up the frames it still holds.
                if (r < 0) {
                    draining = true;
                    avcodec_send_packet(codec.get(), nullptr);
                    receive_frames();
                    continue;
                }
                if (packet->stream_index == stream_index) {
                    const int sent = avcodec_send_packet(codec.get(), packet.get());
                    if (sent < 0 && sent != AVERROR(EAGAIN)) {
                        // 63 refused packets in a row are skipped; the 64th ends the sound.
                        if (++bad_packets >= kMaxBadPackets) ended = true;
                    } else {
                        bad_packets = 0;
                    }
                    receive_frames();
                }
                av_packet_unref(packet.get());
                continue;
            }
            // The decoder is empty: the file has been played through.
            if (looping && pass_gave_sound && rewind()) continue;
            if (!looping) append(nullptr);  // the resampler's tail
            ended = true;
        }
    }
};

SoundDecoder::SoundDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
SoundDecoder::~SoundDecoder() = default;

Result<std::unique_ptr<SoundDecoder>> SoundDecoder::open(std::unique_ptr<ByteSource> source, uint32_t output_rate) {
    utils::ffmpeg::route_logs();
    if (!source) return Error("no sound data");
    auto s = std::make_unique<State>();
    s->source = std::move(source);
    s->output_rate = output_rate;

    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) return Error("out of memory");
    s->io.reset(avio_alloc_context(buffer, static_cast<int>(kIoBufferBytes), 0, s->source.get(), read_packet, nullptr,
                                   seek_packet));
    if (!s->io) {
        // Without a context nothing else owns the buffer, so it is freed by hand.
        av_free(buffer);
        return Error("out of memory");
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) return Error("out of memory");
    format->pb = s->io.get();
    // Keeps FFmpeg from closing the reader along with the format context; the reader belongs to
    // the state.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->probesize = kProbeBytes;
    // Duplicated because FFmpeg frees this string with the context.
    format->format_whitelist = av_strdup(kFormats);
    // On failure FFmpeg frees the context itself.
    if (int r = avformat_open_input(&format, nullptr, nullptr, nullptr); r < 0) {
        // A format outside the accepted list is refused as an invalid argument.
        if (r == AVERROR_INVALIDDATA || r == AVERROR(EINVAL)) return Error("unrecognised sound format");
        return Error(utils::ffmpeg::error_text(r));
    }
    // Handed over only now: a failed open has already freed the context, and an owner holding it
    // would free it again.
    s->format.reset(format);
    if (int r = avformat_find_stream_info(s->format.get(), nullptr); r < 0) return Error(utils::ffmpeg::error_text(r));
    const int index = av_find_best_stream(s->format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return Error("no audio stream");
    s->stream_index = index;
    // Packets of the other streams, such as video beside the sound, are dropped by the demuxer
    // instead of being returned and ignored.
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        if (static_cast<int>(i) != index) s->format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodecParameters* par = s->format->streams[index]->codecpar;
    if (!codec_allowed(par->codec_id)) return Error::format("unsupported sound codec {}", avcodec_get_name(par->codec_id));
    const int channels = par->ch_layout.nb_channels;
    if (channels < 1 || channels > kMaxChannels) return Error::format("unsupported channel count {}", channels);
    if (par->sample_rate < 1 || par->sample_rate > kMaxSourceRate)
        return Error::format("unsupported sample rate {}", par->sample_rate);

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) return Error::format("unsupported sound codec {}", avcodec_get_name(par->codec_id));
    s->codec.reset(avcodec_alloc_context3(codec));
    if (!s->codec) return Error("out of memory");
    if (int r = avcodec_parameters_to_context(s->codec.get(), par); r < 0) return Error(utils::ffmpeg::error_text(r));
    // The codec starts no threads of its own, so decoding stays on the thread that calls read.
    s->codec->thread_count = 1;
    if (int r = avcodec_open2(s->codec.get(), codec, nullptr); r < 0) return Error(utils::ffmpeg::error_text(r));
    // Opening the codec can change what the file's header stated, so the values are checked again.
    // append divides by this rate, so it must not be 0.
    if (s->codec->ch_layout.nb_channels != channels || s->codec->sample_rate < 1 ||
        s->codec->sample_rate > kMaxSourceRate) {
        return Error::format("unsupported channel count {}", s->codec->ch_layout.nb_channels);
    }
    s->channels = channels;

    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    av_channel_layout_default(&in_layout, channels);
    av_channel_layout_default(&out_layout, channels);
    SwrContext* swr = nullptr;
    // Input and output have the same channel count, so only rate and sample format change here;
    // mono is widened in append. The output format is interleaved, which is why one output plane
    // is enough there.
    const int made = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(output_rate),
                                         &in_layout, s->codec->sample_fmt, s->codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    s->swr.reset(swr);
    if (made < 0 || !s->swr) return Error(utils::ffmpeg::error_text(made));
    if (int r = swr_init(s->swr.get()); r < 0) return Error(utils::ffmpeg::error_text(r));
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->packet || !s->frame) return Error("out of memory");
    return std::unique_ptr<SoundDecoder>(new SoundDecoder(std::move(s)));
}

// refill comes back with nothing pending only at the end of the sound, so a count below the
// request tells the caller that the end is reached. An odd last float in out isn't written.
size_t SoundDecoder::read(std::span<float> out, bool looping) {
    State& s = *state_;
    const size_t want = out.size() / 2;
    size_t done = 0;
    while (done < want) {
        s.refill(looping);
        const size_t have = (s.pending.size() - s.pending_pos) / 2;
        if (have == 0) break;
        const size_t n = std::min(have, want - done);
        std::memcpy(out.data() + done * 2, s.pending.data() + s.pending_pos, n * 2 * sizeof(float));
        s.pending_pos += n * 2;
        done += n;
    }
    return done;
}

// The flag can go up while the last converted frames are still waiting, so both conditions must
// hold before the sound counts as over.
bool SoundDecoder::ended() const { return state_->ended && state_->pending_pos == state_->pending.size(); }
int SoundDecoder::source_channels() const { return state_->channels; }
uint32_t SoundDecoder::source_rate() const { return static_cast<uint32_t>(state_->codec->sample_rate); }

}  // namespace lumo::audio_player
