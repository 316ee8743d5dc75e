// The script value. Every operand-stack slot, global variable, syscall argument and result and table
// element is a Variant. No operation on values fails: operands an operation does not handle give Nil,
// which is also the language's only false value.
#pragma once

#include "engine/script/memory_budget.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumo::script {

// The tag; the numbers are also the variant index in saved records.
enum class VariantKind : uint32_t {
    Nil = 0,
    True = 1,
    Int = 2,
    Float = 3,
    String = 4,
    ConstString = 5,
    Table = 6,
    SavedStackInfo = 7,
};

// "Nil", "True", "Int", ... (the variant names of the debug text).
std::string_view variant_kind_name(VariantKind kind);

// A call frame record on the operand stack.
// (Plain aggregate so that it can live in the value's payload union; `SavedStackInfo{}` is all zero.)
struct SavedStackInfo {
    uint64_t stack_base;
    uint64_t stack_pos;
    uint64_t return_addr;
    uint64_t args;
    bool operator==(const SavedStackInfo&) const = default;
};

// The return address that marks a thread's entry frame.
inline constexpr uint64_t kEntryReturnAddr = UINT64_MAX;

struct Table;

// The text of a String or ConstString: immutable once made and shared by every copy of the value, so
// a copy only counts a reference. The count is atomic because values cross threads (the VM worker, the
// host's thread, the save writer).
// The record and its characters count as script memory while it lives.
struct SharedText {
    explicit SharedText(std::string s) : text(std::move(s)) { charge(); }
    // The two texts one after the other, made in place.
    SharedText(std::string_view a, std::string_view b) : text(joined(a, b)) { charge(); }
    // The same two, made by the thread that holds the count's slot (add_slot_memory).
    struct InSlot {};
    SharedText(std::string s, InSlot) : text(std::move(s)) { charge_in_slot(); }
    SharedText(std::string_view a, std::string_view b, InSlot) : text(joined(a, b)) { charge_in_slot(); }
    // The same two, made by the slot's holder in a record it kept (take_kept_text_record), whose own
    // bytes are counted already: only the characters' buffer is charged.
    struct InKeptRecord {};
    SharedText(std::string s, InKeptRecord) : text(std::move(s)) { charge_buffer_in_slot(); }
    SharedText(std::string_view a, std::string_view b, InKeptRecord) : text(joined(a, b)) { charge_buffer_in_slot(); }
    // Gives nothing back itself: Variant::free_text, which alone deletes records, gives back charged().
    ~SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    std::atomic<uint32_t> refs{1};

private:
    // What the record charged for its characters' buffer (0: they fit the string object), kept beside
    // the count of references (where the text's alignment leaves room) so that freeing it need not
    // measure it again; kMeasureAgain: measure again (a buffer past 32 bits).
    static constexpr uint32_t kMeasureAgain = UINT32_MAX;
    uint32_t buffer_charged_ = 0;

public:
    const std::string text;

    // What the record holds: itself and, when the string object has room for more than the
    // kInlineTextBytes characters it holds inline, their buffer. (A library that holds more inline is
    // counted a few bytes high, never below what bytes_for foresees.)
    uint64_t bytes() const noexcept { return sizeof(SharedText) + buffer_bytes(); }
    // What the record charged when it was made (the same as bytes()).
    uint64_t charged() const noexcept {
        const uint32_t buffer = buffer_charged_;
        if (buffer == kMeasureAgain) [[unlikely]]
            return bytes();
        return sizeof(SharedText) + buffer;
    }
    // For the slot's holder keeping the record (keep_text_record): gives back what it charged for its
    // characters' buffer, the rest of charged().
    void give_back_buffer_in_slot() const noexcept {
        if (buffer_charged_ != 0) [[unlikely]]
            give_back_slot_memory(charged() - sizeof(SharedText));
    }
    // What a new record of `length` characters would take.
    static uint64_t bytes_for(uint64_t length) noexcept { return sizeof(SharedText) + text_heap_bytes(length); }

private:
    uint64_t buffer_bytes() const noexcept {
        const uint64_t capacity = text.capacity();
        return capacity > kInlineTextBytes ? capacity + 1 : 0;
    }
    // Notes what the record charges for its characters' buffer (a text held inline leaves the field at
    // 0) and returns it.
    uint64_t note_buffer_charge() noexcept {
        const uint64_t buffer = buffer_bytes();
        if (buffer != 0) buffer_charged_ = buffer < kMeasureAgain ? static_cast<uint32_t>(buffer) : kMeasureAgain;
        return buffer;
    }
    void charge() noexcept { add_script_memory(sizeof(SharedText) + note_buffer_charge()); }
    void charge_in_slot() noexcept { add_slot_memory(sizeof(SharedText) + note_buffer_charge()); }
    void charge_buffer_in_slot() noexcept {
        const uint64_t buffer = note_buffer_charge();
        if (buffer != 0) [[unlikely]]
            add_slot_memory(buffer);
    }
    static std::string joined(std::string_view a, std::string_view b);
};

static_assert(sizeof(SharedText) == kTextRecordBytes && alignof(SharedText) <= alignof(void*),
              "the slot's kept text records hold SharedText records");

class Variant {
public:
    // Nil.
    Variant() noexcept : kind_(VariantKind::Nil), p_{} {}
    // The interpreter's hot paths rely on these staying inline; only values that own heap data take the
    // out-of-line paths.
    [[gnu::always_inline]] ~Variant() {
        if (owns_heap()) [[unlikely]]
            destroy_heap();
    }
    // Copies are deep for tables (a table is a value, not a shared object); text is immutable and shared.
    [[gnu::always_inline]] Variant(const Variant& other) : kind_(other.kind_) {
        copy_payload(other);
        if (owns_heap()) [[unlikely]]
            clone_heap();
    }
    // Moves never allocate: the payload is plain data (heap kinds hold an owning pointer).
    [[gnu::always_inline]] Variant(Variant&& other) noexcept : kind_(other.kind_) {
        copy_payload(other);
        other.kind_ = VariantKind::Nil;
    }
    [[gnu::always_inline]] Variant& operator=(const Variant& other) {
        if (!owns_heap() && !other.owns_heap()) [[likely]] {
            kind_ = other.kind_;
            copy_payload(other);
        } else {
            assign_slow(other);
        }
        return *this;
    }
    [[gnu::always_inline]] Variant& operator=(Variant&& other) noexcept {
        if (this != &other) [[likely]] {
            if (owns_heap()) [[unlikely]]
                destroy_heap();
            kind_ = other.kind_;
            copy_payload(other);
            other.kind_ = VariantKind::Nil;
        }
        return *this;
    }

    // ---- construction
    static Variant nil() { return Variant(); }
    static Variant make_true() {
        Variant v;
        v.kind_ = VariantKind::True;
        return v;
    }
    // True when b, else Nil.
    static Variant from_bool(bool b) { return b ? make_true() : Variant(); }
    static Variant from_int(int32_t i) {
        Variant v;
        v.kind_ = VariantKind::Int;
        v.p_.i = i;
        return v;
    }
    static Variant from_float(float f) {
        Variant v;
        v.kind_ = VariantKind::Float;
        v.p_.f = f;
        return v;
    }
    static Variant from_string(std::string text);
    // A String of a's text followed by b's.
    static Variant joined_string(std::string_view a, std::string_view b);
    // joined_string on the thread that holds the count's slot (charged without the look at the thread).
    // (The slot's holder makes the texts of these three in the records of texts it freed, when it keeps
    // some: keep_text_record.)
    static Variant joined_string_in_slot(std::string_view a, std::string_view b);
    // A string literal: its decoded text and the file offset of its bytes.
    static Variant from_const_string(std::string text, uint32_t id);
    static Variant from_table(Table table);
    static Variant from_frame(const SavedStackInfo& frame) {
        Variant v;
        v.kind_ = VariantKind::SavedStackInfo;
        v.p_.frame = frame;
        return v;
    }

    // ---- inspection
    VariantKind kind() const { return kind_; }
    bool is_nil() const { return kind_ == VariantKind::Nil; }
    // Everything but Nil is true (Int 0, the empty string and an empty table included).
    bool truthy() const { return kind_ != VariantKind::Nil; }
    bool is_true() const { return kind_ == VariantKind::True; }
    bool is_int() const { return kind_ == VariantKind::Int; }
    bool is_float() const { return kind_ == VariantKind::Float; }
    bool is_string() const { return kind_ == VariantKind::String; }
    bool is_const_string() const { return kind_ == VariantKind::ConstString; }
    // String or ConstString.
    bool is_text() const { return kind_ == VariantKind::String || kind_ == VariantKind::ConstString; }
    bool is_table() const { return kind_ == VariantKind::Table; }
    bool is_frame() const { return kind_ == VariantKind::SavedStackInfo; }

    std::optional<int32_t> as_int() const {
        if (kind_ != VariantKind::Int) return std::nullopt;
        return p_.i;
    }
    std::optional<float> as_float() const {
        if (kind_ != VariantKind::Float) return std::nullopt;
        return p_.f;
    }
    // The text of a String or ConstString; nullopt for every other kind.
    std::optional<std::string_view> as_text() const {
        if (!is_text()) return std::nullopt;
        return std::string_view(p_.text.text->text);
    }
    // The id of a ConstString.
    std::optional<uint32_t> const_id() const {
        if (kind_ != VariantKind::ConstString) return std::nullopt;
        return p_.text.id;
    }
    Table* as_table() { return kind_ == VariantKind::Table ? p_.table : nullptr; }
    const Table* as_table() const { return kind_ == VariantKind::Table ? p_.table : nullptr; }
    SavedStackInfo* as_frame() { return kind_ == VariantKind::SavedStackInfo ? &p_.frame : nullptr; }
    const SavedStackInfo* as_frame() const { return kind_ == VariantKind::SavedStackInfo ? &p_.frame : nullptr; }

    // Unchecked payload access for the interpreter's fast paths (the caller has tested the kind).
    int32_t int_unchecked() const { return p_.i; }
    float float_unchecked() const { return p_.f; }

    // In place, for the interpreter's fast paths: the value becomes an Int, True or Nil.
    [[gnu::always_inline]] void set_int(int32_t i) {
        if (owns_heap()) [[unlikely]]
            destroy_heap();
        kind_ = VariantKind::Int;
        p_.i = i;
    }
    [[gnu::always_inline]] void set_bool(bool b) {
        if (owns_heap()) [[unlikely]]
            destroy_heap();
        kind_ = b ? VariantKind::True : VariantKind::Nil;
    }
    [[gnu::always_inline]] void set_nil() {
        if (owns_heap()) [[unlikely]]
            destroy_heap();
        kind_ = VariantKind::Nil;
    }

    // In place: the value becomes an empty Table (count 0, next_index 0), whatever it held.
    void new_table();

    // Script memory a copy of the value would allocate: for a table the table and everything it holds
    // but its texts (copies share them); 0 for every other kind.
    uint64_t copy_bytes() const;

    // ---- operations (a is the left operand, pushed first; b the right one)
    static Variant add(const Variant& a, const Variant& b);
    // Script memory `add` allocates for a and b: a new text when both are texts (the result is Nil,
    // with a warning, when longer than kMaxConcatBytes); 0 otherwise.
    static uint64_t add_bytes(const Variant& a, const Variant& b) {
        if (!a.is_text() || !b.is_text()) return 0;
        const size_t length = a.as_text()->size() + b.as_text()->size();
        return length > kMaxConcatBytes ? 0 : SharedText::bytes_for(length);
    }
    // Longest text a concatenation makes, so that a script that doubles a string in a loop cannot take
    // all the process's memory.
    static constexpr size_t kMaxConcatBytes = size_t{1} << 20;
    static Variant sub(const Variant& a, const Variant& b);
    static Variant mul(const Variant& a, const Variant& b);
    static Variant div(const Variant& a, const Variant& b);
    static Variant modulo(const Variant& a, const Variant& b);
    static Variant neg(const Variant& a);
    static Variant neg(Variant&& a);

    static Variant equals(const Variant& a, const Variant& b);
    static Variant not_equals(const Variant& a, const Variant& b);
    static Variant less_than(const Variant& a, const Variant& b);
    static Variant greater_than(const Variant& a, const Variant& b);
    static Variant less_or_equal(const Variant& a, const Variant& b);
    static Variant greater_or_equal(const Variant& a, const Variant& b);

    static Variant logic_and(const Variant& a, const Variant& b) { return from_bool(a.truthy() && b.truthy()); }
    static Variant logic_or(const Variant& a, const Variant& b) { return from_bool(a.truthy() || b.truthy()); }
    static Variant bit_test(const Variant& a, const Variant& b);

    // ---- text
    // The debug text: Nil, True, Int(5), Float(1.5), String("a\"b"), ConstString("ab", 12),
    // Table(Table { table: {1: Int(2)}, count: 1, next_index: 2 }) (the elements past 64 KiB of text
    // left out: "..."),
    // SavedStackInfo(SavedStackInfo { stack_base: 0, stack_pos: 0, return_addr: 1, args: 0 }).
    std::string debug() const;
    void append_debug(std::string& out) const;

    // Structural equality of kind and payload (tables element-wise); for tests and save round trips,
    // unlike the script's `equals`.
    bool same_as(const Variant& other) const;

private:
    // Nil, True, Int and Float keep at most one 32-bit word of payload.
    bool is_scalar() const { return static_cast<uint32_t>(kind_) <= static_cast<uint32_t>(VariantKind::Float); }
    // Copies the payload words the value's kind uses (kind_ already set). A scalar copies only its
    // word: the interpreter writes results one word wide, and reading the whole payload right after
    // would stall the load on the narrower store it cannot forward from.
    [[gnu::always_inline]] void copy_payload(const Variant& other) {
        if (is_scalar()) [[likely]]
            p_.word = other.p_.word;
        else
            p_ = other.p_;
    }
    bool owns_heap() const {
        // String, ConstString, Table.
        return static_cast<uint32_t>(kind_) - static_cast<uint32_t>(VariantKind::String) < 3u;
    }
    // Releases what the value owns and makes it Nil. Text only counts a reference (inline: strings are
    // copied and dropped all the time); a table and the last reference of a text are freed out of line.
    [[gnu::always_inline]] void destroy_heap() noexcept {
        if (kind_ != VariantKind::Table) [[likely]] {
            // The sole owner frees without an atomic write: no other holder is left to copy the text
            // meanwhile, and the load sees every other holder's release.
            SharedText* text = p_.text.text;
            if (text->refs.load(std::memory_order_acquire) == 1 || text->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
                free_text(text);
        } else {
            free_table(p_.table);
        }
        kind_ = VariantKind::Nil;
    }
    static void free_text(SharedText* text) noexcept;
    static void free_table(Table* table) noexcept;
    void assign_slow(const Variant& other);
    // Replaces the borrowed heap pointers (just copied from another value) by deep copies: a text
    // takes one more reference, a table is copied.
    [[gnu::always_inline]] void clone_heap() {
        if (kind_ != VariantKind::Table) [[likely]]
            p_.text.text->refs.fetch_add(1, std::memory_order_relaxed);
        else
            clone_table();
    }
    void clone_table();

    struct Text {
        SharedText* text;  // one reference
        uint32_t id;       // ConstString only
    };
    union Payload {
        uint32_t word;  // the bits of i or f, for copies
        int32_t i;
        float f;
        SavedStackInfo frame;
        Text text;     // String, ConstString (a counted reference)
        Table* table;  // Table (owned)
    };

    VariantKind kind_;
    Payload p_;
};

// The entries of a table, i32 keys to values: small non-negative keys in a flat array (scripts use
// tables mostly as arrays), every other key in a hash map. A key is kept in the array exactly when it
// is below the array's length, so each key has one place to look. The order of a walk carries no
// meaning (the array's keys in order, then the map's).
//
// The array and the map count as script memory (memory_budget.h) while they live. The entries also
// keep what their table elements hold, so that the cost of a deep copy is known before it is made.
class TableEntries {
public:
    TableEntries() = default;
    TableEntries(const TableEntries& other);
    TableEntries(TableEntries&& other) noexcept;
    TableEntries& operator=(const TableEntries& other);
    TableEntries& operator=(TableEntries&& other) noexcept;
    ~TableEntries() { give_back_script_memory(bytes_); }

    // The element, or nullptr.
    [[gnu::always_inline]] const Variant* find(int32_t key) const {
        const uint32_t k = static_cast<uint32_t>(key);
        if (k < dense_.size()) [[likely]]
            return present(k) ? &dense_[k] : nullptr;
        return sparse_.empty() ? nullptr : find_sparse(key);
    }
    // Inserts or replaces key -> value; true when the key is new.
    [[gnu::always_inline]] bool insert_or_assign(int32_t key, Variant value) {
        const uint32_t k = static_cast<uint32_t>(key);
        if (k < dense_.size()) [[likely]] {
            Variant& slot = dense_[k];
            if (slot.is_table() || value.is_table()) [[unlikely]]
                nested_ = nested_ - slot.copy_bytes() + value.copy_bytes();
            slot = std::move(value);
            if (present(k)) return false;
            present_[k / 64] |= uint64_t{1} << (k % 64);
            ++dense_count_;
            return true;
        }
        return insert_slow(key, std::move(value));
    }
    size_t size() const { return dense_count_ + sparse_.size(); }
    // Calls f(key, value) for every entry while f returns true; false when f stopped the walk.
    template <typename F>
    bool for_each(F&& f) const {
        for (size_t w = 0; w < present_.size(); ++w) {
            for (uint64_t bits = present_[w]; bits != 0; bits &= bits - 1) {
                const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                if (!f(static_cast<int32_t>(k), dense_[k])) return false;
            }
        }
        for (const auto& [k, v] : sparse_) {
            if (!f(k, v)) return false;
        }
        return true;
    }

    // Script memory the array and the map hold.
    uint64_t bytes() const { return bytes_; }
    // Script memory a deep copy of the entries would allocate: the array and the map, and the tables
    // among the elements with everything they hold (texts are shared by copies, not copied).
    uint64_t copy_bytes() const { return bytes_ + nested_; }
    // Script memory a store of `key` would add to the array or the map (0 when the key has its place),
    // at most: the element's own memory is not counted, it exists already.
    uint64_t store_bytes(int32_t key) const {
        return static_cast<uint32_t>(key) < dense_.size() ? 0 : store_bytes_slow(key);
    }
    // The same for the first store into empty entries.
    static uint64_t first_store_bytes(int32_t key);

    // The longest array kept: 4096 elements.
    static constexpr uint32_t kMaxDense = 1u << 12;
    // Length of the array, for tests.
    size_t dense_length() const { return dense_.size(); }

private:
    bool present(uint32_t k) const { return (present_[k / 64] >> (k % 64)) & 1; }
    const Variant* find_sparse(int32_t key) const;
    bool insert_slow(int32_t key, Variant value);
    uint64_t store_bytes_slow(int32_t key) const;
    // The length the array grows to for a new key k, or 0 when the key goes to the map.
    uint32_t dense_length_for(uint32_t k) const;
    // Makes the array `length` long, moving the map's keys below it into it.
    void grow_dense(uint32_t length);
    // What the array and the map take now.
    uint64_t measure() const;
    // Charges the change of measure() since the last count.
    void recount();

    std::vector<Variant> dense_;
    std::vector<uint64_t> present_;  // a bit per array slot: the key holds a value
    uint32_t dense_count_ = 0;
    std::unordered_map<int32_t, Variant> sparse_;
    uint64_t bytes_ = 0;   // charged for the array and the map
    uint64_t nested_ = 0;  // copy cost of the table elements
};

// i32 keys to values, with the counters the table-store instructions maintain.
struct Table {
    TableEntries table;
    uint32_t count = 0;
    uint32_t next_index = 0;

    // Deepest nesting of tables a stored element may have. Copying, releasing and printing values
    // recurse through nested tables, so a script that nests tables without end would otherwise run the
    // VM thread out of stack; an element nested deeper is stored as Nil (with a warning).
    static constexpr int kMaxNesting = 64;

    // The table-store rule: inserts or replaces key -> value; a new key adds one to `count`; a key that,
    // read as u32, is not below `next_index` makes `next_index` key + 1 (saturating at 0xFFFFFFFF).
    [[gnu::always_inline]] void store(int32_t key, Variant value) {
        if (value.is_table()) [[unlikely]]
            limit_nesting(key, value);
        if (table.insert_or_assign(key, std::move(value))) ++count;
        const uint32_t k = static_cast<uint32_t>(key);
        if (k >= next_index) next_index = k == UINT32_MAX ? UINT32_MAX : k + 1;
    }
    // The element, or nullptr.
    const Variant* find(int32_t key) const { return table.find(key); }

    // Script memory a deep copy of the table would allocate (its record included).
    uint64_t copy_bytes() const { return sizeof(Table) + table.copy_bytes(); }
    // Script memory a new table allocates for its first store of `key` (its record included).
    static uint64_t new_store_bytes(int32_t key) { return sizeof(Table) + TableEntries::first_store_bytes(key); }

private:
    // A value nested deeper than kMaxNesting becomes Nil, with a warning.
    static void limit_nesting(int32_t key, Variant& value);
};

inline uint64_t Variant::copy_bytes() const { return kind_ == VariantKind::Table ? p_.table->copy_bytes() : 0; }

// Levels of tables in a value: 0 for anything but a table, 1 for a table without table elements, ...;
// the walk stops at `limit`.
int table_nesting(const Variant& v, int limit);

// "[a, b, c]" with the debug texts of the values.
std::string debug_list(std::span<const Variant> values);

// ---- number helpers shared with the syscalls

// A 64-bit float rounded to the nearest f32 the way IEEE 754 does it (overflow gives an infinity, NaN
// stays NaN), without relying on an out-of-range conversion.
float round_to_f32(double d);
// Truncation toward zero that saturates at the i32 range; NaN gives 0 (utils::trunc_to_i32).
int32_t saturating_f32_to_i32(float f);
// Two's-complement wrap-around arithmetic on i32 without undefined behaviour.
inline int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapping_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapping_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t wrapping_neg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }

// The shortest text that reads back to the same f32, with a trailing ".0" on integral values and an
// exponent form (1e20, 1.5e-7) for magnitudes of 1e16 or more or below 1e-4; "inf", "-inf", "NaN".
std::string format_f32(float f);

}  // namespace lumo::script

template <>
struct fmt::formatter<lumo::script::Variant> : fmt::formatter<std::string_view> {
    auto format(const lumo::script::Variant& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.debug(), ctx);
    }
};
