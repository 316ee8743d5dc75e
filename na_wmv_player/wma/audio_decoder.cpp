#include "na_wmv_player/wma/audio_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

DecodeResult<WmaAudioDecoder> WmaAudioDecoder::create(const asf::AsfAudioStream& stream) {
    WmaAudioDecoder d;
    // Tags other than 0x0162 go to WmaDecoder::create unchecked, because it refuses all but 0x0160
    // and 0x0161 itself.
    if (stream.format_tag == 0x0162) {
        auto pro = TRY(WmaProDecoder::create(stream));
        d.sample_rate_ = pro.sample_rate();
        d.channels_ = static_cast<uint16_t>(pro.channels());
        d.decoder_ = std::make_unique<WmaProDecoder>(std::move(pro));
    } else {
        auto v = TRY(WmaDecoder::create(stream));
        d.sample_rate_ = v.sample_rate();
        d.channels_ = static_cast<uint16_t>(v.channels());
        d.decoder_ = std::make_unique<WmaDecoder>(std::move(v));
    }
    return d;
}

DecodeResult<const asf::AsfAudioStream*> WmaAudioDecoder::choose_stream(const asf::AsfDemuxer& demuxer) {
    // The result points into the demuxer's own list, so it holds only while that list stays in
    // place.
    for (const auto& s : demuxer.audio_streams)
        if (s.format_tag == 0x0160 || s.format_tag == 0x0161 || s.format_tag == 0x0162) return &s;
    return DecoderError::unsupported("No supported WMA (0x0160/0x0161/0x0162) audio stream found");
}

uint32_t WmaAudioDecoder::frame_length() const {
    // The variant holds a null pointer until create fills it, and again after a move, so only an
    // object that create returned and nobody moved from may be asked.
    if (auto* v = std::get_if<std::unique_ptr<WmaDecoder>>(&decoder_)) return (*v)->frame_length();
    return static_cast<uint32_t>(std::get<std::unique_ptr<WmaProDecoder>>(decoder_)->samples_per_frame());
}

DecodeResult<std::optional<PcmPacket>> WmaAudioDecoder::decode_packet(std::span<const uint8_t> data, uint32_t pts_ms) {
    if (auto* v = std::get_if<std::unique_ptr<WmaDecoder>>(&decoder_)) return (*v)->decode_superframe(data, pts_ms);
    return std::get<std::unique_ptr<WmaProDecoder>>(decoder_)->decode_packet(data, pts_ms);
}

DecodeResult<WmaTrack> open_track(asf::ByteSource& source) {
    auto demuxer = TRY(asf::AsfDemuxer::open(source));
    // Copied rather than kept as a pointer, since the demuxer that owns the record is moved into
    // the track below.
    const asf::AsfAudioStream stream = *TRY(WmaAudioDecoder::choose_stream(demuxer));
    asf::seek_to(source, demuxer.data_start);
    auto decoder = TRY(WmaAudioDecoder::create(stream));
    return WmaTrack{std::move(demuxer), stream, std::move(decoder)};
}

DecoderError with_object_details(const ObjectFault& fault, const asf::AsfAudioStream& stream) {
    const std::string details = fmt::format("WMA tag=0x{:04x} block_align={} media_object_len={} pts_ms={}",
                                            stream.format_tag, stream.block_align, fault.object_len, fault.pts_ms);
    switch (fault.error.kind()) {
        case DecoderError::Kind::InvalidData: return DecoderError::invalid_data(details + ": " + fault.error.message());
        case DecoderError::Kind::Unsupported: return DecoderError::unsupported(details + ": " + fault.error.message());
        default: return fault.error;
    }
}

uint64_t silence_frames(const asf::AsfAudioStream& stream, size_t object_len) {
    if (stream.bit_rate == 0) return 0;
    // Multiplies in 64 bits before dividing. An object of 2,000 bytes at 64,000 bit/s and 44,100
    // Hz gives 16,000 * 44,100 / 64,000 = 11,025 frames, a quarter of a second.
    const uint64_t frames = uint64_t{object_len} * 8 * stream.sample_rate / stream.bit_rate;
    return std::min<uint64_t>(frames, uint64_t{kMaxSilenceSeconds} * stream.sample_rate);
}

DecodeResult<TrackReport> decode_wma_track(asf::AsfDemuxer& demuxer, asf::ByteSource& source,
                                           const asf::AsfAudioStream& stream, WmaAudioDecoder& decoder,
                                           const SampleSink& sink) {
    TrackReport report;
    bool decoded = false;
    // Both this and the frame length are raised to at least 1 because they serve as divisors
    // below.
    const size_t channels = std::max<size_t>(decoder.channels(), 1);
    const uint64_t rate = decoder.sample_rate();
    const uint64_t frame = std::max<uint32_t>(decoder.frame_length(), 1);
    // Silence is handed out in pieces of this buffer.
    const std::vector<float> zeros(4096 * channels, 0.0f);
    auto silence = [&](uint64_t frames) -> VoidDecodeResult {
        // 10,000 frames go out as pieces of 4096, 4096 and 1808. A sink error leaves at once, with
        // the failed piece not counted.
        for (uint64_t left = std::min<uint64_t>(frames, uint64_t{kMaxSilenceSeconds} * rate); left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 4096));
            TRY(sink(std::span<const float>(zeros.data(), n * channels)));
            report.sample_frames += n;
            left -= n;
        }
        return {};
    };
    // What one object plays, in whole decoder frames: the mean of the objects decoded so far.
    uint64_t objects_out = 0, frames_out = 0;
    auto object_frames = [&]() -> uint64_t {
        if (objects_out == 0) return 0;
        // Rounds the mean to the nearest whole decoder frame, with one frame as the floor: a mean
        // of 5,000 with frames of 2,048 becomes (5,000 + 1,024) / 2,048 = 2 frames, so 4,096.
        return std::max<uint64_t>(frame, (frames_out / objects_out + frame / 2) / frame * frame);
    };
    // A stream whose objects come at a steady pace (their last two steps within 2 ms) has lost objects
    // where a step is about a whole multiple of the pace: each becomes an object's play of silence.
    // Streams with objects of uneven length are left as they are.
    std::optional<uint32_t> last_object_time;
    uint32_t pace = 0;
    bool steady = false;
    auto catch_up = [&](uint32_t time) -> VoidDecodeResult {
        // The time is stored before the early return, so the next step is measured from this
        // object even when it is the first or its time does not advance.
        const std::optional<uint32_t> before = std::exchange(last_object_time, time);
        if (!before || time <= *before) return {};
        const uint32_t step = time - *before;
        // From one and a half paces on, a step counts as a gap. With a pace of 100 ms, a step of
        // 290 ms gives (290 + 50) / 100 - 1 = 2 lost objects. This path leaves pace and steady
        // alone, so a gap does not become the new pace. Before any object has played,
        // object_frames is 0 and no silence results.
        if (steady && pace > 0 && uint64_t{step} * 2 >= uint64_t{pace} * 3) {
            const uint64_t lost = (step + pace / 2) / pace - 1;
            TRY(silence(lost * object_frames()));
            return {};
        }
        // Compares this step with the one before it. The first step finds a pace of 0 and cannot
        // make the stream steady, so it takes at least three objects.
        steady = pace > 0 && (step > pace ? step - pace : pace - step) <= 2;
        pace = step;
        return {};
    };
    auto take = [&](DecodeResult<std::optional<PcmPacket>> r, size_t object_len, uint32_t pts) -> VoidDecodeResult {
        if (r.is_error()) {
            if (!report.first_fault) report.first_fault = ObjectFault{r.error(), object_len, pts};
            ++report.refused_objects;
            // The object's play: the objects' mean, or before any its length at the bit rate.
            return silence(objects_out > 0 ? object_frames() : silence_frames(stream, object_len));
        }
        // An accepted object counts even when it yields no packet yet. The closing flush has
        // length 0 and does not count, so it cannot turn a track of refused objects into a
        // success.
        if (object_len > 0) decoded = true;
        if (!r.value()) return {};
        std::vector<float>& samples = r.value()->samples;
        report.sample_frames += samples.size() / channels;
        if (object_len > 0) {
            ++objects_out;
            frames_out += samples.size() / channels;
        }
        // The sink has to copy what it wants to keep, because the buffer goes back to the decoder
        // on the next line for reuse.
        TRY(sink(samples));
        decoder.recycle(std::move(samples));
        return {};
    };
    uint32_t last_time = 0;
    for (;;) {
        std::optional<MediaObject> object = TRY(demuxer.next_object(source, stream.stream_number));
        if (!object) break;
        last_time = object->presentation_time;
        // Silence for lost objects has to reach the sink before this object's own samples, or the
        // order in time would break.
        TRY(catch_up(object->presentation_time));
        TRY(take(decoder.decode_packet(object->data, object->presentation_time), object->data.size(),
                 object->presentation_time));
    }
    // The end of the data: what the decoder still holds, once.
    TRY(take(decoder.decode_packet({}, last_time), 0, last_time));
    // Nothing but refused objects is no track.
    if (!decoded && report.first_fault) return with_object_details(*report.first_fault, stream);
    return report;
}

DecodeResult<DecodedAudio> decode_wma_file(asf::ByteSource& source, size_t max_samples) {
    WmaTrack track = TRY(open_track(source));
    asf::AsfDemuxer& demuxer = track.demuxer;
    const asf::AsfAudioStream& stream = track.stream;
    WmaAudioDecoder& decoder = track.decoder;
    DecodedAudio out;
    out.sample_rate = decoder.sample_rate();
    out.channels = decoder.channels();
    out.format_tag = stream.format_tag;
    // Room for the declared duration (the samples may be fewer or more; the cap still applies).
    if (demuxer.duration) {
        // The duration counts milliseconds: 3,000 ms of 44,100 Hz stereo gives 264,600 samples
        // plus the 65,536 spare. The reserve is limited to 2^26 samples, so a huge declared
        // duration does not become a huge allocation.
        const uint64_t expected = *demuxer.duration * out.sample_rate / 1000 * out.channels + 65536;
        out.samples.reserve(static_cast<size_t>(std::min<uint64_t>({expected, max_samples, uint64_t{1} << 26})));
    }
    out.report = TRY(decode_wma_track(demuxer, source, stream, decoder, [&](std::span<const float> s) -> VoidDecodeResult {
        // Written as a subtraction so that nothing overflows; the same test on earlier runs keeps
        // out.samples.size() at or below max_samples.
        if (s.size() > max_samples - out.samples.size())
            return DecoderError::invalid_data(fmt::format("decoded WMA audio exceeds {} samples", max_samples));
        out.samples.insert(out.samples.end(), s.begin(), s.end());
        return {};
    }));
    return out;
}

}  // namespace wmv_decoder::wma
