/*
 * Converts script values and save-state snapshots to and from a binary record, and keeps the
 * snapshot's record in a framed chunk behind other save data. Measuring and writing run the same
 * code on two kinds of writer, so a size is known before any byte is made. The reader functions
 * mirror the writers field by field, so a change of order on one side must be made on the other. A
 * failed read is remembered in the reader, and callers test its ok() before they trust a value.
 * Loading tries the current layout first and then the legacy one.
 */
#include "engine/subsystem/save_codec.h"

#include "engine/subsystem/save_state.h"
#include "engine/utils/utf8.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

using script::Variant;
using script::VariantKind;
using utils::RecordReader;
using utils::RecordWriter;

namespace {
// Must match the number of cases in the two switches below, Nil to SavedStackInfo. The tag is the
// enum's numeric value, so reordering the enum would change the meaning of records already
// written.
constexpr uint32_t kVariantKinds = 8;
}  // namespace

// Runs the real writer in measuring mode, so the size cannot drift from what write_variant()
// produces.
uint64_t encoded_variant_size(const Variant& value) {
    RecordWriter sizer = RecordWriter::measuring();
    write_variant(sizer, value);
    return sizer.size();
}

void write_variant(RecordWriter& out, const Variant& value) {
    out.variant_tag(static_cast<uint32_t>(value.kind()));
    switch (value.kind()) {
        // These two kinds are told by their tag alone and carry no data.
        case VariantKind::Nil:
        case VariantKind::True:
            return;
        case VariantKind::Int:
            out.i32(value.int_unchecked());
            return;
        case VariantKind::Float:
            out.f32(value.float_unchecked());
            return;
        case VariantKind::String:
            out.string(*value.as_text());
            return;
        case VariantKind::ConstString:
            out.string(*value.as_text());
            out.u32(*value.const_id());
            return;
        case VariantKind::Table: {
            const script::Table& table = *value.as_table();
            // A refused enter() returns without the matching leave(); the writer then holds the
            // failure.
            if (!out.enter()) return;
            out.count(table.table.size());
            table.table.for_each([&](int32_t key, const Variant& element) {
                out.i32(key);
                write_variant(out, element);
                return out.ok();
            });
            // Both numbers are state of their own, stored beside the entry count above; the reader
            // restores them as written and does not derive them from the entries.
            out.u32(table.count);
            out.u32(table.next_index);
            out.leave();
            return;
        }
        case VariantKind::SavedStackInfo: {
            const script::SavedStackInfo& frame = *value.as_frame();
            out.u64(frame.stack_base);
            out.u64(frame.stack_pos);
            out.u64(frame.return_addr);
            out.u64(frame.args);
            return;
        }
    }
}

void write_variants(RecordWriter& out, std::span<const Variant> values) {
    out.count(values.size());
    for (const auto& v : values) write_variant(out, v);
}

Variant read_variant(RecordReader& in) {
    auto kind = static_cast<VariantKind>(in.variant_tag(kVariantKinds, "Variant"));
    // Checked before the switch, because the kind means nothing once reading the tag has failed.
    if (!in.ok()) return Variant();
    switch (kind) {
        case VariantKind::Nil:
            return Variant();
        case VariantKind::True:
            return Variant::make_true();
        case VariantKind::Int:
            // Int and Float are returned without a look at ok(), so the caller must test the
            // reader before using the value, as read_variants() does.
            return Variant::from_int(in.i32());
        case VariantKind::Float:
            return Variant::from_float(in.f32());
        case VariantKind::String: {
            std::string text = in.string();
            return in.ok() ? Variant::from_string(std::move(text)) : Variant();
        }
        case VariantKind::ConstString: {
            std::string text = in.string();
            uint32_t id = in.u32();
            return in.ok() ? Variant::from_const_string(std::move(text), id) : Variant();
        }
        case VariantKind::Table: {
            if (!in.enter()) return Variant();
            // Each entry is at least a key and a tag.
            uint64_t n = in.count(4 + kMinEncodedVariantBytes);
            script::Table table;
            for (uint64_t i = 0; i < n && in.ok(); ++i) {
                int32_t key = in.i32();
                Variant element = read_variant(in);
                // Leaves before the insert, so a half-read element is not stored. The reads after
                // the loop still run, and the last ok() test turns the whole table into Nil.
                if (!in.ok()) break;
                // When a key occurs twice in the record, the later entry replaces the earlier one.
                table.table.insert_or_assign(key, std::move(element));
            }
            table.count = in.u32();
            table.next_index = in.u32();
            in.leave();
            return in.ok() ? Variant::from_table(std::move(table)) : Variant();
        }
        case VariantKind::SavedStackInfo: {
            script::SavedStackInfo frame{};
            frame.stack_base = in.u64();
            frame.stack_pos = in.u64();
            frame.return_addr = in.u64();
            frame.args = in.u64();
            return in.ok() ? Variant::from_frame(frame) : Variant();
        }
    }
    return Variant();
}

std::vector<Variant> read_variants(RecordReader& in) {
    uint64_t n = in.count(kMinEncodedVariantBytes);
    std::vector<Variant> out;
    // The count comes from the record, so the reservation follows the reader's hint and not the
    // bare number; push_back grows the vector if more is needed.
    out.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(Variant))));
    for (uint64_t i = 0; i < n && in.ok(); ++i) {
        Variant v = read_variant(in);
        if (!in.ok()) break;
        out.push_back(std::move(v));
    }
    // All or nothing: a failure in any element discards those read before it.
    if (!in.ok()) out.clear();
    return out;
}


// ---- code points

using utils::RecordErrorKind;

// The count is in code points, not bytes: U+0041 and U+3042 give a count of 2 followed by the four
// bytes 41 E3 81 82. No length is stored per character, since the lead byte tells it.
void WriteIo::field(const std::vector<char32_t>& chars) {
    out_.count(chars.size());
    for (char32_t c : chars) {
        std::string utf8;
        utils::append_utf8(utf8, c);
        out_.raw(std::span(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
    }
}

namespace {

// One UTF-8 code point of 1 to 4 bytes.
char32_t read_char(RecordReader& in) {
    // Kept before the lead byte is consumed, so that error messages name the start of the
    // sequence.
    const uint64_t at = in.pos();
    const uint8_t lead = in.u8();
    if (!in.ok()) return 0;
    // The high bits give the length: 0x41 gives 1, 0xC3 gives 2, 0xE3 gives 3 and 0xF0 gives 4. A
    // continuation byte such as 0x80 matches none and gives 0, which is refused.
    size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) {
        in.fail(RecordErrorKind::InvalidUtf8, fmt::format("invalid char: byte {:#04x} at offset {} starts no UTF-8 sequence", lead, at));
        return 0;
    }
    // The lead byte has already been taken from the reader, so the sequence is put together again
    // here for the check and the decoding.
    std::array<uint8_t, 4> bytes{lead, 0, 0, 0};
    if (len > 1) {
        auto rest = in.raw(len - 1);
        if (!in.ok()) return 0;
        std::copy(rest.begin(), rest.end(), bytes.begin() + 1);
    }
    size_t consumed = 0;
    // The lead byte promises a length but says nothing of the bytes after it: E3 41 42 passes the
    // test above and fails here, because 41 is no continuation byte.
    if (utils::utf8_sequence(std::span<const uint8_t>(bytes.data(), len), consumed) != len) {
        in.fail(RecordErrorKind::InvalidUtf8, fmt::format("invalid char: malformed UTF-8 sequence at offset {}", at));
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), len);
    size_t i = 0;
    return utils::next_code_point(text, i);
}

}  // namespace

// A code point is 1 to 4 bytes: the count is checked at one byte each.
void ReadIo::field(std::vector<char32_t>& chars) {
    const uint64_t n = in_.count(1);
    // Old contents are replaced. After a failure the vector holds the characters read so far,
    // unlike read_variants(), which empties its result.
    chars.clear();
    chars.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(char32_t))));
    for (uint64_t i = 0; i < n && in_.ok(); ++i) {
        const char32_t c = read_char(in_);
        if (!in_.ok()) break;
        chars.push_back(c);
    }
}

// ---- the save-state record

namespace {

void write_state(RecordWriter& o, const SaveStateSnapshotV1& s) {
    WriteIo io(o);
    io.field(s);
}

// Reads the record; `legacy` stops after the thread record. Fails on bytes left over.
Result<SaveStateSnapshotV1> read_state(std::span<const uint8_t> payload, bool legacy) {
    RecordReader in(payload);
    ReadIo io(in);
    SaveStateSnapshotV1 s;
    if (legacy)
        sync_legacy(io, s);
    else
        io.field(s);
    // Refusing leftover bytes helps to tell the two layouts apart: a record that does not end
    // where the chosen layout ends is an error, even if all its fields could be read.
    if (auto done = in.finish(); done.is_error()) return done.release_error();
    return s;
}

}  // namespace

namespace {
// Writes the snapshot's record at the end of `out`, with room for `extra` bytes after it; `out` is
// left as it was on an error.
VoidResult write_save_state(std::vector<uint8_t>& out, const SaveStateSnapshotV1& snapshot, uint64_t max_bytes, size_t extra) {
    // The first pass only measures, which allows the size check and a single reservation. If
    // measuring itself fails, both are skipped and the writing pass reports the error.
    RecordWriter sizer = RecordWriter::measuring();
    write_state(sizer, snapshot);
    // The chunk's own refusal, before the record's bytes are made.
    if (sizer.ok() && sizer.size() > max_bytes)
        return std::move(Error::format("payload too large: {} bytes (max {})", sizer.size(), max_bytes)
                             .with_context("SaveStateSnapshotV1"));
    const size_t start = out.size();
    // With 1000 bytes in the buffer, a record of 500 and an `extra` of 20, room is made for 1520
    // at once, so adding the frame later need not move the image.
    if (sizer.ok()) out.reserve(start + static_cast<size_t>(sizer.size()) + extra);
    RecordWriter writer(out);
    write_state(writer, snapshot);
    if (auto r = writer.result(); r.is_error()) {
        // Cuts off the partial record; bytes before `start` belong to the caller.
        out.resize(start);
        return std::move(r.release_error().with_context("serialize").with_context("serialize SaveStateSnapshotV1"));
    }
    return {};
}
}  // namespace

// Gives the bare record without a frame, so no extra room is asked for.
Result<std::vector<uint8_t>> encode_save_state(const SaveStateSnapshotV1& snapshot, uint64_t max_bytes) {
    std::vector<uint8_t> out;
    TRY(write_save_state(out, snapshot, max_bytes, 0));
    return out;
}

// The record is written straight after the image's header and thumbnail, then framed.
VoidResult serialize_save_state_snapshot(std::vector<uint8_t>& image, const SaveStateSnapshotV1& snapshot) {
    // Remembered before the record is appended: it marks where the payload begins for the framing
    // and where to cut back if that fails.
    const size_t start = image.size();
    TRY(write_save_state(image, snapshot, kSaveStateMaxPayload, utils::kTrailerFrameBytes));
    VoidResult closed = utils::close_trailer_chunk(image, start, kSaveStateMagic, kSaveStateMaxPayload);
    // write_save_state() undoes its own failures; this covers a failed framing, so on either error
    // the image is back at its old length.
    if (closed.is_error()) image.resize(start);
    return std::move(closed).context("SaveStateSnapshotV1");
}

Result<std::optional<SaveStateSnapshotV1>> deserialize_save_state_snapshot(std::span<const uint8_t> file) {
    auto chunk = utils::find_trailer_chunk(file, kSaveStateMagic, kSaveStateMaxPayload);
    if (chunk.is_error()) return std::move(chunk.release_error().with_context("SaveStateSnapshotV1"));
    // A file without the chunk is a success with an empty result, which the caller can tell from a
    // damaged chunk.
    if (!chunk.value()) return std::optional<SaveStateSnapshotV1>();
    const std::span<const uint8_t> payload = *chunk.value();
    auto current = read_state(payload, false);
    if (current.ok()) {
        // A record that reads completely in the current layout but carries another version is
        // refused here, without a try at the legacy layout.
        if (current->version != kSaveStateVersion)
            return Error::format("unsupported SaveStateSnapshotV1 version: {}", current->version);
        return std::optional<SaveStateSnapshotV1>(current.release_value());
    }
    // The first error is dropped, so a record that fits neither layout is reported with the error
    // of this second read.
    auto older = read_state(payload, true);
    if (older.is_error())
        return std::move(older.release_error().with_context("deserialize").with_context("deserialize SaveStateSnapshotV1"));
    if (older->version != kSaveStateLegacyVersion)
        return Error::format("unsupported SaveStateSnapshotV1 version: {}", older->version);
    SaveStateSnapshotV1 s = older.release_value();
    // The legacy snapshot is raised to the current form: callers see the current version number,
    // an empty history and no resume thread, since the legacy read stops before such data.
    s.version = kSaveStateVersion;
    s.history = resources::HistoryManager{};
    s.resume_thread.reset();
    return std::optional<SaveStateSnapshotV1>(std::move(s));
}

}  // namespace lumo::subsystem
