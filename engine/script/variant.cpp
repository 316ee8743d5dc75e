#include "engine/script/variant.h"

#include "engine/utils/debug_text.h"
#include "engine/utils/double_double.h"
#include "engine/utils/logger.h"
#include "engine/utils/saturate.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::script {

using utils::DoubleDouble;

std::string_view variant_kind_name(VariantKind kind) {
    switch (kind) {
        case VariantKind::Nil: return "Nil";
        case VariantKind::True: return "True";
        case VariantKind::Int: return "Int";
        case VariantKind::Float: return "Float";
        case VariantKind::String: return "String";
        case VariantKind::ConstString: return "ConstString";
        case VariantKind::Table: return "Table";
        case VariantKind::SavedStackInfo: return "SavedStackInfo";
    }
    return "Unknown";
}

// ---- construction and ownership

namespace {
// A text's record made by the slot's holder: in a record it kept when it keeps one.
template <typename... Args>
SharedText* new_text_in_slot(Args&&... args) {
    if (void* kept = take_kept_text_record()) [[likely]] {
        try {
            return new (kept) SharedText(std::forward<Args>(args)..., SharedText::InKeptRecord{});
        } catch (...) {
            keep_text_record(kept);  // the room it was taken from
            throw;
        }
    }
    return new SharedText(std::forward<Args>(args)..., SharedText::InSlot{});
}
}  // namespace

Variant Variant::from_string(std::string text) {
    Variant v;
    v.p_.text = Text{holds_script_memory_slot() ? new_text_in_slot(std::move(text)) : new SharedText(std::move(text)), 0};
    v.kind_ = VariantKind::String;
    return v;
}

// Kept inline in the record's constructor, where the text is made in place: the compiler made it a
// call of its own once the constructor charged the count, which cost mixed script work a few percent.
[[gnu::always_inline]] inline std::string SharedText::joined(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

Variant Variant::joined_string(std::string_view a, std::string_view b) {
    Variant v;
    v.p_.text = Text{holds_script_memory_slot() ? new_text_in_slot(a, b) : new SharedText(a, b), 0};
    v.kind_ = VariantKind::String;
    return v;
}

Variant Variant::joined_string_in_slot(std::string_view a, std::string_view b) {
    Variant v;
    v.p_.text = Text{new_text_in_slot(a, b), 0};
    v.kind_ = VariantKind::String;
    return v;
}

Variant Variant::from_const_string(std::string text, uint32_t id) {
    Variant v;
    v.p_.text = Text{new SharedText(std::move(text)), id};
    v.kind_ = VariantKind::ConstString;
    return v;
}

// The record of a table value counts as script memory beside what its entries count.
Variant Variant::from_table(Table table) {
    Variant v;
    v.p_.table = new Table(std::move(table));
    add_script_memory(sizeof(Table));
    v.kind_ = VariantKind::Table;
    return v;
}

// The slot's holder keeps the record's memory for its next text while it has room: only the buffer's
// charge goes back.
void Variant::free_text(SharedText* text) noexcept {
    if (holds_script_memory_slot()) [[likely]] {
        if (room_for_kept_text_record()) [[likely]] {
            text->give_back_buffer_in_slot();
            text->~SharedText();
            keep_text_record(text);
            return;
        }
        give_back_slot_memory(text->charged());
    } else {
        give_back_script_memory(text->charged());
    }
    delete text;
}

void Variant::free_table(Table* table) noexcept {
    delete table;
    give_back_script_memory(sizeof(Table));
}

void Variant::clone_table() {
    try {
        p_.table = new Table(*p_.table);
    } catch (...) {
        kind_ = VariantKind::Nil;
        throw;
    }
    add_script_memory(sizeof(Table));
}

void Variant::assign_slow(const Variant& other) {
    if (this == &other) return;
    Variant tmp(other);
    *this = std::move(tmp);
}

void Variant::new_table() { *this = from_table(Table{}); }

int table_nesting(const Variant& v, int limit) {
    const Table* t = v.as_table();
    if (!t) return 0;
    if (limit <= 1) return 1;
    int deepest = 0;
    t->table.for_each([&](int32_t, const Variant& e) {
        if (e.is_table()) deepest = std::max(deepest, table_nesting(e, limit - 1));
        return deepest + 1 < limit;
    });
    return deepest + 1;
}

// ---- table entries

namespace {

// What one entry of the map takes: the element, the link and the allocator's own words.
constexpr uint64_t kSparseNodeBytes = 2 * sizeof(void*) + sizeof(std::pair<const int32_t, Variant>);

}  // namespace

TableEntries::TableEntries(const TableEntries& other)
    : dense_(other.dense_),
      present_(other.present_),
      dense_count_(other.dense_count_),
      sparse_(other.sparse_),
      nested_(other.nested_) {
    recount();
}

TableEntries::TableEntries(TableEntries&& other) noexcept
    : dense_(std::move(other.dense_)),
      present_(std::move(other.present_)),
      dense_count_(std::exchange(other.dense_count_, 0)),
      sparse_(std::move(other.sparse_)),
      nested_(std::exchange(other.nested_, 0)) {
    recount();
    other.recount();
}

TableEntries& TableEntries::operator=(const TableEntries& other) {
    if (this != &other) {
        TableEntries copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TableEntries& TableEntries::operator=(TableEntries&& other) noexcept {
    if (this != &other) {
        dense_ = std::move(other.dense_);
        present_ = std::move(other.present_);
        dense_count_ = std::exchange(other.dense_count_, 0);
        sparse_ = std::move(other.sparse_);
        nested_ = std::exchange(other.nested_, 0);
        recount();
        other.recount();
    }
    return *this;
}

uint64_t TableEntries::measure() const {
    const uint64_t buckets = sparse_.bucket_count() > 1 ? sparse_.bucket_count() * sizeof(void*) : 0;
    return dense_.capacity() * sizeof(Variant) + present_.capacity() * sizeof(uint64_t) +
           sparse_.size() * kSparseNodeBytes + buckets;
}

void TableEntries::recount() {
    const uint64_t now = measure();
    charge_script_memory(static_cast<int64_t>(now) - static_cast<int64_t>(bytes_));
    bytes_ = now;
}

const Variant* TableEntries::find_sparse(int32_t key) const {
    auto it = sparse_.find(key);
    return it == sparse_.end() ? nullptr : &it->second;
}

uint32_t TableEntries::dense_length_for(uint32_t k) const {
    // The array grows to hold a key when the table is about that full: a run of keys from 0 makes an
    // array, a few scattered keys stay in the map.
    if (k < kMaxDense && k < 2 * size() + 16) return std::max<uint32_t>(16, std::bit_ceil(k + 1));
    return 0;
}

uint64_t TableEntries::store_bytes_slow(int32_t key) const {
    const uint32_t k = static_cast<uint32_t>(key);
    if (const uint32_t length = dense_length_for(k)) {
        const uint64_t grown = uint64_t{length} * sizeof(Variant) + uint64_t{(length + 63) / 64} * sizeof(uint64_t);
        const uint64_t now = dense_.capacity() * sizeof(Variant) + present_.capacity() * sizeof(uint64_t);
        return grown > now ? grown - now : 0;
    }
    if (sparse_.count(key)) return 0;
    // A new node, and a new bucket array when the map has to grow one.
    const uint64_t n = sparse_.size() + 1;
    // (An empty map has a single bucket kept inline; its first element brings a bucket array.)
    const bool rehash = sparse_.bucket_count() <= 1 ||
                        static_cast<double>(n) > static_cast<double>(sparse_.bucket_count()) * sparse_.max_load_factor();
    return kSparseNodeBytes + (rehash ? 2 * (n + 16) * sizeof(void*) : 0);
}

uint64_t TableEntries::first_store_bytes(int32_t key) {
    const uint32_t k = static_cast<uint32_t>(key);
    if (k < 16) return 16 * sizeof(Variant) + sizeof(uint64_t);
    return kSparseNodeBytes + 2 * (1 + 16) * sizeof(void*);
}

bool TableEntries::insert_slow(int32_t key, Variant value) {
    const uint32_t k = static_cast<uint32_t>(key);
    if (const uint32_t length = dense_length_for(k)) {
        grow_dense(length);
        return insert_or_assign(key, std::move(value));
    }
    auto it = sparse_.find(key);
    if (it != sparse_.end()) {
        nested_ = nested_ - it->second.copy_bytes() + value.copy_bytes();
        it->second = std::move(value);
        return false;
    }
    const uint64_t nested = value.copy_bytes();
    sparse_.emplace(key, std::move(value));
    nested_ += nested;
    recount();
    return true;
}

void TableEntries::grow_dense(uint32_t length) {
    const uint32_t old = static_cast<uint32_t>(dense_.size());
    // The bits first: should the array fail to grow, every array slot still has its bit.
    present_.resize((length + 63) / 64);
    dense_.resize(length);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
        const uint32_t k = static_cast<uint32_t>(it->first);
        if (k >= old && k < length) {
            dense_[k] = std::move(it->second);
            present_[k / 64] |= uint64_t{1} << (k % 64);
            ++dense_count_;
            it = sparse_.erase(it);
        } else {
            ++it;
        }
    }
    recount();
}

void Table::limit_nesting(int32_t key, Variant& value) {
    if (table_nesting(value, kMaxNesting + 1) > kMaxNesting) {
        LOG_WARN("lumo::script::variant", "table nested deeper than {} levels: element {} stored as Nil",
                 kMaxNesting, key);
        value = Variant();
    }
}

// ---- numbers

float round_to_f32(double d) {
    // Values beyond the f32 range round to the largest finite value or overflow to infinity, as the
    // hardware conversion does; the explicit test keeps the conversion itself in range.
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    // FLT_MAX plus half its ulp (2^103): the midpoint rounds to even, which is the infinity.
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    if (d > kMax) return std::numeric_limits<float>::max();
    if (d < -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

int32_t saturating_f32_to_i32(float f) { return utils::trunc_to_i32(static_cast<double>(f)); }

namespace {

enum class Arith { Add, Sub, Mul, Div };

inline bool is_number(const Variant& v) { return v.is_int() || v.is_float(); }

inline double number_as_double(const Variant& v) {
    return v.is_int() ? static_cast<double>(v.int_unchecked()) : static_cast<double>(v.float_unchecked());
}

// Floating arithmetic: both operands exact as doubles, the operation in double-double, the result
// rounded to the nearest double and then to the nearest f32. Operands outside the facility's range
// (infinities, NaN) take IEEE double arithmetic instead, so that inf + 1 stays inf.
Variant float_arith(Arith op, const Variant& a, const Variant& b) {
    double x = number_as_double(a);
    double y = number_as_double(b);
    if (op == Arith::Div && b.is_int() && b.int_unchecked() == 0) return Variant();
    bool finite = std::isfinite(x) && std::isfinite(y);
    double r = 0.0;
    switch (op) {
        case Arith::Add: r = finite ? utils::dd_add(x, y).to_double() : x + y; break;
        case Arith::Sub: r = finite ? utils::dd_sub(x, y).to_double() : x - y; break;
        case Arith::Mul: r = finite ? utils::dd_mul(x, y).to_double() : x * y; break;
        case Arith::Div: {
            if (!finite) return Variant();
            DoubleDouble q = utils::dd_div(x, y);
            if (!q.is_finite() || !std::isfinite(q.to_double())) return Variant();
            r = q.to_double();
            break;
        }
    }
    return Variant::from_float(round_to_f32(r));
}

constexpr size_t kMaxConcatBytes = Variant::kMaxConcatBytes;

Variant arith(Arith op, const Variant& a, const Variant& b) {
    if (a.is_int() && b.is_int()) {
        int32_t x = a.int_unchecked();
        int32_t y = b.int_unchecked();
        switch (op) {
            case Arith::Add: return Variant::from_int(wrapping_add(x, y));
            case Arith::Sub: return Variant::from_int(wrapping_sub(x, y));
            case Arith::Mul: return Variant::from_int(wrapping_mul(x, y));
            case Arith::Div:
                if (y == 0 || (x == INT32_MIN && y == -1)) return Variant();
                return Variant::from_int(x / y);
        }
    }
    if (is_number(a) && is_number(b)) return float_arith(op, a, b);
    if (op == Arith::Add && a.is_text() && b.is_text()) {
        auto x = *a.as_text();
        auto y = *b.as_text();
        if (x.size() + y.size() > kMaxConcatBytes) [[unlikely]] {
            LOG_WARN("lumo::script::variant", "concatenation of {} and {} bytes is longer than {} bytes: Nil",
                     x.size(), y.size(), kMaxConcatBytes);
            return Variant();
        }
        return Variant::joined_string(x, y);
    }
    return Variant();
}

// Ordering of two numbers (any mix of Int and Float): -1, 0, 1, or nullopt when unordered (NaN).
// Finite values compare exactly (as double-double numbers, which for two doubles is the plain
// comparison); an infinite value is outside that range and follows its own rule: an infinite a is
// greater than every finite b and equal to an infinite b, a finite a is less than an infinite b,
// whatever the signs.
std::optional<int> compare_numbers(const Variant& a, const Variant& b) {
    double x = number_as_double(a);
    double y = number_as_double(b);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    bool ix = std::isinf(x);
    bool iy = std::isinf(y);
    if (ix && iy) return 0;
    if (ix) return 1;
    if (iy) return -1;
    return utils::dd_compare(DoubleDouble(x), DoubleDouble(y));
}

// -1, 0, 1, or nullopt when the operands cannot be ordered.
std::optional<int> order(const Variant& a, const Variant& b) {
    if (a.is_int() && b.is_int()) {
        int32_t x = a.int_unchecked();
        int32_t y = b.int_unchecked();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (is_number(a) && is_number(b)) return compare_numbers(a, b);
    if (a.is_text() && b.is_text()) {
        int c = a.as_text()->compare(*b.as_text());  // byte-wise (char_traits<char> compares as unsigned)
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return std::nullopt;
}

}  // namespace

Variant Variant::add(const Variant& a, const Variant& b) { return arith(Arith::Add, a, b); }

Variant Variant::sub(const Variant& a, const Variant& b) { return arith(Arith::Sub, a, b); }
Variant Variant::mul(const Variant& a, const Variant& b) { return arith(Arith::Mul, a, b); }
Variant Variant::div(const Variant& a, const Variant& b) { return arith(Arith::Div, a, b); }

Variant Variant::modulo(const Variant& a, const Variant& b) {
    if (!a.is_int() || !b.is_int()) return Variant();
    int32_t x = a.int_unchecked();
    int32_t y = b.int_unchecked();
    if (y == 0 || (x == INT32_MIN && y == -1)) return Variant();
    return from_int(x % y);
}

Variant Variant::neg(const Variant& a) {
    Variant copy(a);
    return neg(std::move(copy));
}

Variant Variant::neg(Variant&& a) {
    if (a.is_int()) return from_int(wrapping_neg(a.int_unchecked()));
    if (a.is_float()) {
        uint32_t bits = std::bit_cast<uint32_t>(a.float_unchecked()) ^ 0x80000000u;
        return from_float(std::bit_cast<float>(bits));
    }
    return std::move(a);
}

Variant Variant::equals(const Variant& a, const Variant& b) {
    switch (a.kind()) {
        case VariantKind::Nil: return from_bool(b.is_nil());
        case VariantKind::True: return from_bool(b.is_true());
        case VariantKind::Int: return from_bool(b.is_int() && b.int_unchecked() == a.int_unchecked());
        case VariantKind::Float:
            return from_bool(b.is_float() &&
                             static_cast<double>(a.float_unchecked()) == static_cast<double>(b.float_unchecked()));
        case VariantKind::String:
        case VariantKind::ConstString: return from_bool(b.is_text() && *a.as_text() == *b.as_text());
        default: return Variant();
    }
}

Variant Variant::not_equals(const Variant& a, const Variant& b) { return from_bool(equals(a, b).is_nil()); }

Variant Variant::less_than(const Variant& a, const Variant& b) {
    auto o = order(a, b);
    return from_bool(o && *o < 0);
}

Variant Variant::greater_than(const Variant& a, const Variant& b) {
    auto o = order(a, b);
    return from_bool(o && *o > 0);
}

Variant Variant::less_or_equal(const Variant& a, const Variant& b) { return from_bool(greater_than(a, b).is_nil()); }
Variant Variant::greater_or_equal(const Variant& a, const Variant& b) { return from_bool(less_than(a, b).is_nil()); }

Variant Variant::bit_test(const Variant& a, const Variant& b) {
    if (!a.is_int() || !b.is_int()) return Variant();
    uint32_t bit = static_cast<uint32_t>(b.int_unchecked());
    if (bit >= 32) return Variant();
    return from_bool(((static_cast<uint32_t>(a.int_unchecked()) >> bit) & 1u) != 0);
}

bool Variant::same_as(const Variant& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case VariantKind::Nil:
        case VariantKind::True: return true;
        case VariantKind::Int: return p_.i == other.p_.i;
        case VariantKind::Float: return std::bit_cast<uint32_t>(p_.f) == std::bit_cast<uint32_t>(other.p_.f);
        case VariantKind::String: return p_.text.text->text == other.p_.text.text->text;
        case VariantKind::ConstString: return p_.text.text->text == other.p_.text.text->text && p_.text.id == other.p_.text.id;
        case VariantKind::Table: {
            const Table& x = *p_.table;
            const Table& y = *other.p_.table;
            if (x.count != y.count || x.next_index != y.next_index || x.table.size() != y.table.size()) return false;
            return x.table.for_each([&](int32_t k, const Variant& v) {
                const Variant* w = y.find(k);
                return w && v.same_as(*w);
            });
        }
        case VariantKind::SavedStackInfo: return p_.frame == other.p_.frame;
    }
    return false;
}

// ---- text

std::string format_f32(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    bool negative = std::signbit(f);
    float mag = std::fabs(f);
    std::string out = negative ? "-" : "";
    if (mag == 0.0f) return out + "0.0";
    // The shortest round-trip digits, in scientific form: d[.ddd]e[+-]XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (mag < 1e-4f || mag >= 1e16f) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(exp);
        return out;
    }
    if (exp >= 0) {
        size_t int_len = static_cast<size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len, std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

namespace {

// Text of a table's elements in its debug text, beyond which they are left out.
constexpr size_t kMaxTableDebugBytes = size_t{64} << 10;


}  // namespace

void Variant::append_debug(std::string& out) const {
    switch (kind_) {
        case VariantKind::Nil: out += "Nil"; return;
        case VariantKind::True: out += "True"; return;
        case VariantKind::Int: fmt::format_to(std::back_inserter(out), "Int({})", p_.i); return;
        case VariantKind::Float:
            out += "Float(";
            out += format_f32(p_.f);
            out += ')';
            return;
        case VariantKind::String:
            out += "String(";
            utils::append_debug_quoted(out, p_.text.text->text);
            out += ')';
            return;
        case VariantKind::ConstString:
            out += "ConstString(";
            utils::append_debug_quoted(out, p_.text.text->text);
            fmt::format_to(std::back_inserter(out), ", {})", p_.text.id);
            return;
        case VariantKind::Table: {
            const Table& t = *p_.table;
            const size_t start = out.size();
            out += "Table(Table { table: {";
            bool first = true;
            t.table.for_each([&](int32_t k, const Variant& v) {
                if (!first) out += ", ";
                // A log line need not hold a table of a hundred megabytes: the elements past the cut
                // are left out.
                if (out.size() - start > kMaxTableDebugBytes) {
                    out += "...";
                    return false;
                }
                first = false;
                fmt::format_to(std::back_inserter(out), "{}: ", k);
                v.append_debug(out);
                return true;
            });
            fmt::format_to(std::back_inserter(out), "}}, count: {}, next_index: {} }})", t.count, t.next_index);
            return;
        }
        case VariantKind::SavedStackInfo:
            fmt::format_to(std::back_inserter(out),
                           "SavedStackInfo(SavedStackInfo {{ stack_base: {}, stack_pos: {}, return_addr: {}, args: {} }})",
                           p_.frame.stack_base, p_.frame.stack_pos, p_.frame.return_addr, p_.frame.args);
            return;
    }
}

std::string Variant::debug() const {
    std::string out;
    append_debug(out);
    return out;
}

std::string debug_list(std::span<const Variant> values) {
    std::string out = "[";
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += ", ";
        first = false;
        v.append_debug(out);
    }
    out += ']';
    return out;
}

}  // namespace lumo::script
