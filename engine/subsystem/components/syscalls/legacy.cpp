/*
 * Runs the older script calls and keeps the state behind them in one process-wide value per table
 * type, each reached through table<T>() and its mutex. Handlers check their arguments first, then
 * lock, and they answer nil for bad input rather than failing. Page history is a cycle:
 * text_page_step freezes the live slot into page 1, text_history sets the live state aside while
 * it shows an older page, and either of them brings it back. Printed lines go into the page
 * entries and the recent-lines record, from which recent_line_source picks one for the host.
 */
#include "engine/subsystem/components/syscalls/legacy.h"

#include "engine/subsystem/world.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {
namespace {

// The current page has a null snapshot, because its text still lives in the slot; text_page_step
// fills it in when the page becomes history.
struct TextPage {
    LegacySlotSnapshot snapshot;
    // Written through TextDataSet on page 0 only. The values travel with the page when newer pages
    // push it back.
    std::array<int32_t, 2> data{};
};

struct TextPageEntry {
    // A new entry starts with one empty page, so front() is valid and the page count is 1 before
    // anything is printed.
    std::deque<TextPage> pages = std::deque<TextPage>(1);  // newest first; page 0 is the current one
    // Non-null also serves as the sign that an older page is on screen.
    LegacySlotSnapshot saved;                             // the live state while an older page is shown
    // Stored only while history is on. Turning history off keeps the text, but recent_line_source
    // skips such entries.
    std::optional<std::string> last_line;
    // Palette indices, not colours: they are looked up each time an older page is shown, so
    // palette changes reach old pages.
    uint8_t history_color_a = 0;
    uint8_t history_color_b = 0;
    uint8_t enabled = 0;
};

// Nothing forces a caller to lock; each user of the value must hold the mutex for as long as it
// keeps references into it.
template <typename T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

// Created on first use and never destroyed: host threads may read them while the process ends.
template <typename T>
Guarded<T>& table() {
    // There is one instance per type T, so the type is the table's key: a second table of the same
    // type would share this value and its mutex.
    static auto* t = new Guarded<T>();
    return *t;
}

using Characters = std::vector<CharacterRecord>;
using TextPages = std::unordered_map<int32_t, TextPageEntry>;
// Both maps are keyed by slot and gain their keys together in note_printed_literal. The slot is
// not limited to 0..7 here.
struct RecentLines {
    std::unordered_map<int32_t, uint64_t> line_counts;
    std::unordered_map<int32_t, std::string> last_texts;
};

struct SlotAccess {
    std::mutex mutex;
    std::shared_ptr<LegacyTextSlots> slots;
};

SlotAccess& slot_access() {
    static auto* s = new SlotAccess();
    return *s;
}

// Returns a copy of the pointer, so the implementation stays alive during a call even if another
// one is installed meanwhile. The lock is released before that call starts.
std::shared_ptr<LegacyTextSlots> text_slots() {
    auto& s = slot_access();
    std::lock_guard lock(s.mutex);
    return s.slots;
}

// Counts stored lines since the last reset and doubles as the line id given to the host.
std::atomic<uint64_t> g_recent_line_generation{0};

bool is_blank(std::string_view text) { return utils::trim_unicode_white_space(text).empty(); }

// The page entry of a slot 0..7, created when missing. The caller holds the page-table lock.
TextPageEntry& legacy_text_data_entry(TextPages& pages, int32_t slot) { return pages[slot]; }

// Callers pass indices of 0..255, so the narrowing loses nothing.
uint32_t palette(World& world, uint32_t index) { return world.motion_manager.colors.entry(static_cast<uint8_t>(index)); }

// An Int argument within 0..max, else 0 (ConfigDisplay, ConfigEtc, ConfigSound).
int32_t config_value(const SyscallArgs& args, size_t i, uint32_t max) {
    auto v = arg_index(args, i, max);
    return v ? static_cast<int32_t>(*v) : 0;
}

// Does nothing without a state or an installed implementation. Callers hold the page-table lock
// here, so an implementation must not call back into functions that take that lock: the mutex is
// not recursive.
void restore_slot(World& world, int32_t slot, const LegacySlotSnapshot& state, bool refresh) {
    auto slots = text_slots();
    if (slots && state) slots->restore(world, static_cast<uint32_t>(slot), *state, refresh);
}

// Null when no implementation is installed; callers store that null as it is. Called under the
// page-table lock, like restore_slot.
LegacySlotSnapshot snapshot_slot(World& world, int32_t slot) {
    auto slots = text_slots();
    return slots ? slots->snapshot(world, static_cast<uint32_t>(slot)) : nullptr;
}

// ---- handlers

Result<Variant> chr_add(World& world, const SyscallArgs& args) {
    auto name = arg_text(args, 0);
    auto index = arg_index(args, 1, 255);
    auto volume = arg_index(args, 2, 100);
    auto folder = arg_text(args, 3);
    // All four arguments must be valid before a record is built, so a bad call never takes up a
    // character number.
    if (!name || !index || !volume || !folder) return nil_result();
    CharacterRecord r;
    r.name = std::string(*name);
    r.folder = std::string(*folder);
    // For example, chr\ann becomes chr/ann/. An empty folder stays empty, since a lone slash would
    // turn it into the root directory.
    std::replace(r.folder.begin(), r.folder.end(), '\\', '/');
    if (!r.folder.empty() && r.folder.back() != '/') r.folder.push_back('/');
    // The colour is resolved now, so later changes to the palette entry do not alter the record.
    r.color = palette(world, *index);
    r.volume = static_cast<int32_t>(*volume);
    r.palette_index = *index;
    push_chr_record(std::move(r));
    return nil_result();
}

Result<Variant> chr_get_rgb(World& world, const SyscallArgs& args) {
    auto character = arg_index(args, 0, INT32_MAX);
    auto index = arg_index(args, 1, 255);
    if (!character || !index) return nil_result();
    // The colour is copied out under the lock and written to the palette after the lock is
    // released.
    std::optional<uint32_t> color;
    {
        auto& t = table<Characters>();
        std::lock_guard lock(t.mutex);
        // Characters are numbered from 0 in the order they were added.
        if (*character < t.value.size()) color = t.value[*character].color;
    }
    // The script gets no value back: the result of the call is the changed palette entry.
    if (color) world.motion_manager.colors.colors[*index] = *color;
    return nil_result();
}

Result<Variant> chr_get_vol(World&, const SyscallArgs& args) {
    auto character = arg_index(args, 0, INT32_MAX);
    if (!character) return nil_result();
    auto& t = table<Characters>();
    std::lock_guard lock(t.mutex);
    if (*character >= t.value.size()) return nil_result();
    return Variant::from_int(t.value[*character].volume);
}

// Each call overwrites the whole display record. A missing or out-of-range argument stores 0
// instead of keeping the earlier value: 11 in first place, where the limit is 10, becomes 0.
Result<Variant> config_display(World&, const SyscallArgs& args) {
    static constexpr std::array<uint32_t, 9> kLimits = {10, 10, 1, 3, 1, 255, 255, 255, 255};
    auto& t = table<LegacyConfig>();
    std::lock_guard lock(t.mutex);
    for (size_t k = 0; k < kLimits.size(); ++k) t.value.display[k] = config_value(args, k, kLimits[k]);
    return nil_result();
}

Result<Variant> config_etc(World&, const SyscallArgs& args) {
    auto& t = table<LegacyConfig>();
    std::lock_guard lock(t.mutex);
    for (size_t k = 0; k < t.value.etc.size(); ++k) t.value.etc[k] = config_value(args, k, 1);
    return nil_result();
}

// Only records the volumes; the players hear of them when ConfigSet runs.
Result<Variant> config_sound(World&, const SyscallArgs& args) {
    auto& t = table<LegacyConfig>();
    std::lock_guard lock(t.mutex);
    for (size_t k = 0; k < t.value.sound.size(); ++k) t.value.sound[k] = config_value(args, k, 100);
    return nil_result();
}

Result<Variant> config_set(World& world, const SyscallArgs&) {
    std::array<int32_t, 5> sound{};
    {
        auto& t = table<LegacyConfig>();
        std::lock_guard lock(t.mutex);
        // Volumes are applied once until reset_legacy_state clears the flag. Later ConfigSound
        // calls still change the record but do not reach the players through here.
        if (t.value.applied) return nil_result();
        t.value.applied = 1;
        // Copied so that the players are called without the configuration lock held.
        sound = t.value.sound;
    }
    // A stored 75 is passed on as 0.75.
    for (uint32_t type = 0; type < sound.size(); ++type)
        apply_legacy_type_volume(world, type, static_cast<float>(std::clamp(sound[type], 0, 100)) / 100.0f);
    return nil_result();
}

Result<Variant> text_data_set(World&, const SyscallArgs& args) {
    auto slot = arg_index(args, 0, kLegacyTextSlots - 1);
    auto index = arg_index(args, 1, 1);
    if (!slot || !index) return nil_result();
    // A value that is not an Int is stored as 0, while a bad slot or index drops the call.
    const int32_t value = arg_int(args, 2).value_or(0);
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    TextPageEntry& entry = legacy_text_data_entry(t.value, static_cast<int32_t>(*slot));
    if (!entry.pages.empty()) entry.pages.front().data[*index] = value;
    return nil_result();
}

Result<Variant> text_data_get(World&, const SyscallArgs& args) {
    auto slot = arg_index(args, 0, kLegacyTextSlots - 1);
    auto page = arg_index(args, 1, INT32_MAX);
    auto index = arg_index(args, 2, 1);
    if (!slot || !page || !index) return nil_result();
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    // Even a read creates the entry, after which legacy_page_count reports one page for the slot.
    const TextPageEntry& entry = legacy_text_data_entry(t.value, static_cast<int32_t>(*slot));
    if (*page < entry.pages.size()) return Variant::from_int(entry.pages[*page].data[*index]);
    // One page past the end reads as 0 and anything further as nil. With 3 pages, pages 0..2 give
    // their values, page 3 gives 0 and page 4 gives nil.
    if (*page == entry.pages.size()) return Variant::from_int(0);
    return nil_result();
}

Result<Variant> text_history(World& world, const SyscallArgs& args) {
    auto slot_arg = arg_index(args, 0, kLegacyTextSlots - 1);
    if (!slot_arg) return nil_result();
    const auto slot = static_cast<int32_t>(*slot_arg);
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    TextPageEntry& entry = legacy_text_data_entry(t.value, slot);
    // Colours are taken in every mode, before the mode is looked at. A missing or invalid one
    // leaves the earlier index in place.
    if (auto a = arg_index(args, 2, 255)) entry.history_color_a = static_cast<uint8_t>(*a);
    if (auto b = arg_index(args, 3, 255)) entry.history_color_b = static_cast<uint8_t>(*b);

    const Variant& mode = arg(args, 1);
    // Nil turns history off and drops all but page 0. A live state set aside in saved is kept, and
    // text_page_step puts it back.
    if (mode.is_nil()) {
        entry.enabled = 0;
        entry.pages.resize(std::min<size_t>(entry.pages.size(), 1));
        return nil_result();
    }
    // Any value that is neither Nil nor an Int turns history on.
    if (!mode.is_int()) {
        entry.enabled = 1;
        return nil_result();
    }
    const std::optional<int32_t> n = mode.as_int();
    const size_t count = entry.pages.size();
    // A page number that cannot be shown asks for the count instead. With 3 pages, -1 and 3 both
    // answer 3, while 2 shows the oldest page.
    if (*n < 0 || !entry.enabled || static_cast<size_t>(*n) >= count)
        return Variant::from_int(static_cast<int32_t>(count));
    // Page 0 means going back to the live text; nothing happens if no older page is shown.
    if (*n == 0) {
        if (entry.saved) {
            LegacySlotSnapshot live = std::move(entry.saved);
            entry.saved.reset();
            restore_slot(world, slot, live, true);
        }
        return nil_result();
    }
    // Taken only on the first step away from the live text. Going on from page 1 to page 2 must
    // not replace the live state with page 1.
    if (!entry.saved) entry.saved = snapshot_slot(world, slot);
    const LegacySlotSnapshot& page = entry.pages[static_cast<size_t>(*n)].snapshot;
    auto slots = text_slots();
    if (!page || !slots) return nil_result();
    // The display form is made apart from the stored snapshot, so the page keeps its own colours
    // and can be shown again with others.
    LegacySlotSnapshot shown =
        slots->as_history_page(*page, palette(world, entry.history_color_a), palette(world, entry.history_color_b));
    restore_slot(world, slot, shown, true);
    return nil_result();
}

Result<Variant> save_name(World& world, const SyscallArgs& args) {
    // Title and scene title are set independently; a missing one leaves its present value.
    if (auto title = arg_text(args, 0)) world.save_manager.title = std::string(*title);
    if (auto scene = arg_text(args, 1)) world.save_manager.scene_title = std::string(*scene);
    return nil_result();
}

// The size must match the list: too few rows would leave value-initialised entries at the end, too
// many do not compile.
constexpr std::array<SyscallEntry, 11> kEntries = {{
    {"ChrAdd", chr_add},
    {"ChrGetRGB", chr_get_rgb},
    {"ChrGetVol", chr_get_vol},
    {"ConfigDisplay", config_display},
    {"ConfigEtc", config_etc},
    {"ConfigSet", config_set},
    {"ConfigSound", config_sound},
    {"SaveName", save_name},
    {"TextDataGet", text_data_get},
    {"TextDataSet", text_data_set},
    {"TextHistory", text_history},
}};

}  // namespace

std::span<const SyscallEntry> legacy_syscalls() { return kEntries; }

// A null pointer uninstalls the implementation. Calls that already fetched the old one finish on
// it.
void set_legacy_text_slots(std::shared_ptr<LegacyTextSlots> slots) {
    auto& s = slot_access();
    std::lock_guard lock(s.mutex);
    s.slots = std::move(slots);
}

// The volume is passed on unchecked, so callers keep it within 0..1.
void apply_legacy_type_volume(World& world, uint32_t type, float volume) {
    // Playing sounds of the type take the new volume at once.
    world.bgm_player.set_type_volume(type, volume, audio_player::AudioDuration::zero());
    world.se_player.set_type_volume(type, volume, audio_player::AudioDuration::zero());
}

void push_chr_record(CharacterRecord record) {
    auto& t = table<Characters>();
    std::lock_guard lock(t.mutex);
    // Once the table is full, further records are dropped silently and the existing numbers stay
    // valid.
    if (t.value.size() < kMaxCharacterRecords) t.value.push_back(std::move(record));
}

std::vector<CharacterRecord> legacy_characters() {
    auto& t = table<Characters>();
    std::lock_guard lock(t.mutex);
    return t.value;
}

LegacyConfig legacy_config() {
    auto& t = table<LegacyConfig>();
    std::lock_guard lock(t.mutex);
    return t.value;
}

std::optional<size_t> legacy_page_count(int32_t slot) {
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    // Uses find, so asking for the count does not create an entry.
    auto it = t.value.find(slot);
    if (it == t.value.end()) return std::nullopt;
    return it->second.pages.size();
}

uint64_t recent_line_generation() { return g_recent_line_generation.load(); }

// Locks are taken one after another, so a concurrent reader can see some tables emptied and others
// not. The installed text-slot implementation stays in place.
void reset_legacy_state() {
    {
        auto& t = table<Characters>();
        std::lock_guard lock(t.mutex);
        t.value.clear();
    }
    {
        auto& t = table<TextPages>();
        std::lock_guard lock(t.mutex);
        t.value.clear();
    }
    {
        auto& t = table<LegacyConfig>();
        std::lock_guard lock(t.mutex);
        t.value = LegacyConfig{};
    }
    {
        auto& t = table<RecentLines>();
        std::lock_guard lock(t.mutex);
        t.value = RecentLines{};
    }
    g_recent_line_generation.store(0);
}

void store_legacy_last_line(std::string_view text, int32_t slot) {
    if (is_blank(text)) return;
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    auto it = t.value.find(slot);
    // Printing never creates a page entry; the slot needs one already, with history on.
    if (it == t.value.end() || !it->second.enabled) return;
    it->second.last_line = std::string(text);
    // A text given to both this function and note_printed_literal can raise the number by 2, so
    // ids grow but need not be consecutive.
    g_recent_line_generation.fetch_add(1);
}

// Counts regardless of page history, which gives recent_line_source something to fall back on.
void note_printed_literal(std::string_view text, int32_t slot) {
    if (is_blank(text)) return;
    auto& t = table<RecentLines>();
    std::lock_guard lock(t.mutex);
    ++t.value.line_counts[slot];
    t.value.last_texts[slot] = std::string(text);
    g_recent_line_generation.fetch_add(1);
}

std::optional<std::pair<uint64_t, std::string>> recent_line_source() {
    // Read before the text. A line stored in between may go out under the older id, but the next
    // call then gives a new id; the other order could pair a new id with old text and hide the
    // change.
    const uint64_t generation = g_recent_line_generation.load();
    // The id handed out is at least 1.
    const uint64_t id = generation == 0 ? 1 : generation;
    {
        auto& t = table<TextPages>();
        std::lock_guard lock(t.mutex);
        const std::pair<const int32_t, TextPageEntry>* best = nullptr;
        // The map has no fixed order, so ties are settled explicitly: if slots 2 and 5 both have 4
        // pages, slot 2 wins.
        for (const auto& e : t.value) {
            if (!e.second.enabled || !e.second.last_line) continue;
            if (!best || e.second.pages.size() > best->second.pages.size() ||
                (e.second.pages.size() == best->second.pages.size() && e.first < best->first))
                best = &e;
        }
        // The text is copied while the lock still protects the entry that best points to.
        if (best) return std::make_pair(id, *best->second.last_line);
    }
    auto& t = table<RecentLines>();
    std::lock_guard lock(t.mutex);
    // With counts of 3 for slot 0 and 7 for slots 1 and 4, slot 1 is chosen.
    std::optional<std::pair<int32_t, uint64_t>> best;
    for (const auto& [slot, count] : t.value.line_counts)
        if (!best || count > best->second || (count == best->second && slot < best->first)) best = {slot, count};
    if (!best) return std::nullopt;
    auto text = t.value.last_texts.find(best->first);
    if (text == t.value.last_texts.end()) return std::nullopt;
    return std::make_pair(id, text->second);
}

void text_page_step(World& world, int32_t slot) {
    auto& t = table<TextPages>();
    std::lock_guard lock(t.mutex);
    auto it = t.value.find(slot);
    if (it == t.value.end()) return;
    TextPageEntry& entry = it->second;
    // Must come before the snapshot below, or the older page on screen would be recorded as the
    // newest history. No refresh is asked for, because the slot is about to be cleared.
    if (entry.saved) {
        LegacySlotSnapshot live = std::move(entry.saved);
        entry.saved.reset();
        restore_slot(world, slot, live, false);
    }
    if (entry.pages.empty()) entry.pages.emplace_back();
    if (entry.enabled) {
        // The current page receives its text and becomes page 1 once a fresh page 0 is put in
        // front, so every older page moves back by one.
        entry.pages.front().snapshot = snapshot_slot(world, slot);
        entry.pages.emplace_front();
        // The limit includes the current page, so at most 99 older ones remain and the oldest is
        // dropped.
        if (entry.pages.size() > kMaxTextPages) entry.pages.resize(kMaxTextPages);
    } else {
        // With history off, the page is replaced in place, which also sets its two script values
        // back to 0.
        entry.pages.front() = TextPage{};
    }
}

}  // namespace lumo::subsystem::components::syscalls
