// The message history (backlog): entries newest first. Only the record for now; the operations come
// with the scene work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {

struct HistoryEntry {
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<int32_t> number;
};

struct HistoryManager {
    std::vector<HistoryEntry> entries;  // newest first, at most 100
    HistoryEntry pending;               // the current entry while the list is empty
    uint64_t text_counter = 0;
};

}  // namespace lumo::subsystem::resources
