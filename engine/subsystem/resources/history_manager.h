// The message history (backlog): the last 100 messages with speaker name, text and a number, newest
// first. While the list is empty the setters change a pending entry, which the next push_entry
// discards. Save states store and restore the whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {

struct HistoryEntry {
    std::optional<std::string> name;  // the speaker (the script's text bytes)
    std::optional<std::string> text;  // the message
    std::optional<int32_t> number;    // a value the script attaches (a voice number, say)
    bool operator==(const HistoryEntry&) const = default;
};

struct HistoryManager {
    static constexpr size_t kMaxEntries = 100;

    std::vector<HistoryEntry> entries;  // newest first, at most 100
    HistoryEntry pending;               // the current entry while the list is empty
    uint64_t text_counter = 0;          // +1 (saturating) whenever a text is set

    // Starts a new message: an empty entry at the front (the oldest dropped beyond 100) and the
    // pending entry emptied.
    void push_entry();
    // The entry the setters change: the newest, or the pending entry while the list is empty.
    HistoryEntry& current();
    const HistoryEntry& current() const;

    void set_name(std::string name) { current().name = std::move(name); }
    // Sets the current text and counts it in `text_counter`.
    void set_text(std::string text);
    void set_number(int32_t number) { current().number = number; }

    // Copies of entry `index` (0 = newest); none when out of range or not set. The pending entry is
    // never returned.
    std::optional<std::string> text_at(size_t index) const;
    std::optional<std::string> name_at(size_t index) const;
    std::optional<int32_t> number_at(size_t index) const;

    bool operator==(const HistoryManager&) const = default;
};

}  // namespace lumo::subsystem::resources
