/*
 * Keeps the message backlog newest first; the setters write through current(), which switches from
 * the pending entry to the front of the list after the first push, while the indexed readers look
 * at the list alone.
 */
#include "engine/subsystem/resources/history_manager.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

void HistoryManager::push_entry() {
    entries.insert(entries.begin(), HistoryEntry{});
    // With 100 entries stored, the insert makes 101 and this cuts index 100, the oldest.
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    pending = HistoryEntry{};
}

HistoryEntry& HistoryManager::current() { return entries.empty() ? pending : entries.front(); }

const HistoryEntry& HistoryManager::current() const { return entries.empty() ? pending : entries.front(); }

void HistoryManager::set_text(std::string text) {
    current().text = std::move(text);
    // Stops at the maximum rather than wrapping to 0.
    if (text_counter != std::numeric_limits<uint64_t>::max()) ++text_counter;
}

std::optional<std::string> HistoryManager::text_at(size_t index) const {
    if (index >= entries.size()) return std::nullopt;
    return entries[index].text;
}

std::optional<std::string> HistoryManager::name_at(size_t index) const {
    if (index >= entries.size()) return std::nullopt;
    return entries[index].name;
}

std::optional<int32_t> HistoryManager::number_at(size_t index) const {
    if (index >= entries.size()) return std::nullopt;
    return entries[index].number;
}

}  // namespace lumo::subsystem::resources
