/*
 * Keeps the script's global variables in a map keyed by 16-bit index and hands them out through
 * one process-wide, mutex-guarded table. A table is first sized by its two counts, which then
 * decide which index ranges the collect and restore functions copy out and back. Reads leave the
 * map unchanged and treat a missing entry as Nil, while writes may add entries beyond the declared
 * range. The summary walks the entries in a fixed order to build a repeatable digest.
 */
#include "engine/script/global.h"

#include "engine/utils/fnv1a.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace {
constexpr const char* kTarget = "lumo::script::global";

// Keeps the low 16 bits and reinterprets them as signed: 40000 becomes key -25536, and casting
// that key back to uint16_t gives 40000 again.
int16_t index_of(uint32_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i)); }
}  // namespace

void GlobalTable::init(uint16_t nv, uint16_t vol) {
    non_volatile = nv;
    volatile_count = vol;
    values.clear();
    uint32_t total = declared_count();
    values.reserve(total);
    // Indices wrap as i16 keys; a total above 65536 cannot be addressed and stops at the key space.
    for (uint32_t i = 0; i < total && i <= UINT16_MAX; ++i) values[index_of(i)] = Variant();
}

Variant GlobalTable::get(int16_t index) const {
    auto it = values.find(index);
    return it == values.end() ? Variant() : it->second;
}

const Variant* GlobalTable::find(int16_t index) const {
    auto it = values.find(index);
    return it == values.end() ? nullptr : &it->second;
}

Variant* GlobalTable::get_mut(int16_t index) {
    // The index is compared as unsigned, so key -25536 counts as 40000 and not as something below
    // zero. Within the declared range operator[] creates a missing entry as Nil; outside it
    // nothing is inserted.
    if (static_cast<uint16_t>(index) < declared_count()) return &values[index];
    auto it = values.find(index);
    return it == values.end() ? nullptr : &it->second;
}

void GlobalTable::set(int16_t index, Variant value) { values[index] = std::move(value); }

std::vector<Variant> GlobalTable::collect_non_volatile() const {
    std::vector<Variant> out;
    out.reserve(non_volatile);
    // Position in the result is the global's index. Absent entries are filled in as Nil, so the
    // result has exactly non_volatile elements.
    for (uint32_t i = 0; i < non_volatile; ++i) out.push_back(get(index_of(i)));
    return out;
}

void GlobalTable::restore_non_volatile(std::span<const Variant> saved) {
    // Surplus saved values are dropped; when too few were saved, the remaining globals keep their
    // present values.
    size_t n = std::min<size_t>(non_volatile, saved.size());
    for (size_t i = 0; i < n; ++i) set(index_of(static_cast<uint32_t>(i)), saved[i]);
}

std::vector<Variant> GlobalTable::collect_volatile() const {
    std::vector<Variant> out;
    out.reserve(volatile_count);
    for (uint32_t j = 0; j < volatile_count; ++j) out.push_back(get(index_of(non_volatile + j)));
    return out;
}

void GlobalTable::restore_volatile(uint16_t saved_nv, uint16_t saved_vol, std::span<const Variant> saved) {
    // A mismatch is only logged and the restore still runs. Values are placed from the current
    // non_volatile: with 120 now and 100 when saved, saved[0] goes to index 120.
    if (saved_nv != non_volatile || saved_vol != volatile_count) {
        LOG_WARN(kTarget,
                 "GlobalSaveData: global counts mismatch: saved non_volatile={} volatile={} but current non_volatile={} "
                 "volatile={}",
                 saved_nv, saved_vol, non_volatile, volatile_count);
    }
    size_t n = std::min<size_t>(volatile_count, saved.size());
    for (size_t j = 0; j < n; ++j) set(index_of(non_volatile + static_cast<uint32_t>(j)), saved[j]);
}

GlobalSummary GlobalTable::summary() const {
    constexpr size_t kListMax = 64;
    GlobalSummary s;
    s.non_volatile = non_volatile;
    s.volatile_count = volatile_count;
    std::vector<uint16_t> keys;
    keys.reserve(values.size());
    for (const auto& [k, v] : values) keys.push_back(static_cast<uint16_t>(k));
    // The unordered map has no dependable iteration order, so the keys are sorted as unsigned
    // numbers; otherwise equal tables could give different digests and lists.
    std::sort(keys.begin(), keys.end());

    uint64_t hash = utils::FNV1A64_OFFSET;
    auto feed = [&](uint8_t byte) { hash = utils::fnv1a64(hash, byte); };
    auto feed_index = [&](uint16_t idx) {
        // Low byte first, whatever the machine's byte order: index 300 feeds 44, then 1.
        feed(static_cast<uint8_t>(idx & 0xFF));
        feed(static_cast<uint8_t>(idx >> 8));
    };
    auto feed_u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) feed(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (uint16_t idx : keys) {
        const Variant& v = values.at(static_cast<int16_t>(idx));
        std::string name = "g" + std::to_string(idx);
        switch (v.kind()) {
            // Skips the count below as well, so a stored Nil and an absent entry give the same
            // summary.
            case VariantKind::Nil: continue;
            case VariantKind::True:
                feed_index(idx);
                feed(1);
                ++s.true_count;
                if (s.switches.size() < kListMax) s.switches.push_back(name);
                break;
            case VariantKind::Int: {
                int32_t i = v.int_unchecked();
                feed_index(idx);
                // The kind byte (1 True, 2 Int, 3 Float) keeps an Int and a Float with the same 32
                // bits apart in the hash.
                feed(2);
                feed_u32(static_cast<uint32_t>(i));
                ++s.int_count;
                // Zero values and the list limit affect only this list; the hash and the count
                // have already taken the value in.
                if (i != 0 && s.numbers.size() < kListMax) s.numbers.emplace_back(name, static_cast<double>(i));
                break;
            }
            case VariantKind::Float: {
                float f = v.float_unchecked();
                feed_index(idx);
                feed(3);
                feed_u32(std::bit_cast<uint32_t>(f));
                ++s.float_count;
                if (std::isfinite(f) && f != 0.0f && s.numbers.size() < kListMax)
                    s.numbers.emplace_back(name, static_cast<double>(f));
                break;
            }
            case VariantKind::String:
            // Texts and tables are counted but not hashed, so changing the contents of one leaves
            // the digest as it was.
            case VariantKind::ConstString: ++s.string_count; break;
            case VariantKind::Table: ++s.table_count; break;
            case VariantKind::SavedStackInfo: break;
        }
        ++s.non_nil_count;
    }
    s.digest = fmt::format("{:016x}", hash);
    return s;
}

namespace {
struct GlobalsCell {
    std::mutex mutex;
    GlobalTable table;
};
GlobalsCell& cell() {
    // Created on first use and never destroyed: an engine torn down during static destruction may still use it.
    static GlobalsCell* c = new GlobalsCell();
    return *c;
}
}  // namespace

LockedGlobals lock_globals() {
    GlobalsCell& c = cell();
    // The mutex stays locked until the returned object is destroyed. It is not recursive, so a
    // thread must not call this or get_volatile_int while it still holds one.
    return LockedGlobals(c.mutex, c.table);
}

int32_t get_volatile_int(uint16_t n) {
    auto g = lock_globals();
    // Looks up without inserting; an absent entry, True, a Float or a text all end as 0.
    const Variant* v = g->find(index_of(uint32_t{g->non_volatile} + n));
    return v && v->is_int() ? v->int_unchecked() : 0;
}

}  // namespace lumo::script
