/*
 * Moves the state shared by all playthroughs between the World and one framed file in the save
 * storage. Saving captures the World into a record, replaces globals that cannot fit with Nil,
 * then encodes and writes it; loading reads, decodes and applies. A file that holds no usable data
 * is copied aside before anything may replace it. When that copy or the read fails, loading enters
 * the storage in a process-wide protected list, and saving then refuses to write there, so the
 * load has to come before the first save.
 */
#include "engine/subsystem/global_savedata.h"

#include "engine/script/global.h"
#include "engine/subsystem/save_codec.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/utils/record_codec.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

using host_api::HostErrorKind;
using host_api::HostFs;
using utils::RecordReader;
using utils::RecordWriter;

// ---- the record's fields, in encoding order (engine/subsystem/save_codec.h)

// Everything after the version.
template <typename Io, RecordOf<GlobalSaveDataV1> R>
void sync_body(Io& io, R& r) {
    // The order of these calls is the file layout, and reading and writing share it. Moving,
    // adding or removing a field makes files already written under the same version decode
    // wrongly.
    io.field(r.non_volatile);
    io.field(r.volatile_count);
    io.field(r.values);
    io.field(r.flags);
    io.field(r.readed_text);
    io.field(r.thumb_width);
    io.field(r.thumb_height);
    io.field(r.cursor_id);
    io.field(r.window_mode);
    io.field(r.window_mode_flag);
    io.field(r.exit_mode);
    io.field(r.font_id);
    io.field(r.custom_font_name);
}

// The version stays apart from the body so that decoding can read it first and stop before parsing
// a layout it does not know.
template <typename Io, RecordOf<GlobalSaveDataV1> R>
void sync(Io& io, R& r) {
    io.field(r.version);
    sync_body(io, r);
}

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::global_savedata";

void write_record(RecordWriter& out, const GlobalSaveDataV1& r) {
    WriteIo io(out);
    io.field(r);
}

// Everything after the version.
void read_record_body(RecordReader& in, GlobalSaveDataV1& r) {
    ReadIo io(in);
    sync_body(io, r);
}

// Used for failures in the version and in the body, so both carry the same context.
Error deserialize_error(Error e) {
    return std::move(e.with_context("deserialize").with_context("deserialize GlobalSaveDataV1"));
}

// Storages whose global file must not be replaced (it could neither be read nor kept aside).
struct ProtectedStorages {
    // Guards storages; loading and saving both go through it.
    std::mutex mutex;
    // Weak references, so being listed does not keep a storage alive.
    std::vector<std::weak_ptr<HostFs>> storages;
};

ProtectedStorages& protected_storages() {
    static ProtectedStorages* p = new ProtectedStorages();  // never destroyed: used until process exit
    return *p;
}

// Compares ownership instead of addresses. This also works for an expired entry, and a new storage
// that happens to reuse a freed address is not mistaken for the old one.
bool same_owner(const std::weak_ptr<HostFs>& a, const std::shared_ptr<HostFs>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

void protect_storage(const std::shared_ptr<HostFs>& storage) {
    auto& p = protected_storages();
    std::lock_guard lock(p.mutex);
    // Expired entries are dropped on each insertion, and a storage already listed is not added
    // twice, so the list stays short.
    std::erase_if(p.storages, [](const std::weak_ptr<HostFs>& w) { return w.expired(); });
    for (const auto& w : p.storages)
        if (same_owner(w, storage)) return;
    p.storages.emplace_back(storage);
}

// Copies the bytes to the first free "save/lumo_global.bin.unreadable-<n>".
host_api::HostResult<std::string> keep_aside(const HostFs& storage, std::span<const uint8_t> bytes) {
    // Copies kept earlier are never overwritten: if -1 and -2 exist, the bytes go to -3. A failed
    // write returns at once without trying the next number. When every number is taken the result
    // is CapacityExceeded, which makes the caller protect the original.
    for (uint32_t n = 1; n <= kGlobalSaveMaxKeptCopies; ++n) {
        std::string name = fmt::format("{}.unreadable-{}", kGlobalSaveFile, n);
        if (storage.is_file(name)) continue;
        TRY(storage.write_atomic(name, bytes));
        return name;
    }
    return HostErrorKind::CapacityExceeded;
}

}  // namespace

bool GlobalSaveDataV1::same_as(const GlobalSaveDataV1& o) const {
    // The size check comes first because the loop indexes both lists with the same i.
    if (values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i)
        if (!values[i].same_as(o.values[i])) return false;
    return version == o.version && non_volatile == o.non_volatile && volatile_count == o.volatile_count &&
           flags == o.flags && readed_text == o.readed_text && thumb_width == o.thumb_width &&
           thumb_height == o.thumb_height && cursor_id == o.cursor_id && window_mode == o.window_mode &&
           window_mode_flag == o.window_mode_flag && exit_mode == o.exit_mode && font_id == o.font_id &&
           custom_font_name == o.custom_font_name;
}

namespace {
// Writes the record into `out` (empty), with room for `extra` bytes after it.
VoidResult write_global_record(std::vector<uint8_t>& out, const GlobalSaveDataV1& record, size_t extra) {
    // Runs the encoding twice: the first pass only measures, so the buffer can be reserved once at
    // the right size, frame included. It also finds values the encoding refuses before any byte is
    // written.
    RecordWriter sizer = RecordWriter::measuring();
    write_record(sizer, record);
    if (sizer.ok()) {
        out.reserve(static_cast<size_t>(sizer.size()) + extra);
        RecordWriter writer(out);
        write_record(writer, record);
        if (writer.ok()) return {};
        // Hands the writer's error to the sizer so that both failures leave through the same
        // return below.
        sizer.fail(writer.result().error().message());
    }
    Error e = sizer.result().error();
    return std::move(e.with_context("serialize").with_context("serialize GlobalSaveDataV1"));
}
}  // namespace

// Gives the bare record without the frame that the file needs.
Result<std::vector<uint8_t>> encode_global_savedata_record(const GlobalSaveDataV1& record) {
    std::vector<uint8_t> out;
    TRY(write_global_record(out, record, 0));
    return out;
}

// The record and its frame in one buffer.
Result<std::vector<uint8_t>> encode_global_savedata(const GlobalSaveDataV1& record) {
    std::vector<uint8_t> file;
    // Reserves room for the frame along with the record, as the frame is added to the same buffer.
    TRY(write_global_record(file, record, utils::kTrailerFrameBytes));
    TRY_CTX(utils::close_trailer_chunk(file, 0, kGlobalSaveMagic, kGlobalSaveMaxRecord), "GlobalSaveDataV1");
    return file;
}

// Has three outcomes: a record, an empty optional when no chunk is found or the version is
// unsupported, and an error when the chunk or its contents cannot be decoded. The caller treats
// the last two alike, except that only an error is reported further.
Result<std::optional<GlobalSaveDataV1>> decode_global_savedata(std::span<const uint8_t> file) {
    auto chunk = TRY_CTX(utils::find_trailer_chunk(file, kGlobalSaveMagic, kGlobalSaveMaxRecord), "GlobalSaveDataV1");
    if (!chunk) return std::optional<GlobalSaveDataV1>{};

    RecordReader in(*chunk);
    GlobalSaveDataV1 record;
    record.version = in.u16();
    if (!in.ok()) return deserialize_error(in.result().error());
    if (record.version != kGlobalSaveVersion) {
        LOG_WARN(kTarget, "GlobalSaveData: unsupported version: {}", record.version);
        return std::optional<GlobalSaveDataV1>{};
    }
    read_record_body(in, record);
    // The record is handed out only after the reader finishes without error, so a partly filled
    // one never leaves this function.
    auto done = in.finish();
    if (done.is_error()) return deserialize_error(done.release_error());
    return std::optional<GlobalSaveDataV1>(std::move(record));
}

// Loaded is the only status that comes with a record. Absent means there was nothing to read,
// Unusable means the bytes were copied aside and the file may be replaced, and Protected means it
// must stay.
GlobalLoadResult read_global_savedata(const HostFs& storage) {
    GlobalLoadResult result;
    if (!storage.is_file(kGlobalSaveFile)) {
        result.status = GlobalLoadStatus::Absent;
        return result;
    }
    auto bytes = storage.read(kGlobalSaveFile, kGlobalSaveMaxRecord + 8);
    // With no bytes in hand there is nothing to copy aside, so a read failure leads straight to
    // Protected.
    if (bytes.is_error()) {
        result.status = GlobalLoadStatus::Protected;
        result.error = Error::format("read {}: {}", kGlobalSaveFile, bytes.error());
        LOG_ERROR(kTarget, "The global save file {} could not be read ({}); it is left as it is and will not be saved over",
                  kGlobalSaveFile, bytes.error());
        return result;
    }
    auto decoded = decode_global_savedata(bytes.value());
    if (decoded.ok() && decoded.value()) {
        result.status = GlobalLoadStatus::Loaded;
        result.record = std::move(*decoded.value());
        return result;
    }
    // An unsupported version or a missing chunk leaves error empty, so load_global_savedata then
    // gives false instead of an error.
    if (decoded.is_error()) result.error = decoded.release_error();

    auto kept = keep_aside(storage, bytes.value());
    if (kept.is_error()) {
        result.status = GlobalLoadStatus::Protected;
        LOG_ERROR(kTarget,
                  "The global save file {} holds no usable data and could not be kept aside ({}); it is left as it is "
                  "and will not be saved over",
                  kGlobalSaveFile, kept.error());
        return result;
    }
    result.status = GlobalLoadStatus::Unusable;
    result.kept_as = kept.release_value();
    LOG_WARN(kTarget, "The global save file {} holds no usable data; its bytes are kept as {}", kGlobalSaveFile,
             result.kept_as);
    return result;
}

VoidResult write_global_savedata(const HostFs& storage, const GlobalSaveDataV1& record) {
    std::vector<uint8_t> file = TRY(encode_global_savedata(record));
    return storage.write_file(kGlobalSaveFile, file);
}

GlobalSaveDataV1 capture_global_savedata(const World& world) {
    GlobalSaveDataV1 r;
    {
        // The counts and values are taken under one lock so that they belong together. The block
        // ends the lock before the World's own fields are copied.
        auto globals = script::lock_globals();
        r.non_volatile = globals->non_volatile;
        r.volatile_count = globals->volatile_count;
        r.values = globals->collect_volatile();
    }
    r.flags.assign(world.flags.begin(), world.flags.end());
    r.readed_text = world.motion_manager.text_manager.read_text;
    r.thumb_width = world.save_manager.thumb_width;
    r.thumb_height = world.save_manager.thumb_height;
    r.cursor_id = world.cursor_id;
    r.window_mode = world.window_mode;
    r.window_mode_flag = world.window_flag;
    r.exit_mode = world.engine_handles_quit;
    r.font_id = world.fonts.current_font_id;
    r.custom_font_name = world.fonts.current_font_name;
    r.version = kGlobalSaveVersion;
    return r;
}

void apply_global_savedata(const GlobalSaveDataV1& r, World& world) {
    // The saved flags replace the current ones; a flag missing from the record does not survive.
    world.flags.clear();
    for (const auto& [key, value] : r.flags) world.flags[key] = value;

    auto& read_text = world.motion_manager.text_manager.read_text;
    // The list is accepted only at its exact length. An empty one is skipped silently and any
    // other length is logged; in both cases the current read marks stay.
    if (r.readed_text.size() == resources::kReadTextWords) {
        read_text = r.readed_text;
    } else if (!r.readed_text.empty()) {
        LOG_WARN(kTarget, "GlobalSaveDataV1: readed_text length mismatch: got={}, expected={} (ignoring)",
                 r.readed_text.size(), resources::kReadTextWords);
    }

    script::lock_globals()->restore_volatile(r.non_volatile, r.volatile_count, r.values);

    // The size the script may choose with SaveThumbSize; anything else in the file is ignored.
    if (r.thumb_width >= 20 && r.thumb_width <= 200 && r.thumb_height >= 15 && r.thumb_height <= 150) {
        world.save_manager.thumb_width = r.thumb_width;
        world.save_manager.thumb_height = r.thumb_height;
    } else {
        LOG_WARN(kTarget, "GlobalSaveDataV1: thumbnail size {}x{} out of range (ignoring)", r.thumb_width, r.thumb_height);
    }
    world.cursor_id = r.cursor_id;
    world.window_mode = r.window_mode;
    world.window_flag = r.window_mode_flag;
    world.engine_handles_quit = r.exit_mode;
    world.fonts.current_font_id = r.font_id;
    world.fonts.current_font_name = r.custom_font_name;
}

// True means a record was applied. False covers no storage, no file, and a file without usable
// data that raised no error; the World is then left untouched.
Result<bool> load_global_savedata(World& world) {
    std::shared_ptr<HostFs> storage = world.save_manager.storage;
    if (!storage) return false;
    GlobalLoadResult loaded = read_global_savedata(*storage);
    switch (loaded.status) {
        case GlobalLoadStatus::NoStorage:
        case GlobalLoadStatus::Absent:
            return false;
        case GlobalLoadStatus::Loaded:
            apply_global_savedata(*loaded.record, world);
            return true;
        case GlobalLoadStatus::Protected:
            // Registers the storage before the error is returned, because save_global_savedata
            // relies on this entry to refuse the write.
            protect_storage(storage);
            break;
        case GlobalLoadStatus::Unusable:
            break;
    }
    if (loaded.error) return std::move(*loaded.error);
    return false;
}

// Makes the record fit by setting values to Nil, and returns what was lost with the reasons.
// Values are replaced, not erased, because a value's position determines which global it belongs
// to. A record that already fits is returned unchanged with an empty list.
std::vector<DroppedGlobal> drop_unsavable_globals(GlobalSaveDataV1& record) {
    std::vector<DroppedGlobal> dropped;
    RecordWriter whole = RecordWriter::measuring();
    write_record(whole, record);
    if (whole.ok() && whole.size() <= kGlobalSaveMaxRecord) return dropped;

    // Each value measured alone: one the encoding refuses goes first, then the largest until the
    // record fits.
    struct Measured {
        size_t index;
        uint64_t size;
        std::optional<std::string> refused;
    };
    std::vector<Measured> values;
    uint64_t total = whole.ok() ? whole.size() : 0;
    for (size_t i = 0; i < record.values.size(); ++i) {
        RecordWriter one = RecordWriter::measuring();
        write_variant(one, record.values[i]);
        if (one.ok()) {
            values.push_back({i, one.size(), std::nullopt});
        } else {
            values.push_back({i, one.size(), one.result().error().message()});
        }
    }
    // Refused values are set to Nil whatever their size, since one of them is enough to stop the
    // whole encoding.
    if (!whole.ok()) {
        // The measure stopped at the refused value: count the record again without the refused ones.
        for (auto& v : values)
            if (v.refused) record.values[v.index] = script::Variant();
        RecordWriter again = RecordWriter::measuring();
        write_record(again, record);
        total = again.size();
        for (const auto& v : values)
            if (v.refused) dropped.push_back({v.index, v.size, *v.refused});
    }
    // Largest first, so that few globals have to be given up. If the limit were 1000, the minimum
    // 1 and the total 1300, dropping a 400-byte value would leave 1300 - 399 = 901, and the loop
    // would stop there.
    std::sort(values.begin(), values.end(), [](const Measured& a, const Measured& b) { return a.size > b.size; });
    for (const auto& v : values) {
        if (total <= kGlobalSaveMaxRecord) break;
        // Refused values are Nil already. Values at or below the minimum size would free nothing,
        // and skipping them keeps the unsigned subtraction below from wrapping.
        if (v.refused || v.size <= kMinEncodedVariantBytes) continue;
        record.values[v.index] = script::Variant();
        // The Nil left behind still counts for the minimum size, so only the difference is freed.
        total -= v.size - kMinEncodedVariantBytes;
        dropped.push_back({v.index, v.size, fmt::format("{} bytes, more than the file can hold", v.size)});
    }
    return dropped;
}

// Having no storage counts as success with nothing written. Protection is checked before the World
// is captured.
VoidResult save_global_savedata(World& world) {
    std::shared_ptr<HostFs> storage = world.save_manager.storage;
    if (!storage) return {};
    if (global_savedata_protected(storage))
        return Error::format("write {}: the file could not be read or kept aside when the game started and is left as it is",
                             kGlobalSaveFile);
    GlobalSaveDataV1 record = capture_global_savedata(world);
    // Only the captured record loses these values; the running game keeps its globals. Adding
    // non_volatile turns the position in the record into the global's number.
    for (const auto& d : drop_unsavable_globals(record))
        LOG_ERROR(kTarget, "GlobalSaveDataV1: volatile global {} is saved as Nil: {}", record.non_volatile + d.index,
                  d.reason);
    return write_global_savedata(*storage, record);
}

bool global_savedata_protected(const std::shared_ptr<HostFs>& storage) {
    // Without a storage there is nothing to protect, so null gives false.
    if (!storage) return false;
    auto& p = protected_storages();
    std::lock_guard lock(p.mutex);
    return std::any_of(p.storages.begin(), p.storages.end(),
                       [&](const std::weak_ptr<HostFs>& w) { return !w.expired() && same_owner(w, storage); });
}

}  // namespace lumo::subsystem
