// The translation state: host-supplied translations shown in place of the game's text or beside it.
// One record keeps the prepared overlay (a JSON document of source-to-translation tables), the live
// translations the host submitted, the requests the engine publishes for lines and other texts that
// still need one, and the display switches. It has no lock of its own: it lives in the TextManager
// inside the World and every caller holds the World's write lock.
//
// Keys are normal forms of texts (plain text, "\r\n" and lone "\r" as "\n", trimmed), so that a reply
// to a request lands under the key the display looks up.
#pragma once

#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline translation {

enum class TranslationMode : uint8_t {
    Translated = 0,  // only the translation
    Original = 1,    // the game's text
    Bilingual = 2,   // translation and original together, where the slot allows it
};

// Entry kinds a request carries: 0 a dialogue line, 1 a speaker name, 2 a short label, 3 other text.
inline constexpr uint8_t kEntryDialogue = 0;
inline constexpr uint8_t kEntrySpeaker = 1;
inline constexpr uint8_t kEntryLabel = 2;
inline constexpr uint8_t kEntryInterface = 3;

// Bounds of the request side: texts waiting for a batch, texts per batch, upcoming lines per line
// request.
inline constexpr size_t kTranslationQueueLimit = 64;
inline constexpr size_t kTranslationBatchLimit = 16;
inline constexpr size_t kTranslationNextLimit = 4;
// Largest overlay or submission document taken (bytes).
inline constexpr size_t kTranslationDocumentLimit = size_t{64} << 20;

// What the tables of one record may hold. A full translation of the longest games (a few hundred
// thousand lines, tens of MiB) stays far below every bound; they exist so that a hostile or broken
// document, or a host that floods submissions, cannot take the memory of the process.
struct TranslationLimits {
    // Keys in each live table and in the unanswered set (2^18); once one is full, replies that
    // would need a new key are not kept and no new requests are raised (warned once).
    size_t live_entries = size_t{1} << 18;
    // Keys in both overlay tables together, raw and normalised (2^20 = 1,048,576), and the bytes of
    // their key and value texts (128 MiB); a document that needs more keeps what fits, with a warning
    // naming the file.
    size_t overlay_entries = size_t{1} << 20;
    size_t overlay_text_bytes = size_t{128} << 20;
};

// Parses a display mode name ("translated"/"replace", "original", "bilingual"/"compare"): trimmed, ASCII
// letters case-insensitive; anything else gives none.
std::optional<TranslationMode> parse_translation_mode(std::string_view text);

// What a mode change or a submission hands to the text manager.
struct TranslationUpdate {
    // A setting that is left as it was, cleared, or set to a text.
    struct Change {
        enum class Kind : uint8_t { Unchanged, Cleared, Set };
        Kind kind = Kind::Unchanged;
        std::string value;
        static Change cleared() { return {Kind::Cleared, {}}; }
        static Change set(std::string v) { return {Kind::Set, std::move(v)}; }
        bool unchanged() const { return kind == Kind::Unchanged; }
        bool operator==(const Change&) const = default;
    };
    std::optional<std::string> fonts_dir;
    Change font_path;
    Change target_language;
    uint32_t face_index = 0;
    bool changed = false;          // every text slot with content must be laid out again
    bool request_changed = false;  // the request document changed
};

// Where upcoming script lines are read from: the loaded byte code (shared with the script parser).
struct ScriptLookahead {
    std::shared_ptr<const std::vector<uint8_t>> code;
    uint64_t code_end = 0;  // the smaller of the header's end of code and the buffer's length
    utils::Nls code_page = utils::Nls::ShiftJIS;
};

struct QueuedText {
    std::string source;
    uint8_t entry_kind = 0;
};
struct PendingUnit {
    std::string source;
    std::vector<std::string> next;
    std::optional<std::string> speaker;
    uint64_t serial = 0;
    uint64_t generation = 0;
};
struct BatchItem {
    std::string id;
    std::string source;
    uint8_t entry_kind = 0;
};
struct PendingBatch {
    std::vector<BatchItem> items;
    uint64_t serial = 0;
    uint64_t generation = 0;
};
struct CurrentLine {
    std::string text;
    std::optional<std::string> speaker;
    std::vector<std::string> next;
};

// A translated slot text, and the untranslated key text for the bilingual display.
struct DisplayText {
    std::string translated;
    std::optional<std::string> original;
};

using TranslationTable = std::map<std::string, std::string, std::less<>>;

struct Translation {
    TranslationTable overlay_dialogue;
    TranslationTable overlay_strings;
    TranslationTable live_dialogue;
    TranslationTable live_strings;
    std::set<std::string, std::less<>> unanswered;
    std::deque<QueuedText> queue;
    std::set<std::string, std::less<>> queued;
    std::optional<PendingUnit> pending_unit;
    std::optional<PendingBatch> pending_batch;
    std::optional<CurrentLine> current_line;
    std::string request_json;
    std::optional<ScriptLookahead> lookahead;
    uint64_t generation = 0;
    uint64_t serial_counter = 0;
    uint64_t last_published_serial = 0;
    bool enabled = false;
    bool shown = false;
    bool request_ready = false;
    TranslationMode mode = TranslationMode::Translated;
    std::optional<std::string> target_language;
    std::optional<std::string> source_language;
    TranslationLimits limits;
    // A live table or the unanswered set refused a new key: the record neither keeps new live
    // translations nor asks for them until a new generation empties the tables.
    bool live_full = false;

    // ---- state and modes
    // Translations are shown and there is something to show them from (live requests or an overlay).
    bool is_active() const;
    // The host's switch: requests live (`enabled`), translations displayed (`shown`), and the host's
    // generation (0: none given; another non-zero value forgets what was learnt live).
    TranslationUpdate set_mode(bool enabled, bool shown, uint64_t generation);
    // Whether a request with a new serial was published since the last call; clears the flag.
    bool take_request_ready();

    // ---- lookups (none unless active and some table holds entries)
    // A dialogue line by its key, then its raw and trimmed forms: live then overlay dialogue, then
    // live then overlay strings.
    std::optional<std::string_view> lookup_line(std::string_view raw, std::string_view key) const;
    // A name or label: strings tables first; "【name】" is also found by its inner name.
    std::optional<std::string> lookup_name(std::string_view name) const;
    // What a slot shows for its text: the line, a name, or a speaker prefix and body translated apart.
    std::optional<DisplayText> display_text(std::string_view text, bool allow_bilingual) const;

    // ---- overlay
    // Replaces both overlay tables with the document's "dialogue", "strings" and "entries"; the number
    // of entries read, or the error "invalid translation overlay JSON: ..." (nothing changes then).
    // The document is read as a stream, never held whole as a tree; the tables keep at most what
    // `limits` allow. A root that is not an object, a member of those three that is not an object,
    // members whose values are not strings and a document beyond the limits are warned about, naming
    // `origin` (the file).
    Result<uint64_t> load_overlay(std::string_view document, std::string_view origin = "(text)");

    // ---- submissions
    // One "submit_translation" document from the host: configuration, prefetch, batch or line reply.
    Result<TranslationUpdate> submit(std::string_view document);

    // ---- requests
    // Records the printed dialogue line as the current line and raises (or amends) a line request when
    // the line or its speaker still needs a translation; whether a request was raised or amended.
    bool note_line(std::string_view line, std::optional<std::string_view> speaker,
                   const std::vector<std::string>& upcoming);
    // Queues an interface text for a batch request; whether the published request changed.
    bool queue_text(std::string_view text, uint8_t entry_kind);
    // Makes a batch of up to 16 queued texts when none is pending.
    void flush_batch();
    // Rewrites the published request document; whether it changed.
    bool refresh_request();
    // Up to `max` dialogue-like string literals the script pushes after the literal at `offset`.
    static std::vector<std::string> upcoming_lines(const ScriptLookahead& lookahead, uint32_t offset,
                                                   std::string_view printed, size_t max);

private:
    // The four kinds of submission, after the members every kind reads; each adds to `update`.
    void submit_prefetch(const nlohmann::json& root, TranslationUpdate& update);
    void submit_config(const nlohmann::json& root, TranslationUpdate& update);
    // Only while a batch is pending, the document answering it.
    void submit_batch_reply(const nlohmann::json& root, TranslationUpdate& update);
    // `root` is null for a document that is not an object or is empty: an answer without a translation.
    void submit_line_reply(const nlohmann::json* root, uint64_t serial, TranslationUpdate& update);

    uint64_t next_serial();
    // Stores a live translation; false (and `live_full` set, warned once) when the table is full.
    bool store_live(TranslationTable& table, const std::string& key, const std::string& value);
    void add_unanswered(const std::string& key);
    void note_live_full();
    bool has_any_table() const;
    void drop_requests();
};

// Reads a prepared overlay file whole as UTF-8 text (at most kTranslationDocumentLimit bytes); fails
// with "read translation overlay <path>: <cause>".
Result<std::string> read_overlay_file(const std::string& path);

}  // namespace lumo::subsystem::resources::text_manager::inline translation
