// The script's global variables: one process-wide table behind a mutex. Indices below the
// non-volatile count are stored in every save slot; the following `volatile_count` indices are kept in
// the global save data across slots. A pop_global may add any other index, which then behaves like
// any entry but is never saved.
#pragma once

#include "engine/script/variant.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumo::script {

// Digest of the globals for the host's engine-state export.
struct GlobalSummary {
    std::string digest;  // 16 lowercase hex digits of a 64-bit FNV-1a hash
    uint64_t non_nil_count = 0;
    uint64_t int_count = 0;
    uint64_t float_count = 0;
    uint64_t true_count = 0;
    uint64_t string_count = 0;  // String and ConstString
    uint64_t table_count = 0;
    std::vector<std::string> switches;                   // "g12" per True global, at most 64
    std::vector<std::pair<std::string, double>> numbers;  // non-zero Int / finite non-zero Float, at most 64
    uint16_t non_volatile = 0;
    uint16_t volatile_count = 0;
};

class GlobalTable {
public:
    std::unordered_map<int16_t, Variant> values;
    uint16_t non_volatile = 0;
    uint16_t volatile_count = 0;

    // Index count of the saved globals (non_volatile + volatile_count).
    uint32_t declared_count() const { return uint32_t{non_volatile} + volatile_count; }

    // Stores the counts and empties the table, then writes Nil into every index below the declared
    // count. Nothing of a game played earlier in the process survives.
    void init(uint16_t non_volatile_count, uint16_t volatile_count);

    // A copy of the value, Nil when absent.
    Variant get(int16_t index) const;
    // The entry, or nullptr when absent.
    const Variant* find(int16_t index) const;
    // Mutable access for the table-element instructions: below the declared count (index taken as
    // u16) the entry, created as Nil when absent; otherwise the existing entry or nullptr.
    Variant* get_mut(int16_t index);
    // Inserts or replaces.
    void set(int16_t index, Variant value);

    std::vector<Variant> collect_non_volatile() const;
    void restore_non_volatile(std::span<const Variant> values);
    std::vector<Variant> collect_volatile() const;
    // Logs "GlobalSaveData: global counts mismatch: ..." when the saved counts differ; restores
    // min(current volatile count, values) values from index non_volatile on.
    void restore_volatile(uint16_t saved_non_volatile, uint16_t saved_volatile, std::span<const Variant> values);

    GlobalSummary summary() const;
};

// The process-wide table with its mutex held for the life of the object.
class LockedGlobals {
public:
    LockedGlobals(std::mutex& mutex, GlobalTable& table) : lock_(mutex), table_(&table) {}
    GlobalTable& operator*() const { return *table_; }
    GlobalTable* operator->() const { return table_; }

private:
    std::unique_lock<std::mutex> lock_;
    GlobalTable* table_;
};

// Takes the process-wide globals mutex (lock order: after the World lock).
LockedGlobals lock_globals();

// Takes the mutex itself: the value of global non_volatile + n when it is an Int, else 0.
int32_t get_volatile_int(uint16_t n);

}  // namespace lumo::script
