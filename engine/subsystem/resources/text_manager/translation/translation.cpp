/*
 * Finds translations for displayed text and works out which texts to ask the host for. Live
 * tables, filled by submitted replies, are searched along with overlay tables, filled from a JSON
 * document. note_line makes a pending unit for the current line, queue_text feeds a queue that
 * flush_batch turns into one pending batch at a time, and refresh_request renders one of them as
 * the request document, the unit first. submit routes a reply to what is pending, stores its texts
 * and marks those left without a translation so they are not asked for again. A new generation
 * clears the live side and keeps the overlay.
 */
#include "engine/subsystem/resources/text_manager/translation/translation.h"

#include "engine/subsystem/resources/text_manager/translation/filters.h"
#include "engine/utils/read_file.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/ascii.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline translation {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager::translation";

// Byte-code opcodes the read-ahead knows: the string push, and the ones that leave the function.
constexpr uint8_t kOpPushString = 14;
// The two limits bound one scan of upcoming_lines: bytes past the printed string, and instructions
// read.
constexpr size_t kLookaheadWindow = 3072;
constexpr size_t kLookaheadSteps = 512;

// The view points into the table's own value, so it holds only until that entry is replaced or
// erased.
std::optional<std::string_view> find_in(const TranslationTable& table, std::string_view key) {
    if (table.empty()) return std::nullopt;
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return std::string_view(it->second);
}

size_t code_point_count(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) utils::next_code_point(text, i);
    return n;
}

// The reader's own description of a parse error, with the line and column of the failing byte.
std::string describe_parse_error(std::string_view what, size_t byte, std::string_view text) {
    // Cuts the library's own position prefix, everything up to the ": " that follows its last
    // "column ", because the position is worked out again below. A message without that pattern is
    // kept whole.
    const size_t column = what.rfind("column ");
    if (column != std::string_view::npos) {
        const size_t colon = what.find(": ", column);
        if (colon != std::string_view::npos) what = what.substr(colon + 2);
    }
    const size_t upto = std::min<size_t>(byte == 0 ? 0 : byte - 1, text.size());
    size_t line = 1, col = 0;
    for (size_t i = 0; i < upto; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return fmt::format("{} at line {} column {}", what, line, col + 1);
}

Result<Json> parse_document(std::string_view text, std::string_view what) {
    if (text.size() > kTranslationDocumentLimit) {
        return Error::format("{} too large: {} bytes (limit {})", what, text.size(), kTranslationDocumentLimit);
    }
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        return Error::format("invalid {} JSON: {}", what, describe_parse_error(e.what(), e.byte, text));
    } catch (const std::exception& e) {
        return Error::format("invalid {} JSON: {}", what, e.what());
    }
}

std::string dump(const Json& json) {
    // Invalid UTF-8 in a text is replaced by U+FFFD; the default handler would throw instead, and
    // a request could not be written.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The pointer refers into `root` and is good only while that document lives and is not changed.
const Json* member(const Json& root, const char* name) {
    if (!root.is_object()) return nullptr;
    auto it = root.find(name);
    return it == root.end() ? nullptr : &*it;
}

// A JSON number written without sign, fraction or exponent.
std::optional<uint64_t> unsigned_member(const Json& root, const char* name) {
    const Json* m = member(root, name);
    if (m == nullptr || !m->is_number_unsigned()) return std::nullopt;
    return m->get<uint64_t>();
}

std::optional<std::string> string_member(const Json& root, const char* name) {
    const Json* m = member(root, name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The first of the named members that is present; its value when that is a non-empty string.
std::optional<std::string> first_text(const Json& root, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const Json* m = member(root, name);
        if (m == nullptr) continue;
        if (m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
        // A present but unusable member ends the search: {"text": "", "translated": "x"} yields
        // nothing, since "text" is found first. Callers take that as a reply without a
        // translation.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    return std::string(utils::trim_unicode_white_space(text));
}

// What one overlay may still take: keys and bytes of key and value text, shared by the members read
// from the document and the keys derived from them.
struct OverlayBudget {
    size_t keys_left = 0;
    size_t bytes_left = 0;
    // Stays set once a key was refused, even if give_back later makes room, so the warning still
    // appears at the end of the load.
    bool exhausted = false;

    // Takes one key of `bytes` bytes; false (and exhausted) when it does not fit.
    bool take(size_t bytes) {
        // Both limits are tested before either is charged, so a refused key costs nothing.
        if (keys_left == 0 || bytes > bytes_left) {
            exhausted = true;
            return false;
        }
        --keys_left;
        bytes_left -= bytes;
        return true;
    }
    void give_back(size_t keys, size_t bytes) {
        keys_left += keys;
        bytes_left += bytes;
    }
};

// Reads an overlay document as a stream of events, keeping only the string members of the root's
// "dialogue", "strings" and "entries" objects, within the budget. A tree of the whole document would
// cost twenty times its size and more; this costs what is kept. Duplicate names keep their last value,
// and a member of the root given twice counts with its last value, as a JSON object reads.
class OverlayReader final : public nlohmann::json_sax<Json> {
public:
    // These values index both `kNames` and `sections`, so the order of all three must agree. kNone
    // lies one past the last section and must be ruled out before indexing.
    static constexpr size_t kDialogue = 0, kStrings = 1, kEntries = 2, kNone = 3;
    static constexpr std::array<std::string_view, 3> kNames = {"dialogue", "strings", "entries"};

    struct Section {
        TranslationTable table;
        size_t bytes = 0;              // key and value bytes of `table`
        std::string_view wrong_kind;   // the last value of this member was not an object: its kind
        size_t not_strings = 0;        // members skipped because their value is not a string
    };

    // The limits are kept by reference for the warning and must outlive the reader.
    explicit OverlayReader(const TranslationLimits& limits)
        : budget{limits.overlay_entries, limits.overlay_text_bytes}, limits_(limits) {}

    std::array<Section, 3> sections;
    OverlayBudget budget;
    std::string_view root_kind = "an object";
    std::string error_what;
    size_t error_byte = 0;

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("a boolean"); }
    bool number_integer(number_integer_t) override { return value("a number"); }
    bool number_unsigned(number_unsigned_t) override { return value("a number"); }
    bool number_float(number_float_t, const string_t&) override { return value("a number"); }
    bool binary(binary_t&) override { return value("binary data"); }
    bool string(string_t& text) override {
        // Depth 2 with an open section means a direct member of "dialogue", "strings" or
        // "entries". In {"strings":{"a":"b","c":{"d":"e"}}} "b" is kept, the object under "c"
        // counts as not a string, and "e" at depth 3 is passed over.
        if (depth_ == 2 && open_ != kNone) {
            add(std::move(text));
            return true;
        }
        return value("a string");
    }
    bool start_object(std::size_t) override {
        // Opening a section drops what an earlier member of the same name left. An object under an
        // unknown root member opens nothing, so its contents are ignored while the depth is still
        // tracked.
        if (depth_ == 1 && member_ != kNone) {
            restart(member_);
            open_ = member_;
        } else if (depth_ != 1) {
            (void)value("an object");
        }
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            // Reset for each root member; otherwise the value of an unknown name would be credited
            // to the section named before it.
            member_ = kNone;
            for (size_t i = 0; i < kNames.size(); ++i) {
                if (name == kNames[i]) member_ = i;
            }
        } else if (depth_ == 2 && open_ != kNone) {
            key_ = std::move(name);
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        // Only the return to depth 1 closes the section. Leaving an object nested inside it goes
        // from 3 to 2 and keeps it open.
        if (depth_ == 1) open_ = kNone;
        return true;
    }
    bool start_array(std::size_t) override {
        (void)value("an array");
        // An array raises the depth without setting `open_`, so strings inside one are not
        // mistaken for members, whether the array is the root, a section's value or a member of a
        // section.
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error_what = e.what();
        error_byte = position;
        // Returning false makes sax_parse stop and report failure; load_overlay then builds its
        // error from the two fields saved here.
        return false;
    }

    // Warnings about the document's shape: a root that is not an object, a section that is not an
    // object, members that are not strings.
    void warn_about_shape(std::string_view origin) const {
        if (root_kind != "an object") {
            LOG_WARN(kTarget, "translation overlay {}: the document is {}, not an object; it holds no translations",
                     origin, root_kind);
            return;
        }
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& section = sections[i];
            if (!section.wrong_kind.empty()) {
                LOG_WARN(kTarget, "translation overlay {}: \"{}\" is {}, not an object; it is skipped", origin,
                         kNames[i], section.wrong_kind);
            }
            if (section.not_strings > 0) {
                LOG_WARN(kTarget, "translation overlay {}: {} member(s) of \"{}\" are not strings; they are skipped",
                         origin, section.not_strings, kNames[i]);
            }
        }
    }

    // The warning when the budget ran out, while reading or while deriving keys.
    void warn_about_limits(std::string_view origin) const {
        if (!budget.exhausted) return;
        LOG_WARN(kTarget,
                 "translation overlay {}: the translation tables are full ({} keys or {} bytes of text at most); "
                 "the rest of the document is left out",
                 origin, limits_.overlay_entries, limits_.overlay_text_bytes);
    }

private:
    // A value that is not a kept string: its meaning depends on where it stands.
    bool value(std::string_view kind) {
        // Depth 0 is the root itself, depth 1 the value of a root member, depth 2 a member of a
        // section. Deeper values belong to something already counted or ignored.
        if (depth_ == 0) {
            root_kind = kind;
        } else if (depth_ == 1 && member_ != kNone) {
            restart(member_);
            sections[member_].wrong_kind = kind;
        } else if (depth_ == 2 && open_ != kNone) {
            ++sections[open_].not_strings;
        }
        return true;
    }

    // A section given again replaces what was read of it before.
    void restart(size_t i) {
        Section& section = sections[i];
        budget.give_back(section.table.size(), section.bytes);
        // A fresh Section also clears the wrong kind and the skipped count, so warnings describe
        // only the last value given.
        section = Section{};
    }

    void add(std::string text) {
        Section& section = sections[open_];
        if (auto it = section.table.find(key_); it != section.table.end()) {
            // A name given twice: its last value counts.
            const size_t old_size = it->second.size();
            // The old entry is refunded and erased before the new one is charged. With a 2-byte
            // key, a 5-byte value gives back 7 and a 3-byte successor takes 5. If the successor
            // does not fit, the old value is gone as well.
            budget.give_back(1, key_.size() + old_size);
            section.bytes -= key_.size() + old_size;
            section.table.erase(it);
        }
        if (!budget.take(key_.size() + text.size())) return;
        section.bytes += key_.size() + text.size();
        // `key_` is moved from here; the next key event fills it again before another string of
        // the section can arrive.
        section.table.emplace(std::move(key_), std::move(text));
    }

    const TranslationLimits& limits_;
    size_t depth_ = 0;
    size_t member_ = kNone;  // the section named by the root member being read
    size_t open_ = kNone;    // the section whose object is being read
    std::string key_;
};

}  // namespace

// Case and outer white space do not matter: " Replace " gives Translated. An unknown word gives
// nothing, and submit_config then leaves the mode as it was.
std::optional<TranslationMode> parse_translation_mode(std::string_view text) {
    const std::string mode = utils::ascii_lower(utils::trim_unicode_white_space(text));
    if (mode == "translated" || mode == "replace") return TranslationMode::Translated;
    if (mode == "original") return TranslationMode::Original;
    if (mode == "bilingual" || mode == "compare") return TranslationMode::Bilingual;
    return std::nullopt;
}

// ---- state and modes

bool Translation::is_active() const {
    // An overlay alone is enough for showing translations. Requests are stricter: note_line and
    // queue_text also demand `enabled`.
    return shown && (enabled || !overlay_dialogue.empty() || !overlay_strings.empty());
}

bool Translation::has_any_table() const {
    return !live_dialogue.empty() || !live_strings.empty() || !overlay_dialogue.empty() || !overlay_strings.empty();
}

uint64_t Translation::next_serial() {
    // Stops at the largest value instead of wrapping to 0, which replies use to mean that no
    // serial was given.
    if (serial_counter < std::numeric_limits<uint64_t>::max()) ++serial_counter;
    return serial_counter;
}

// Leaves `request_json` as it was, so the caller has to run refresh_request afterwards to withdraw
// the published document.
void Translation::drop_requests() {
    pending_unit.reset();
    pending_batch.reset();
    queue.clear();
    queued.clear();
}

// Returns whether the table now holds the value, not whether it differs from before. An existing
// key can still be replaced when the table is full.
bool Translation::store_live(TranslationTable& table, const std::string& key, const std::string& value) {
    if (auto it = table.find(key); it != table.end()) {
        it->second = value;
        return true;
    }
    if (table.size() >= limits.live_entries) {
        note_live_full();
        return false;
    }
    table.emplace(key, value);
    return true;
}

// Keys in this set are not asked for again until a later line reply brings their translation or
// the generation changes. The set shares the entry limit of the live tables, so filling it stops
// requests too.
void Translation::add_unanswered(const std::string& key) {
    if (unanswered.contains(key)) return;
    if (unanswered.size() >= limits.live_entries) {
        note_live_full();
        return;
    }
    unanswered.insert(key);
}

void Translation::note_live_full() {
    // Logs once per generation; set_mode lowers the flag when it clears the tables.
    if (live_full) return;
    live_full = true;
    LOG_WARN(kTarget,
             "live translations: a table holds {} entries, its limit; new translations are not kept and no "
             "more texts are requested until the translation generation changes",
             limits.live_entries);
}

TranslationUpdate Translation::set_mode(bool enabled_now, bool shown_now, uint64_t generation_now) {
    const bool was_active = is_active();
    const bool old_shown = shown;
    // Noting the current line again publishes its request itself: compare with the document before.
    const std::string old_request = request_json;
    bool new_generation = false;
    // Generation 0 means that the caller names none. With 3 in force, 0 and 3 keep the live texts,
    // while 4 drops them together with the unanswered keys and the requests, which belong to the
    // old generation. The overlay tables stay.
    if (generation_now != 0 && generation_now != generation) {
        generation = generation_now;
        new_generation = true;
        live_dialogue.clear();
        live_strings.clear();
        unanswered.clear();
        live_full = false;
        drop_requests();
    }
    enabled = enabled_now;
    shown = shown_now;
    if (!shown) {
        // Hiding overwrites the mode, so showing again starts with Translated even if Bilingual
        // was in force before.
        mode = TranslationMode::Original;
        drop_requests();
    } else {
        if (mode != TranslationMode::Bilingual) mode = TranslationMode::Translated;
        if (!enabled) {
            drop_requests();
        } else if (!pending_unit && current_line) {
            // A copy, because note_line may assign `current_line` and its arguments should not
            // refer into it.
            const CurrentLine line = *current_line;
            std::optional<std::string_view> speaker;
            if (line.speaker) speaker = *line.speaker;
            note_line(line.text, speaker, line.next);
        }
    }
    TranslationUpdate update;
    update.changed = is_active() != was_active || new_generation || shown != old_shown;
    update.request_changed = refresh_request() || request_json != old_request;
    return update;
}

bool Translation::take_request_ready() {
    // Reading lowers the flag, so each raised request is reported to one caller only.
    const bool ready = request_ready;
    request_ready = false;
    return ready;
}

// ---- lookups

std::optional<std::string_view> Translation::lookup_line(std::string_view raw, std::string_view key) const {
    if (!is_active() || !has_any_table()) return std::nullopt;
    const std::string normal = normalize_newlines(key);
    // The candidate is the outer loop: the normalised key found in the last table still beats the
    // raw text found in the first. Within one candidate live beats overlay, and dialogue beats
    // strings.
    const std::string_view candidates[] = {normal, raw, utils::trim_unicode_white_space(raw)};
    for (std::string_view c : candidates) {
        if (c.empty()) continue;
        for (const TranslationTable* table : {&live_dialogue, &overlay_dialogue, &live_strings, &overlay_strings}) {
            if (auto found = find_in(*table, c)) return found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Translation::lookup_name(std::string_view name) const {
    if (!is_active() || !has_any_table()) return std::nullopt;
    auto find_name = [&](std::string_view key) -> std::optional<std::string_view> {
        // For names the strings tables come before the dialogue tables, the reverse of
        // lookup_line, so a word that is both a name and a spoken line can have two translations.
        for (const TranslationTable* table : {&live_strings, &overlay_strings, &live_dialogue, &overlay_dialogue}) {
            if (auto found = find_in(*table, key)) return found;
        }
        return std::nullopt;
    };
    const std::string normal = normalize_newlines(name);
    for (std::string_view c : {name, std::string_view(normal)}) {
        if (c.empty()) continue;
        if (auto found = find_name(c)) return std::string(*found);
    }
    constexpr std::string_view kOpen = "\xE3\x80\x90", kClose = "\xE3\x80\x91";
    const std::string_view n = normal;
    if (n.size() >= kOpen.size() + kClose.size() && n.starts_with(kOpen) && n.ends_with(kClose)) {
        const std::string_view inner =
            utils::trim_unicode_white_space(n.substr(kOpen.size(), n.size() - kOpen.size() - kClose.size()));
        if (!inner.empty()) {
            // The inner name is looked up without its brackets and wrapped again: if "太郎" maps to
            // "Taro", "【太郎】" gives "【Taro】". This newly built text is why the method returns a
            // string and not a view.
            if (auto found = find_name(inner)) return fmt::format("\xE3\x80\x90{}\xE3\x80\x91", *found);
        }
    }
    return std::nullopt;
}

std::optional<DisplayText> Translation::display_text(std::string_view text, bool allow_bilingual) const {
    if (!is_active() || !has_any_table()) return std::nullopt;
    const std::string key = plain_trimmed_text(text);
    if (key.empty()) return std::nullopt;
    std::optional<std::string> translated;
    // The whole text is tried as a line, then as a name, and only then split, so an entry for the
    // full "【speaker】line" wins over entries for its parts.
    if (auto line = lookup_line(text, key)) {
        translated = std::string(*line);
    } else if (auto name = lookup_name(key)) {
        translated = std::move(name);
    } else {
        const SpeakerSplit split = split_speaker(key);
        if (!split.speaker) return std::nullopt;
        const auto body = lookup_line(split.line, split.line);
        const auto speaker = lookup_name(*split.speaker);
        // One translated half is enough; the other keeps its source text. "【A】Hello" with only A
        // known as B becomes "【B】", a line feed and "Hello".
        if (!body && !speaker) return std::nullopt;
        translated = fmt::format("\xE3\x80\x90{}\xE3\x80\x91\n{}", speaker ? std::string_view(*speaker) : *split.speaker,
                                 body ? *body : split.line);
    }
    DisplayText out{std::move(*translated), std::nullopt};
    if (allow_bilingual && mode == TranslationMode::Bilingual) out.original = key;
    return out;
}

// ---- overlay

Result<uint64_t> Translation::load_overlay(std::string_view document, std::string_view origin) {
    if (document.size() > kTranslationDocumentLimit) {
        return Error::format("translation overlay too large: {} bytes (limit {})", document.size(),
                             kTranslationDocumentLimit);
    }
    OverlayReader reader(limits);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(document.begin(), document.end(), &reader);
    } catch (const std::exception& e) {
        return Error::format("invalid translation overlay JSON: {}", e.what());
    }
    if (!parsed) {
        return Error::format("invalid translation overlay JSON: {}",
                             describe_parse_error(reader.error_what, reader.error_byte, document));
    }
    reader.warn_about_shape(origin);
    auto& sections = reader.sections;
    // The tables are replaced only after a complete parse, so a document with a syntax error
    // leaves the previous overlay in force.
    overlay_dialogue = std::move(sections[OverlayReader::kDialogue].table);
    overlay_strings = std::move(sections[OverlayReader::kStrings].table);
    const TranslationTable entries = std::move(sections[OverlayReader::kEntries].table);
    // Counted before any key is derived: the result is the number of members kept, and a key
    // present in two sections counts twice.
    const uint64_t count = overlay_dialogue.size() + overlay_strings.size() + entries.size();
    // The members of "entries" are copied into the tables below and then dropped: only the copies count.
    reader.budget.give_back(entries.size(), sections[OverlayReader::kEntries].bytes);

    // Raw keys are all in place before any normalised key, so a raw key always wins over a normalised
    // key derived from another member; among normalised keys the first in byte order wins.
    for (TranslationTable* table : {&overlay_dialogue, &overlay_strings}) {
        // Derived keys are gathered first so that the table is not changed while it is walked. The
        // text pointers rely on a table whose elements stay in place when others are inserted.
        std::vector<std::pair<std::string, const std::string*>> normalised;
        for (const auto& [raw, text] : *table) {
            std::string normal = plain_trimmed_text(raw);
            if (!normal.empty() && normal != raw) normalised.emplace_back(std::move(normal), &text);
        }
        for (auto& [normal, text] : normalised) {
            // The presence test comes first, so a key that is already there is not charged to the
            // budget.
            if (table->contains(normal) || !reader.budget.take(normal.size() + text->size())) continue;
            table->emplace(std::move(normal), *text);
        }
    }
    for (const auto& [raw, text] : entries) {
        const std::string normal = plain_trimmed_text(raw);
        // Each entry goes into both tables but does not replace a key found there. An entry " Yes
        // " can add up to four keys: " Yes " and "Yes" in dialogue, and the same two in strings.
        for (TranslationTable* table : {&overlay_dialogue, &overlay_strings}) {
            if (!table->contains(raw) && reader.budget.take(raw.size() + text.size())) table->emplace(raw, text);
            if (!normal.empty() && normal != raw && !table->contains(normal) &&
                reader.budget.take(normal.size() + text.size())) {
                table->emplace(normal, text);
            }
        }
    }
    reader.warn_about_limits(origin);
    // An overlay with content turns display on and keeps Bilingual. One without members still
    // replaces the old tables but leaves display and mode alone.
    if (count > 0) {
        shown = true;
        if (mode == TranslationMode::Original) mode = TranslationMode::Translated;
    }
    return count;
}

Result<std::string> read_overlay_file(const std::string& path) {
    auto fail = [&](std::string_view cause) { return Error::format("read translation overlay {}: {}", path, cause); };
    auto bytes = utils::read_whole_file(path, kTranslationDocumentLimit);
    if (bytes.is_error()) return fail(bytes.error().message(kTranslationDocumentLimit));
    std::string text(bytes.value().begin(), bytes.value().end());
    // Checked before the text reaches the parser, so the error names the file instead of a JSON
    // position.
    if (!utils::is_valid_utf8(std::string_view(text))) return fail("stream did not contain valid UTF-8");
    return text;
}

// ---- submissions

Result<TranslationUpdate> Translation::submit(std::string_view document) {
    auto parsed = parse_document(document, "submit_translation");
    if (!parsed) return std::move(parsed).error();
    const Json& root = parsed.value();
    TranslationUpdate update;
    // A root that is not an object, or an empty one, answers a pending line request without a translation.
    if (!root.is_object() || root.empty()) {
        submit_line_reply(nullptr, 0, update);
        return update;
    }

    // A submission for another generation than the one in force is stale.
    if (auto g = unsigned_member(root, "generation"); g && *g != 0 && generation != 0 && *g != generation) {
        return update;
    }
    if (auto target = string_member(root, "target_language")) {
        std::string value = trimmed(*target);
        if (value.empty()) {
            if (target_language) {
                target_language.reset();
                update.target_language = TranslationUpdate::Change::cleared();
            }
        } else if (value != target_language) {
            // An unset language compares unequal to any text, so the first value is reported as a
            // change too; repeating the same value is not.
            target_language = value;
            update.target_language = TranslationUpdate::Change::set(std::move(value));
        }
    }
    if (auto source = string_member(root, "source_language")) {
        std::string value = trimmed(*source);
        if (value.empty()) {
            source_language.reset();
        } else {
            source_language = std::move(value);
        }
    }

    const std::string kind = string_member(root, "kind").value_or("");
    if (kind == "prefetch") {
        submit_prefetch(root, update);
        return update;
    }
    if (kind == "config") {
        submit_config(root, update);
        return update;
    }
    const uint64_t serial = unsigned_member(root, "serial").value_or(0);
    // A missing or zero serial matches the pending batch. With another serial the document goes to
    // submit_line_reply, which compares it with the pending unit; both kinds of request draw on
    // one counter.
    if ((kind == "batch" || member(root, "items") != nullptr) && pending_batch &&
        (serial == 0 || serial == pending_batch->serial)) {
        submit_batch_reply(root, update);
    } else {
        submit_line_reply(&root, serial, update);
    }
    return update;
}

// Stores texts that were not asked for. It leaves pending requests alone, so one for the same text
// still waits for its own reply.
void Translation::submit_prefetch(const Json& root, TranslationUpdate& update) {
    const auto source = string_member(root, "source");
    const auto text = first_text(root, {"text", "translated", "translated_text"});
    if (source && !source->empty() && text) {
        const std::string key = normalize_newlines(*source);
        if (!key.empty()) {
            bool stored = store_live(live_dialogue, key, *text);
            // The call stands to the left of ||, so this store runs even when the previous one
            // succeeded.
            stored = store_live(live_strings, key, *text) || stored;
            // The text with its outer white space becomes a second dialogue key, because
            // lookup_line also tries raw text.
            if (trimmed(*source) != *source) stored = store_live(live_dialogue, *source, *text) || stored;
            update.changed = update.changed || stored;
        }
    }
    const auto speaker = string_member(root, "speaker");
    const auto speaker_source = string_member(root, "speaker_source");
    if (speaker && !speaker->empty() && speaker_source && !speaker_source->empty()) {
        if (store_live(live_strings, normalize_newlines(*speaker_source), *speaker)) update.changed = true;
    }
}

void Translation::submit_config(const Json& root, TranslationUpdate& update) {
    const bool was_active = is_active();
    const bool old_shown = shown;
    const TranslationMode old_mode = mode;
    if (const Json* m = member(root, "enabled"); m != nullptr && m->is_boolean()) enabled = m->get<bool>();
    const Json* mode_member = member(root, "display_mode");
    // "mode" is read only when "display_mode" is absent; a "display_mode" of the wrong type does
    // not fall back to it.
    if (mode_member == nullptr) mode_member = member(root, "mode");
    if (mode_member != nullptr && mode_member->is_string()) {
        if (auto parsed_mode = parse_translation_mode(mode_member->get_ref<const std::string&>())) {
            mode = *parsed_mode;
            shown = mode != TranslationMode::Original;
        }
    }
    if (const Json* m = member(root, "font_path")) {
        // Null and blank both clear the font, while a missing member or one of another type leaves
        // it unchanged.
        if (m->is_null()) {
            update.font_path = TranslationUpdate::Change::cleared();
        } else if (m->is_string()) {
            std::string path = trimmed(m->get_ref<const std::string&>());
            update.font_path = path.empty() ? TranslationUpdate::Change::cleared()
                                            : TranslationUpdate::Change::set(std::move(path));
        }
    }
    if (auto dir = string_member(root, "translation_fonts_dir")) {
        std::string value = trimmed(*dir);
        if (!value.empty()) update.fonts_dir = std::move(value);
    }
    if (auto overlay = string_member(root, "prepared_overlay_path")) {
        const std::string path = trimmed(*overlay);
        if (!path.empty()) {
            // A configuration ignores an overlay it cannot read or parse.
            if (auto text = read_overlay_file(path)) (void)load_overlay(text.value(), path);
        }
    }
    update.face_index = static_cast<uint32_t>(unsigned_member(root, "font_face_index").value_or(0));
    // Compared after the overlay was loaded, since load_overlay may itself turn display on and
    // alter the mode.
    update.changed = is_active() != was_active || !update.target_language.unchanged() || shown != old_shown ||
                     mode != old_mode || !update.font_path.unchanged();
    // Switching off here keeps pending requests: refresh_request only empties the document and
    // renders them again once display and requests are on. set_mode, by contrast, drops them.
    update.request_changed = refresh_request();
}

void Translation::submit_batch_reply(const Json& root, TranslationUpdate& update) {
    // Taken out first, since flush_batch starts nothing while a batch is pending. The views in
    // `by_id` point into this local copy, which lives to the end of the method.
    const PendingBatch batch = std::move(*pending_batch);
    pending_batch.reset();
    std::map<std::string_view, std::string_view> by_id;
    for (const BatchItem& item : batch.items) by_id[item.id] = item.source;
    std::set<std::string> answered;
    if (const Json* items = member(root, "items"); items != nullptr && items->is_array()) {
        for (const Json& element : *items) {
            if (!element.is_object()) continue;
            std::optional<std::string> source;
            if (auto id = string_member(element, "id")) {
                if (auto it = by_id.find(*id); it != by_id.end()) source = std::string(it->second);
            }
            // The id decides; the element's own "source" serves only when the id is missing or
            // unknown.
            if (!source) source = string_member(element, "source");
            if (!source) continue;
            const std::string key = normalize_newlines(*source);
            if (auto text = first_text(element, {"text", "translated", "translated_text"})) {
                if (store_live(live_strings, key, *text)) update.changed = true;
                // Counts as answered even if a full table refused the text, so the loop below does
                // not add it to the unanswered keys.
                answered.insert(key);
            } else if (!key.empty()) {
                add_unanswered(key);
            }
        }
    }
    // Covers items the reply left out, and all of them when "items" is missing or not an array.
    // Without this they could be asked for again and again.
    for (const BatchItem& item : batch.items) {
        const std::string key = normalize_newlines(item.source);
        if (!key.empty() && !answered.contains(key)) add_unanswered(key);
    }
    flush_batch();
    update.request_changed = refresh_request();
}

void Translation::submit_line_reply(const Json* root, uint64_t serial, TranslationUpdate& update) {
    std::optional<std::string> text, speaker;
    if (root != nullptr) {
        // Any "speaker" member, even an empty one, rules out "translated_speaker".
        text = first_text(*root, {"text", "translation", "translated", "translated_text"});
        speaker = member(*root, "speaker") != nullptr ? first_text(*root, {"speaker"})
                                                      : first_text(*root, {"translated_speaker"});
    }
    // Serial 0 matches whatever unit is pending. A late reply to a replaced unit carries the old
    // serial and lands here; its text is kept only if it names its "source".
    if (!pending_unit || (serial != 0 && serial != pending_unit->serial)) {
        // Unsolicited: kept under its own "source"; a pending request stays pending.
        if (root == nullptr) return;
        if (auto source = string_member(*root, "source"); source && text) {
            const std::string key = normalize_newlines(*source);
            if (!key.empty()) {
                bool stored = store_live(live_dialogue, key, *text);
                stored = store_live(live_strings, key, *text) || stored;
                update.changed = update.changed || stored;
            }
        }
        return;
    }
    // Moved out before the tables change, and the slot is emptied so that refresh_request below
    // can publish the waiting batch.
    const PendingUnit unit = std::move(*pending_unit);
    pending_unit.reset();
    if (text) {
        if (store_live(live_dialogue, unit.source, *text)) update.changed = true;
        // An earlier failure for the same key is forgotten, since a translation has now arrived.
        unanswered.erase(unit.source);
    } else {
        add_unanswered(unit.source);
    }
    if (unit.speaker) {
        if (speaker) {
            if (store_live(live_strings, *unit.speaker, *speaker)) update.changed = true;
            unanswered.erase(*unit.speaker);
        } else if (!text) {
            add_unanswered(*unit.speaker);
        }
    }
    flush_batch();
    update.request_changed = refresh_request();
}

// ---- requests

bool Translation::note_line(std::string_view line, std::optional<std::string_view> speaker_text,
                            const std::vector<std::string>& upcoming) {
    const std::string key = normalize_newlines(line);
    if (!qualifies_for_translation(key)) return false;
    std::optional<std::string> speaker;
    if (speaker_text) {
        // A hidden name such as "？？？太郎" becomes "？？？", holds no letter and so drops out: the
        // request does not reveal it.
        std::string name = mask_hidden_name(normalize_newlines(*speaker_text));
        if (qualifies_for_translation(name)) speaker = std::move(name);
    }
    std::vector<std::string> kept;
    for (const std::string& next : upcoming) {
        if (kept.size() == kTranslationNextLimit) break;
        std::string n = normalize_newlines(next);
        if (!n.empty() && n != key && qualifies_for_translation(n)) kept.push_back(std::move(n));
    }
    // Recorded even while requests are off, so that set_mode can ask for the line on screen once
    // they are on. The same line noted again only fills a missing speaker or missing upcoming
    // lines.
    if (!current_line || current_line->text != key) {
        current_line = CurrentLine{key, speaker, kept};
    } else {
        if (speaker && !current_line->speaker) current_line->speaker = speaker;
        if (!kept.empty() && current_line->next.empty()) current_line->next = kept;
    }
    if (!enabled || !shown) return false;

    // Done means translated or already refused. A request goes out while either the line or its
    // speaker is still open.
    const bool line_done = lookup_line(key, key).has_value() || unanswered.contains(key);
    const bool speaker_done = !speaker || lookup_name(*speaker).has_value() || unanswered.contains(*speaker);
    // With a full live table a reply could not be kept: asking would repeat on every print.
    if ((line_done && speaker_done) || live_full) return false;

    std::vector<std::string> wanted;
    for (std::string& n : kept) {
        if (!lookup_line(n, n)) wanted.push_back(std::move(n));
    }
    // For a unit already pending, only missing upcoming lines are added. The serial stays, so
    // refresh_request rewrites the document without raising the ready flag again.
    if (pending_unit && pending_unit->source == key && pending_unit->speaker == speaker) {
        if (pending_unit->next.empty() && !wanted.empty()) {
            pending_unit->next = std::move(wanted);
            refresh_request();
            return true;
        }
        return false;
    }
    // Replaces a unit still pending for another line; its reply then no longer matches by serial.
    pending_unit = PendingUnit{key, std::move(wanted), std::move(speaker), next_serial(), generation};
    refresh_request();
    return true;
}

// Returns whether the published document changed, so false can also mean that the text was queued
// behind other requests.
bool Translation::queue_text(std::string_view text, uint8_t entry_kind) {
    if (!enabled || !shown || live_full) return false;
    std::string key = normalize_newlines(text);
    if (!qualifies_for_translation(key)) return false;
    if (lookup_name(key)) return false;
    if (queued.contains(key) || unanswered.contains(key) || queue.size() >= kTranslationQueueLimit) return false;
    // The key stays in `queued` after flush_batch has taken the text, so a text enters the queue
    // once until drop_requests clears the set. A text turned away by a full queue is not recorded
    // and can be offered again.
    queued.insert(key);
    queue.push_back({std::move(key), entry_kind});
    flush_batch();
    return refresh_request();
}

void Translation::flush_batch() {
    // One batch is in flight at a time; further texts wait until a reply or drop_requests frees
    // the slot.
    if (pending_batch || queue.empty()) return;
    PendingBatch batch;
    batch.serial = next_serial();
    batch.generation = generation;
    const size_t n = std::min(kTranslationBatchLimit, queue.size());
    for (size_t i = 0; i < n; ++i) {
        QueuedText& q = queue.front();
        // The serial makes ids distinct between batches: batch 7 has "b7_0", "b7_1" and so on, and
        // submit_batch_reply maps them back to their sources.
        batch.items.push_back({fmt::format("b{}_{}", batch.serial, i), std::move(q.source), q.entry_kind});
        queue.pop_front();
    }
    pending_batch = std::move(batch);
}

bool Translation::refresh_request() {
    const std::string old = std::move(request_json);
    request_json.clear();
    if (!enabled || !shown) return !old.empty();
    std::optional<uint64_t> serial;
    // The unit hides a pending batch without dropping it; the batch is rendered once the unit is
    // gone.
    if (pending_unit) {
        Json doc = Json::object();
        doc["entry_kind"] = kEntryDialogue;
        doc["generation"] = pending_unit->generation;
        doc["kind"] = "unit";
        if (!pending_unit->next.empty()) doc["next"] = pending_unit->next;
        doc["rule"] = 0;
        doc["serial"] = pending_unit->serial;
        doc["source"] = pending_unit->source;
        if (pending_unit->speaker) doc["speaker"] = *pending_unit->speaker;
        request_json = dump(doc);
        serial = pending_unit->serial;
    } else if (pending_batch) {
        Json items = Json::array();
        for (const BatchItem& item : pending_batch->items) {
            items.push_back({{"entry_kind", item.entry_kind}, {"id", item.id}, {"rule", 0}, {"source", item.source}});
        }
        Json doc = Json::object();
        doc["generation"] = pending_batch->generation;
        doc["items"] = std::move(items);
        doc["kind"] = "batch";
        doc["serial"] = pending_batch->serial;
        request_json = dump(doc);
        serial = pending_batch->serial;
    }
    // The flag follows the serial, not the content. If unit 5 displaces batch 4 and is then
    // answered, batch 4 differs from the last published 5 and is announced again.
    if (serial && *serial != last_published_serial) {
        last_published_serial = *serial;
        request_ready = true;
    }
    return request_json != old;
}

std::vector<std::string> Translation::upcoming_lines(const ScriptLookahead& lookahead, uint32_t offset,
                                                     std::string_view printed, size_t max) {
    std::vector<std::string> lines;
    if (!lookahead.code) return lines;
    const std::vector<uint8_t>& code = *lookahead.code;
    const uint64_t end = std::min<uint64_t>(lookahead.code_end, code.size());
    // `offset` addresses the first byte of the printed string, so its opcode sits two bytes before
    // and its length one byte before. Anything else there means the code cannot be followed, and
    // no lines are returned.
    if (offset == 0 || max == 0 || offset < 2 || offset >= end || code[offset - 2] != kOpPushString) return lines;
    // With offset 100 and a length byte of 10 the scan starts at 110. The 64-bit sum cannot wrap.
    uint64_t i = uint64_t{offset} + code[offset - 1];
    if (i >= end) return lines;
    const uint64_t window_end = std::min<uint64_t>(end, i + kLookaheadWindow);
    std::vector<std::string> seen;
    // Seeds the duplicate test with the printed line. It is compared with normalised text, so it
    // matches only in that form.
    if (!printed.empty()) seen.emplace_back(printed);
    for (size_t steps = 0; lines.size() < max && steps < kLookaheadSteps; ++steps) {
        const uint8_t op = code[i];
        // The scan reads instructions in storage order and follows no jumps; these opcodes end it.
        if (op == 1 || op == 4 || op == 5 || op >= 40) break;
        uint64_t next = 0;
        if (op == kOpPushString) {
            if (i + 2 > end) break;
            const uint8_t length = code[i + 1];
            next = i + 2 + length;
            // A string reaching past the code ends the scan before its bytes are touched. A push
            // at 110 with length 6 holds its text in 112 to 117 and continues at 118.
            if (next > end) break;
            std::string_view bytes(reinterpret_cast<const char*>(code.data() + i + 2), length);
            bytes = bytes.substr(0, bytes.find('\0'));
            if (!bytes.empty()) {
                // A dialogue line may begin with "？" ("？　どうしたの？"); a name hidden behind a run of
                // them ("？？？太郎") must not go out.
                std::string text = plain_trimmed_text(utils::nls_decode(lookahead.code_page, bytes).text);
                const bool hidden_name = text.starts_with("？？") && mask_hidden_name(text) != text;
                // Texts of three characters or fewer are passed over, counted in code points after
                // markup and outer white space are gone.
                if (!hidden_name && code_point_count(text) > 3 && qualifies_for_translation(text) &&
                    std::find(seen.begin(), seen.end(), text) == seen.end()) {
                    seen.push_back(text);
                    lines.push_back(std::move(text));
                }
            }
        } else if (op == 2 || op == 6 || op == 7 || op == 10 || op == 13) {
            // This and the branches below skip operands of four, two, one or no bytes after the
            // opcode. A wrong size would make the scan read operand bytes as opcodes.
            next = i + 5;
        } else if (op == 3 || op == 11 || op == 15 || op == 17 || op == 21 || op == 23) {
            next = i + 3;
        } else if (op == 12 || op == 16 || op == 18 || op == 22 || op == 24) {
            next = i + 2;
        } else {
            next = i + 1;
        }
        // `window_end` does not exceed the code size, so the opcode read at the top of the loop
        // stays in range.
        if (next >= window_end) break;
        i = next;
    }
    return lines;
}

}  // namespace lumo::subsystem::resources::text_manager::inline translation
