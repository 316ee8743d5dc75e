/*
 * Turns saves into slot files and back, and carries a save in progress from captured state to
 * written file. A capture is staged by `stage_pending_save`, encoded into `pending_image` by
 * `complete_pending_save` and written by `write_pending`; `finalize_save_write` builds the image
 * straight from a picture and a state. Both routes share the request fields, the held image and
 * the failure count, so a retry writes the same bytes. Beside this, a per-slot cache of headers,
 * present flags and missing bits answers slot queries, and is updated only after the storage call
 * has gone through when a slot is written or copied.
 */
#include "engine/subsystem/resources/save_manager.h"

#include "engine/host_api/fs.h"
#include "engine/utils/logger.h"
#include "engine/utils/record_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::save_manager";
// 120,000 bytes, the same thumbnail allowance that is counted into kMaxSlotFileBytes;
// `read_thumbnail` refuses anything larger before it reads.
constexpr uint64_t kMaxThumbnailBytes = 200 * 150 * 4;

Error too_short() { return Error("invalid save data: too short"); }

// "save slot {n}", or "save" while no slot is named yet (a capture for a later write).
std::string save_name(int32_t slot) { return slot >= 0 ? fmt::format("save slot {}", slot) : std::string("save"); }

// Low byte first: E9 07 gives 0x07E9 = 2025. The span is indexed without a check, so the caller
// must know that `at + 1` is inside it.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The end of the header (13 + t + s + e) after the bounds checks, or the error.
Result<size_t> header_end(std::span<const uint8_t> b) {
    const size_t len = b.size();
    // Nine bytes are the date plus the first length field. The smallest header that passes the
    // loop is 13 bytes, with three empty strings; at 12 bytes the third length field would end at
    // 13 and is refused.
    if (len < 9) return too_short();
    size_t pos = 7;
    for (int i = 0; i < 3; ++i) {
        if (pos + 2 > len) return too_short();
        const size_t n = le16(b, pos);
        pos += 2;
        if (n > 0 && pos + n > len) return too_short();
        pos += n;
    }
    // Never greater than `b.size()`, so callers may use it as an offset; it equals the size when
    // nothing follows the header.
    return pos;
}

std::string read_error(std::string_view path, host_api::HostErrorKind kind) {
    return fmt::format("read {}: {}", path, host_api::host_error_name(kind));
}

// Slot 7 gives lumo_s007, s007 and s7. The order is the lookup order, and new files take the first
// name, so a fresh write hides an older file of the same slot. From slot 100 on the last two names
// are equal, so code that walks the list must cope with a repeat.
std::array<std::string, 3> slot_names(uint32_t slot) {
    return {fmt::format("save/lumo_s{:03}.bin", slot), fmt::format("save/s{:03}.bin", slot),
            fmt::format("save/s{}.bin", slot)};
}

// The slot number of a listed file name, or none ("lumo_s<n>.bin" or "s<n>.bin", n 0..999).
std::optional<uint32_t> slot_of_name(std::string_view name) {
    constexpr std::string_view kExt = ".bin";
    if (name.size() < kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - kExt.size());
    std::string_view digits;
    if (stem.size() >= 6 && stem.substr(0, 6) == "lumo_s")
        digits = stem.substr(6);
    else if (!stem.empty() && stem[0] == 's')
        digits = stem.substr(1);
    else
        return std::nullopt;
    // `from_chars` takes no plus sign, so one is dropped here: "s+7.bin" gives 7, while "s.bin"
    // and "s+.bin" give none.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A digit run too long for 64 bits is reported through `ec`, so it cannot wrap round to a
    // valid slot. Leading zeros do no harm: "s0007.bin" is slot 7.
    if (ec != std::errc() || end != digits.data() + digits.size() || value >= kSaveSlotCount) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Appends exactly seven bytes, the year low byte first to match `le16`. Both the header parser and
// the date patch in `complete_pending_save` rely on that length.
void put_date(std::vector<uint8_t>& out, const SaveDate& d) {
    out.push_back(static_cast<uint8_t>(d.year & 0xFF));
    out.push_back(static_cast<uint8_t>(d.year >> 8));
    out.insert(out.end(), {d.month, d.day, d.weekday, d.hour, d.minute});
}

}  // namespace

// ---- format

std::string slot_file_name(uint32_t slot) { return fmt::format("save/lumo_s{:03}.bin", slot); }

std::vector<uint8_t> build_save_header(const std::optional<SaveDate>& date, std::string_view title,
                                       std::string_view scene_title, std::string_view extra_text, utils::Nls code_page) {
    std::vector<uint8_t> out;
    // A missing date is stored as seven zero bytes, so the strings start at offset 7 either way.
    put_date(out, date.value_or(SaveDate{}));
    for (std::string_view text : {title, scene_title, extra_text}) {
        std::string encoded = utils::nls_encode(code_page, text);
        // 65,535 is the most the u16 length can say. The cut is made on the encoded bytes; without
        // it the length would wrap while all the bytes were still written, and everything behind
        // them would be read from the wrong place.
        const size_t n = std::min<size_t>(encoded.size(), 65535);
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.insert(out.end(), encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

Result<SaveSlotMeta> parse_save_header(std::span<const uint8_t> b, utils::Nls code_page) {
    // Checks all three lengths up front, which is what lets the reads below go without bounds
    // checks. The loop must take the same steps as `header_end`.
    TRY(header_end(b));
    SaveSlotMeta meta;
    meta.date = SaveDate{le16(b, 0), b[2], b[3], b[4], b[5], b[6]};
    size_t pos = 7;
    for (std::string* text : {&meta.title, &meta.scene_title, &meta.extra_text}) {
        const size_t n = le16(b, pos);
        pos += 2;
        *text = utils::nls_decode(code_page, b.subspan(pos, n)).text;
        pos += n;
    }
    return meta;
}

Result<std::vector<uint8_t>> extract_save_thumbnail(std::span<const uint8_t> b, uint32_t width, uint32_t height) {
    const size_t p = TRY(header_end(b));
    const uint64_t size = uint64_t{width} * height;  // cannot overflow from two u32
    // Guards the multiplication by 4 first, then the addition to `p`; a wrapped sum would slip
    // past the length check below. For 96 x 72 after a 13-byte header, 27,648 + 13 = 27,661 bytes
    // are needed, and whatever follows them is ignored.
    if (size > std::numeric_limits<uint64_t>::max() / 4 || p + size * 4 < p) return Error("cursor overflow");
    if (p + size * 4 > b.size()) return too_short();
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(p),
                                b.begin() + static_cast<std::ptrdiff_t>(p + size * 4));
}

std::vector<uint8_t> scale_thumbnail(uint32_t w, uint32_t h, std::span<const uint8_t> rgba, uint32_t thumb_width,
                                     uint32_t thumb_height) {
    const uint64_t tw = std::max<uint32_t>(thumb_width, 1), th = std::max<uint32_t>(thumb_height, 1);
    std::vector<uint8_t> out(static_cast<size_t>(tw * th * 4), 0);
    if (w == 0 || h == 0 || rgba.size() != uint64_t{w} * h * 4) return out;
    if (w == tw && h == th) return std::vector<uint8_t>(rgba.begin(), rgba.end());
    for (uint64_t y = 0; y < th; ++y) {
        // Source rows y0 up to but not including y1 feed one output row. Shrinking 10 rows to 4,
        // row 1 covers 10*1/4 = 2 up to 10*2/4 = 5, so rows 2 to 4. Enlarging 2 rows to 4, row 0
        // would get the empty range 0 to 0; `y0 + 1` makes it row 0, which keeps the divisor `n`
        // below from being zero.
        const uint64_t y0 = h * y / th;
        const uint64_t y1 = std::min<uint64_t>(h, std::max(h * (y + 1) / th, y0 + 1));
        for (uint64_t x = 0; x < tw; ++x) {
            const uint64_t x0 = w * x / tw;
            const uint64_t x1 = std::min<uint64_t>(w, std::max(w * (x + 1) / tw, x0 + 1));
            std::array<uint64_t, 4> sum{};
            for (uint64_t yy = y0; yy < y1; ++yy)
                for (uint64_t xx = x0; xx < x1; ++xx)
                    for (size_t c = 0; c < 4; ++c) sum[c] += rgba[static_cast<size_t>((yy * w + xx) * 4 + c)];
            const uint64_t n = (y1 - y0) * (x1 - x0);
            // Adding half the divisor rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2)
            // / 4 = 3, where plain division gives 2. Alpha is averaged like the colours.
            for (size_t c = 0; c < 4; ++c) out[static_cast<size_t>((y * tw + x) * 4 + c)] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

SaveDate save_timestamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    SaveDate d;
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two offsets; `tm_wday` already has
    // Sunday as 0, as the file format wants.
    d.year = static_cast<uint16_t>(std::clamp(local.tm_year + 1900, 0, 65535));
    d.month = static_cast<uint8_t>(local.tm_mon + 1);
    d.day = static_cast<uint8_t>(local.tm_mday);
    d.weekday = static_cast<uint8_t>(local.tm_wday);
    d.hour = static_cast<uint8_t>(local.tm_hour);
    d.minute = static_cast<uint8_t>(local.tm_min);
    return d;
}

// ---- the manager

SaveManager::SaveManager() : slot_meta_(kSaveSlotCount), slot_present_(kSaveSlotCount, 0) {}

std::optional<std::string> SaveManager::resolve_slot_path(uint32_t slot) const {
    if (!storage || slot >= kSaveSlotCount) return std::nullopt;
    // The loop keeps the returned array alive, and the non-const reference lets the matching name
    // be moved out instead of copied.
    for (auto& name : slot_names(slot))
        if (storage->is_file(name)) return std::move(name);
    return std::nullopt;
}

bool SaveManager::slot_exists(uint32_t slot) const {
    if (slot >= kSaveSlotCount) return false;
    // Asked before the missing bit, so a write or copy into a slot once found missing needs only
    // to set its present flag; the stale bit is then never consulted.
    if (slot_meta_[slot] || slot_present_[slot]) return true;
    // One bit per slot: slot 70 is bit 6 of word 2. The 32 words hold 1,024 bits, enough for the
    // 1,000 slots.
    const uint32_t bit = 1u << (slot % 32);
    if (missing_slots_[slot / 32].load(std::memory_order_relaxed) & bit) return false;
    if (resolve_slot_path(slot)) return true;
    // A miss is remembered even when there is no storage yet, so after `storage` is set or its
    // files change, `clear_missing_slots` or a refresh has to run before new files are seen. A hit
    // is not remembered here.
    missing_slots_[slot / 32].fetch_or(bit, std::memory_order_relaxed);
    return false;
}

void SaveManager::clear_missing_slots() {
    for (auto& word : missing_slots_) word.store(0, std::memory_order_relaxed);
}

VoidResult SaveManager::load_slot_meta(uint32_t slot, utils::Nls code_page) {
    // An already cached header is kept even if another code page is passed. Success therefore does
    // not promise a cached header: no storage, no file and a slot out of range also return without
    // error.
    if (slot >= kSaveSlotCount || slot_meta_[slot] || !storage) return {};
    auto path = resolve_slot_path(slot);
    if (!path) return {};
    auto first = storage->read_limited(*path, kSaveHeaderProbeBytes);
    if (first.is_error()) return Error(read_error(*path, first.error()));
    auto parsed = parse_save_header(first.value(), code_page);
    // A full probe means the file may go on, so the header could merely be cut by the probe; a
    // shorter result was the whole file and is really too short. A title of 1,200 bytes fails in
    // the first 1,024 bytes and is read again with the limit of 196,618.
    if (parsed.is_error() && first.value().size() == kSaveHeaderProbeBytes) {
        auto second = storage->read_limited(*path, kMaxSaveHeaderBytes);
        if (second.is_error()) return Error(read_error(*path, second.error()));
        parsed = parse_save_header(second.value(), code_page);
    }
    if (parsed.is_error()) return parsed.release_error();
    slot_meta_[slot] = parsed.release_value();
    return {};
}

void SaveManager::refresh_all_savedata(utils::Nls code_page) {
    // The caches are emptied before storage is looked at, so without storage or a readable folder
    // no slot keeps an old entry.
    std::fill(slot_meta_.begin(), slot_meta_.end(), std::nullopt);
    std::fill(slot_present_.begin(), slot_present_.end(), 0);
    clear_missing_slots();
    if (!storage) return;
    auto names = storage->list_dir("save");
    if (names.is_error()) return;
    std::vector<uint32_t> slots;
    // A slot may be collected twice, for example from "s7.bin" and "s007.bin". Once its header is
    // cached, the second load returns at once.
    for (const auto& name : names.value())
        if (auto slot = slot_of_name(name)) slots.push_back(*slot);
    for (uint32_t slot : slots) {
        // Set before the header is read, so a slot whose header is damaged still counts as
        // existing, only without titles.
        slot_present_[slot] = 1;
        if (auto r = load_slot_meta(slot, code_page); r.is_error())
            LOG_WARN(kTarget, "refresh_all_savedata: slot {}: {}", slot, r.error().to_string());
    }
}

// Null means no header is cached, which can be so even when the slot has a file. The pointer leads
// into the cache, so it must not be kept across a refresh, delete, copy or write that touches the
// slot.
const SaveSlotMeta* SaveManager::slot_meta(uint32_t slot) const {
    return slot < kSaveSlotCount && slot_meta_[slot] ? &*slot_meta_[slot] : nullptr;
}

// An empty result can mean an empty title or no cached header; call `slot_meta` to tell them
// apart. The two getters below behave the same way.
std::string SaveManager::slot_title(uint32_t slot) const {
    const auto* m = slot_meta(slot);
    return m ? m->title : std::string();
}
std::string SaveManager::slot_scene_title(uint32_t slot) const {
    const auto* m = slot_meta(slot);
    return m ? m->scene_title : std::string();
}
std::string SaveManager::slot_extra_text(uint32_t slot) const {
    const auto* m = slot_meta(slot);
    return m ? m->extra_text : std::string();
}

Result<std::vector<uint8_t>> SaveManager::read_slot_file(uint32_t slot) const {
    if (!storage) return Error("no storage for saves");
    // Accepts the older names too. A slot above 999 resolves to nothing and is reported as not
    // existing.
    auto path = resolve_slot_path(slot);
    if (!path) return Error::format("save slot {} does not exist", slot);
    auto bytes = storage->read(*path, kMaxSlotFileBytes);
    if (bytes.is_error()) return Error(read_error(*path, bytes.error()));
    return bytes.release_value();
}

Result<std::vector<uint8_t>> SaveManager::read_thumbnail(uint32_t slot, uint32_t width, uint32_t height) const {
    if (!storage) return Error("no storage for save thumbnails");
    auto path = resolve_slot_path(slot);
    if (!path) return Error::format("save slot {} does not exist", slot);
    const uint64_t pixels = uint64_t{width} * height * 4;
    if (pixels > kMaxThumbnailBytes) return Error("cursor overflow");
    // The header's length is unknown before the read, so the largest one is allowed for: 196,618 +
    // 27,648 = 224,266 bytes at 96 x 72. This reaches the pixels in every valid file without
    // asking for a large state chunk in full.
    auto bytes = storage->read_limited(*path, kMaxSaveHeaderBytes + pixels);
    if (bytes.is_error()) return Error(read_error(*path, bytes.error()));
    return extract_save_thumbnail(bytes.value(), width, height);
}

VoidResult SaveManager::copy_slot(uint32_t from, uint32_t to) {
    if (from >= kSaveSlotCount || to >= kSaveSlotCount) return Error("save slot out of range");
    // Without a cached source header the copy's header is read in the game code page when asked for.
    std::optional<SaveSlotMeta> meta = slot_meta_[from];
    // With storage the file decides, and a missing source is an error even if its header is
    // cached. Without storage a cached header is all there is to copy.
    if (storage) {
        auto bytes = read_slot_file(from);
        if (bytes.is_error()) return bytes.release_error();
        TRY(storage->write_file(slot_file_name(to), bytes.value()));
    } else if (!meta) {
        return Error::format("save slot {} does not exist", from);
    }
    // Assigned even when empty: the target's former header no longer matches its file and must go.
    slot_meta_[to] = std::move(meta);
    slot_present_[to] = 1;
    return {};
}

void SaveManager::delete_slot(uint32_t slot) {
    if (slot >= kSaveSlotCount) return;
    slot_meta_[slot].reset();
    slot_present_[slot] = 0;
    if (!storage) return;
    // Every name has to go; removing just the first would let an older file of the slot show
    // through at the next lookup. The `is_file` test also skips the repeated name of slots from
    // 100 on.
    for (const auto& name : slot_names(slot))
        if (storage->is_file(name)) (void)storage->remove(name);
    missing_slots_[slot / 32].fetch_or(1u << (slot % 32), std::memory_order_relaxed);
}

VoidResult SaveManager::write_slot_file(std::span<const uint8_t> image, utils::Nls code_page) {
    if (target_slot < 0 || target_slot >= static_cast<int32_t>(kSaveSlotCount))
        return Error::format("save slot {} out of range", target_slot);
    const auto slot = static_cast<uint32_t>(target_slot);
    // Without storage the write still succeeds and lives on only as a cached header and a present
    // flag. With storage, a failed write returns here and leaves the cache as it was.
    if (storage) {
        TRY(storage->write_file(slot_file_name(slot), image));
    }
    if (auto parsed = parse_save_header(image, code_page); parsed.ok()) slot_meta_[slot] = parsed.release_value();
    slot_present_[slot] = 1;
    return {};
}

std::vector<uint8_t> SaveManager::build_save_header(utils::Nls code_page) const {
    // The qualifier is needed because the member of the same name hides the free function. The
    // texts and date are taken as they stand at this call.
    return resources::build_save_header(save_date, title, scene_title, extra_text, code_page);
}

SaveState SaveManager::state() const {
    const bool wanted = write_wanted();
    // Anything held outranks a capture request, so a new capture needs `reset_pending_save` first.
    // A staged save with no slot named is Idle and becomes Writing as soon as `request_write`
    // names one.
    if (pending_image || staged_save) return wanted ? SaveState::Writing : SaveState::Idle;
    if (!capture_requested && !wanted) return SaveState::Idle;
    if (!prepared_snapshot) return SaveState::WaitingForCapture;
    // When both a capture and a write are asked for, staging wins, and the write follows from the
    // staged save.
    return capture_requested ? SaveState::Staging : SaveState::WritingPicture;
}

Result<std::vector<uint8_t>> SaveManager::build_slot_image(std::vector<uint8_t> header,
                                                           std::span<const uint8_t> thumbnail,
                                                           const SaveStateSnapshotV1& snapshot) {
    std::vector<uint8_t> image = std::move(header);
    image.insert(image.end(), thumbnail.begin(), thumbnail.end());
    TRY(serialize_save_state_snapshot(image, snapshot));
    // The image may be held for a long time for retries or later writes, so the spare capacity
    // left by appending is given back.
    image.shrink_to_fit();
    return image;
}

void SaveManager::stage_pending_save(utils::Nls code_page, uint32_t thumb_w, uint32_t thumb_h, uint32_t frame_width,
                                     uint32_t frame_height, utils::PageBytes frame_rgba,
                                     SaveStateSnapshotV1 snapshot) {
    auto staged = std::make_unique<StagedSave>();
    // The header is encoded now, so later changes to the title fields or `save_date` do not reach
    // this staged save.
    staged->header = build_save_header(code_page);
    staged->snapshot = std::move(snapshot);
    staged->frame_width = std::max<uint32_t>(frame_width, 1);
    staged->frame_height = std::max<uint32_t>(frame_height, 1);
    staged->thumb_width = thumb_w;
    staged->thumb_height = thumb_h;
    // A 96 x 72 thumbnail takes 27,648 bytes against 3,686,400 for a 1280 x 720 frame, so it is
    // scaled here. When the frame is no larger than the thumbnail, the frame is kept and scaled at
    // write time.
    if (uint64_t{std::max<uint32_t>(thumb_w, 1)} * std::max<uint32_t>(thumb_h, 1) * 4 < frame_rgba.size()) {
        // The same thumbnail the write would make, made now; the frame goes.
        staged->thumbnail = scale_thumbnail(staged->frame_width, staged->frame_height, frame_rgba, thumb_w, thumb_h);
    } else {
        staged->frame_rgba = std::move(frame_rgba);
    }
    staged_save = std::move(staged);
    pending_image.reset();
    capture_requested = false;
    image_from_load = false;
}

VoidResult SaveManager::write_pending(utils::Nls code_page) {
    // Needs `pending_image` to be set. The image is not dropped on success either, so a further
    // `request_write` can write it into another slot without a new capture.
    auto written = write_slot_file(*pending_image, code_page);
    if (written.ok()) {
        failed_writes = 0;
        // Makes `write_wanted` false, so the same request does not write twice, while the target
        // slot stays readable until `end_write_request`.
        write_done = true;
        return {};
    }
    ++failed_writes;
    // With three attempts, the first and second failure return the bare error and leave the
    // request standing; the third ends it.
    if (failed_writes < kSaveWriteAttempts) return written;
    // Given up: the request ends; the image stays (a later SaveWrite writes it again).
    const int32_t slot = target_slot;
    failed_writes = 0;
    end_write_request();
    return std::move(written.release_error().with_context(
        fmt::format("save slot {}: giving up after {} failed writes", slot, kSaveWriteAttempts)));
}

Result<bool> SaveManager::complete_pending_save(utils::Nls code_page) {
    if (!write_wanted()) return false;
    if (staged_save) {
        // Taken out of the member before encoding: from here on a retry works from `pending_image`
        // alone and does not scale or encode again.
        std::unique_ptr<StagedSave> staged = std::move(staged_save);
        auto thumb = staged->thumbnail ? std::move(*staged->thumbnail)
                                       : scale_thumbnail(staged->frame_width, staged->frame_height, staged->frame_rgba,
                                                         staged->thumb_width, staged->thumb_height);
        auto image = build_slot_image(std::move(staged->header), thumb, staged->snapshot);
        if (image.is_error()) return abandon_save(image.release_error(), "the game state cannot be saved");
        pending_image = image.release_value();
    }
    if (!pending_image) return false;
    // A loaded file is written back with only its first seven bytes changed, so its texts,
    // thumbnail and state stay as loaded. The size test ensures that seven bytes exist; without a
    // `save_date` the old date remains.
    if (image_from_load && pending_image->size() > 6 && save_date) {
        std::vector<uint8_t> date;
        put_date(date, *save_date);
        std::copy(date.begin(), date.end(), pending_image->begin());
    }
    TRY(write_pending(code_page));
    return true;
}

VoidResult SaveManager::finalize_save_write(utils::Nls code_page, uint32_t thumb_w, uint32_t thumb_h,
                                            std::span<const uint8_t> thumbnail, const SaveStateSnapshotV1& snapshot) {
    if (!write_requested || target_slot < 0) return {};
    const uint64_t expected = uint64_t{thumb_w} * thumb_h * 4;
    if (thumbnail.size() != expected)
        LOG_WARN(kTarget, "finalize_save_write: thumbnail size mismatch: got={}, expected={}", thumbnail.size(), expected);
    auto image = build_slot_image(build_save_header(code_page), thumbnail, snapshot);
    if (image.is_error()) return abandon_save(image.release_error(), "the game state cannot be saved");
    // Stored before the write is tried, so after a failure `state` answers Writing and
    // `complete_pending_save` repeats it without another picture.
    pending_image = image.release_value();
    image_from_load = false;
    return write_pending(code_page);
}

VoidResult SaveManager::wait_for_capture(bool vm_ran) {
    if (!vm_ran) return {};
    // The count goes up on each counted frame but only the first one logs. Frames one and two
    // return success and the save goes on waiting; the third gives up.
    if (capture_waits++ == 0)
        LOG_DEBUG(kTarget, "{}: waiting for the VM to capture the game state", save_name(target_slot));
    if (capture_waits < kSaveWriteAttempts) return {};
    return abandon_save(Error::format("the VM did not capture the game state in {} frames", kSaveWriteAttempts),
                        "no game state to save");
}

Error SaveManager::abandon_save(Error cause, std::string_view why) {
    // Kept for the message, since the request is ended next. Unlike giving up on a failed write,
    // this also drops the image and the state, as there is nothing worth writing later.
    const int32_t slot = target_slot;
    end_write_request();
    capture_requested = false;
    staged_save.reset();
    prepared_snapshot.reset();
    pending_image.reset();
    image_from_load = false;
    failed_writes = 0;
    capture_waits = 0;
    return std::move(cause.with_context(fmt::format("{}: giving up: {}", save_name(slot), why)));
}

// The write request and target slot are left alone, so a slot already named will receive the new
// capture. With nothing held any more, `capture_wanted` turns true.
void SaveManager::reset_pending_save() {
    capture_requested = true;
    pending_image.reset();
    image_from_load = false;
    staged_save.reset();
    prepared_snapshot.reset();
    failed_writes = 0;
    capture_waits = 0;
}

VoidResult SaveManager::apply_loaded_header(uint32_t slot, utils::Nls code_page, std::span<const uint8_t> file) {
    // Parsed before any field changes, so a bad header leaves the current texts and target as they
    // were. The loaded date goes into the cache only, not into `save_date`.
    SaveSlotMeta meta = TRY(parse_save_header(file, code_page));
    target_slot = static_cast<int32_t>(slot);
    // The texts are copied, not moved, because `meta` goes into the cache whole below.
    title = meta.title;
    scene_title = meta.scene_title;
    extra_text = meta.extra_text;
    if (slot < kSaveSlotCount) slot_meta_[slot] = std::move(meta);
    return {};
}

void SaveManager::adopt_loaded_save(std::vector<uint8_t> file) {
    capture_requested = false;
    prepared_snapshot.reset();
    staged_save.reset();
    file.shrink_to_fit();
    // While this image is held, `capture_wanted` stays false, so later write requests reuse the
    // loaded file until `reset_pending_save` asks for a fresh state. No write is requested here.
    pending_image = std::move(file);
    image_from_load = true;
    failed_writes = 0;
    capture_waits = 0;
}

}  // namespace lumo::subsystem::resources
