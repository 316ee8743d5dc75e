// Codec pieces shared by the saved records of the save slots and of the global save data: the script
// value `Variant` in the binary record encoding (engine/utils/record_codec.h).
//
// A value is its u32 kind tag (the `VariantKind` number) followed by its payload:
//   Nil, True      nothing
//   Int            i32
//   Float          f32
//   String         string (u64 byte length, UTF-8 bytes)
//   ConstString    string, then u32 byte-code offset of the literal
//   Table          u64 entry count; per entry an i32 key and a value; then u32 count, u32 next_index
//   SavedStackInfo u64 stack_base, stack_pos, return_addr, args
// Table entries are written in the table's own iteration order; `count` and `next_index` are stored
// as they are, never recomputed. A key that occurs twice reads back as its later value.
#pragma once

#include "engine/script/variant.h"
#include "engine/subsystem/save_records.h"
#include "engine/utils/record_codec.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumo::subsystem {

// Smallest encoded value (Nil and True: the tag alone).
inline constexpr uint64_t kMinEncodedVariantBytes = 4;

// Encoded size of one value: 4 for Nil and True, 8 for Int and Float, 12 + length for String,
// 16 + length for ConstString, 36 for SavedStackInfo, and for a Table 12 + (4 + entry size) per entry
// + 8. Malformed UTF-8 is measured as it will be written (repaired).
uint64_t encoded_variant_size(const script::Variant& value);

// Writes one value. Tables nested deeper than the writer's depth limit fail the writer.
void write_variant(utils::RecordWriter& out, const script::Variant& value);
// A sequence of values: u64 count, then each value.
void write_variants(utils::RecordWriter& out, std::span<const script::Variant> values);

// Reads one value; Nil once the reader has failed (a tag of 8 or more, input ending early, a string
// that is not UTF-8, tables nested past the reader's depth limit).
script::Variant read_variant(utils::RecordReader& in);
// A sequence of values written by `write_variants`.
std::vector<script::Variant> read_variants(utils::RecordReader& in);

// ---- records, written and read by one list of fields
//
// Each saved record has one `sync(io, record)` that names its fields in encoding order through
// `io.field(...)`; the io decides what happens to them. `WriteIo` writes a (const) record, `ReadIo`
// reads one (sticky: the reader's first failure is kept and the caller checks once), and `MinSizeIo`
// adds up the smallest encoding of a record (empty strings and sequences, absent optional values, a
// Nil value), which is what a reader checks a sequence's count against before it allocates. Field
// types pick their encoding: integers, floats and bool at their width, a string, a byte vector, a
// fixed byte array raw, a sequence of code points as UTF-8, an optional value, a sequence of
// anything, a pair as its two fields, a `Variant`, a nested record through its own `sync`.

// `R` is the record type `T`, const (written, measured) or not (read).
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

class WriteIo {
public:
    explicit WriteIo(utils::RecordWriter& out) : out_(out) {}
    utils::RecordWriter& writer() { return out_; }

    void field(bool v) { out_.boolean(v); }
    void field(uint8_t v) { out_.u8(v); }
    void field(int16_t v) { out_.i16(v); }
    void field(uint16_t v) { out_.u16(v); }
    void field(int32_t v) { out_.i32(v); }
    void field(uint32_t v) { out_.u32(v); }
    void field(uint64_t v) { out_.u64(v); }
    void field(float v) { out_.f32(v); }
    void field(const std::string& v) { out_.string(v); }
    void field(const std::vector<uint8_t>& v) { out_.byte_vec(v); }
    void field(const std::vector<uint32_t>& v) { out_.u32_seq(v); }
    void field(const std::vector<char32_t>& v);
    void field(const script::Variant& v) { write_variant(out_, v); }
    template <size_t N>
    void field(const std::array<uint8_t, N>& v) {
        out_.raw(v);
    }
    template <typename T>
    void field(const std::optional<T>& v) {
        out_.option_tag(v.has_value());
        if (v) field(*v);
    }
    template <typename T>
    void field(const std::vector<T>& v) {
        out_.count(v.size());
        for (const T& e : v) field(e);
    }
    template <typename A, typename B>
    void field(const std::pair<A, B>& v) {
        field(v.first);
        field(v.second);
    }
    template <typename T>
    void field(const T& record) {
        sync(*this, record);
    }
    // An enumeration's variant index (below `count`; `type_name` names it in a reader's error).
    void tag(uint32_t v, uint32_t /*count*/, std::string_view /*type_name*/) { out_.variant_tag(v); }
    // Fields the layout keeps that hold nothing: written false and empty, checked and dropped when read.
    void unused_bool() { out_.boolean(false); }
    void unused_bytes() { out_.byte_vec({}); }

private:
    utils::RecordWriter& out_;
};

class MinSizeIo {
public:
    uint64_t size() const { return size_; }

    template <typename T>
        requires std::is_arithmetic_v<T>
    void field(T) {
        size_ += sizeof(T);
    }
    void field(const std::string&) { size_ += 8; }
    void field(const script::Variant&) { size_ += kMinEncodedVariantBytes; }
    template <size_t N>
    void field(const std::array<uint8_t, N>&) {
        size_ += N;
    }
    template <typename T>
    void field(const std::optional<T>&) {
        size_ += 1;
    }
    template <typename T>
    void field(const std::vector<T>&) {
        size_ += 8;
    }
    template <typename A, typename B>
    void field(const std::pair<A, B>& v) {
        field(v.first);
        field(v.second);
    }
    template <typename T>
        requires(!std::is_arithmetic_v<T>)
    void field(const T& record) {
        sync(*this, record);
    }
    void tag(uint32_t, uint32_t, std::string_view) { size_ += 4; }
    void unused_bool() { size_ += 1; }
    void unused_bytes() { size_ += 8; }

private:
    uint64_t size_ = 0;
};

// The smallest encoding of a `T` (a record or a field type), from its `sync`.
template <typename T>
uint64_t min_encoded_size() {
    static const uint64_t size = [] {
        MinSizeIo io;
        io.field(T{});
        return io.size();
    }();
    return size;
}

class ReadIo {
public:
    explicit ReadIo(utils::RecordReader& in) : in_(in) {}
    utils::RecordReader& reader() { return in_; }

    void field(bool& v) { v = in_.boolean(); }
    void field(uint8_t& v) { v = in_.u8(); }
    void field(int16_t& v) { v = in_.i16(); }
    void field(uint16_t& v) { v = in_.u16(); }
    void field(int32_t& v) { v = in_.i32(); }
    void field(uint32_t& v) { v = in_.u32(); }
    void field(uint64_t& v) { v = in_.u64(); }
    void field(float& v) { v = in_.f32(); }
    void field(std::string& v) { v = in_.string(); }
    void field(std::vector<uint8_t>& v) { v = in_.byte_vec(); }
    void field(std::vector<uint32_t>& v) { v = in_.u32_seq(); }
    void field(std::vector<char32_t>& v);
    void field(script::Variant& v) { v = read_variant(in_); }
    template <size_t N>
    void field(std::array<uint8_t, N>& v) {
        auto bytes = in_.raw(N);
        if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), v.begin());
    }
    template <typename T>
    void field(std::optional<T>& v) {
        v.reset();
        if (!in_.option_tag()) return;
        T value{};
        field(value);
        if (in_.ok()) v = std::move(value);
    }
    // The count is checked against the bytes left (at the element's smallest encoding) before
    // anything is reserved, and the reservation is bounded besides.
    template <typename T>
    void field(std::vector<T>& v) {
        const uint64_t n = in_.count(min_encoded_size<T>());
        v.clear();
        v.reserve(static_cast<size_t>(utils::RecordReader::reserve_hint(n, sizeof(T))));
        for (uint64_t i = 0; i < n && in_.ok(); ++i) {
            T element{};
            field(element);
            if (!in_.ok()) break;
            v.push_back(std::move(element));
        }
    }
    template <typename A, typename B>
    void field(std::pair<A, B>& v) {
        field(v.first);
        field(v.second);
    }
    template <typename T>
    void field(T& record) {
        sync(*this, record);
    }
    void tag(uint32_t& v, uint32_t count, std::string_view type_name) { v = in_.variant_tag(count, type_name); }
    void unused_bool() { (void)in_.boolean(); }
    void unused_bytes() { (void)in_.byte_vec(); }

private:
    utils::RecordReader& in_;
};

// ---- the records' fields, in encoding order

template <typename Io, RecordOf<PrimSnapshotV1> R>
void sync(Io& io, R& p) {
    io.field(p.type);
    io.field(p.draw);
    io.field(p.alpha);
    io.field(p.blend);
    io.field(p.paused);
    for (auto* v : {&p.parent, &p.sprt, &p.prev, &p.next, &p.first_child, &p.last_child, &p.x, &p.y, &p.w, &p.h, &p.u,
                    &p.v, &p.op_x, &p.op_y, &p.angle, &p.factor_x, &p.factor_y, &p.graph_id, &p.z, &p.tile,
                    &p.text_index})
        io.field(*v);
    io.field(p.attr);
}

template <typename Io, RecordOf<PrimManagerSnapshotV1> R>
void sync(Io& io, R& p) {
    io.field(p.custom_root);
    io.field(p.prims);
    io.field(p.ids);
}

template <typename Io, RecordOf<GraphBuffSnapshotV1> R>
void sync(Io& io, R& g) {
    io.field(g.id);
    io.field(g.tone_r);
    io.field(g.tone_g);
    io.field(g.tone_b);
    io.field(g.loaded);
    io.field(g.path);
    for (auto* v : {&g.offset_x, &g.offset_y, &g.width, &g.height, &g.display_width, &g.display_height, &g.header_x,
                    &g.header_y})
        io.field(*v);
    io.tag(g.kind, kGraphSourceKinds, "GraphSourceKind");
    io.field(g.pixels);
}

template <typename Io, RecordOf<WaitPointSnapshotV1> R>
void sync(Io& io, R& w) {
    io.field(w.position);
    io.field(w.value);
}

template <typename Io, RecordOf<TextSlotSnapshotV1> R>
void sync(Io& io, R& t) {
    io.field(t.carried);
    io.field(t.no_break_chars);
    io.field(t.source_text);
    io.field(t.layout_text);
    io.field(t.font);
    io.field(t.ruby_font);
    for (auto* v : {&t.size, &t.ruby_size, &t.outline, &t.outline2, &t.shadow}) io.field(*v);
    io.field(t.color1);
    io.field(t.color2);
    io.field(t.color3);
    for (auto* v : {&t.switch_a, &t.switch_b, &t.switch_c}) io.field(*v);
    for (auto* v : {&t.space_x, &t.space_y, &t.format_1, &t.format_2, &t.format_3, &t.format_4}) io.field(*v);
    io.field(t.skip_mode);
    io.field(t.paused);
    for (auto* v : {&t.pos_x, &t.pos_y, &t.buffer_width, &t.buffer_height}) io.field(*v);
    io.field(t.speed);
    io.field(t.active);
    io.unused_bytes();  // markup
    io.field(t.dirty);
    io.field(t.elapsed_ms);
    io.field(t.char_total);
    io.field(t.char_shown);
    io.field(t.wait_points);
    io.field(t.next_wait);
    io.field(t.wait_ms);
    io.field(t.click_wait);
}

template <typename Io, RecordOf<TextManagerSnapshotV1> R>
void sync(Io& io, R& t) {
    io.field(t.slots);
    io.field(t.read_text);
}

template <typename Io, RecordOf<PartsEntrySnapshotV1> R>
void sync(Io& io, R& e) {
    io.field(e.graph_id);
    io.field(e.tone_r);
    io.field(e.tone_g);
    io.field(e.tone_b);
    io.field(e.paused);
    io.field(e.path);
    io.field(e.loaded);
}

template <typename Io, RecordOf<PartsMotionSnapshotV1> R>
void sync(Io& io, R& m) {
    io.field(m.active);
    io.field(m.parts_id);
    io.field(m.entry);
    io.field(m.slot);
    io.field(m.elapsed);
    io.field(m.duration);
}

template <typename Io, RecordOf<PartsManagerSnapshotV1> R>
void sync(Io& io, R& p) {
    io.field(p.entries);
    io.field(p.motions);
    io.field(p.free_slots);
    io.field(p.free_count);
}

template <typename Io, RecordOf<GaijiEntrySnapshotV1> R>
void sync(Io& io, R& g) {
    io.field(g.name);
    io.field(g.size);
    io.field(g.graph);
}

template <typename Io, RecordOf<Dissolve1SnapshotV1> R>
void sync(Io& io, R& d) {
    io.field(d.type);
    io.field(d.color_id);
    io.field(d.dur_ms);
    io.field(d.elapsed_ms);
    io.field(d.alpha);
    io.field(d.prim);
    io.field(d.mask);
}

template <typename Io, RecordOf<Dissolve2SnapshotV1> R>
void sync(Io& io, R& d) {
    io.field(d.mode);
    io.field(d.color_id);
    io.field(d.dur_ms);
    io.field(d.elapsed_ms);
    io.field(d.alpha);
    io.field(d.fade_back_in);
}

template <typename Io, RecordOf<MotionManagerSnapshotV1> R>
void sync(Io& io, R& m) {
    io.field(m.colors);
    io.field(m.prim_manager);
    io.field(m.graph_buffs);
    io.field(m.text_manager);
    io.field(m.parts);
    io.field(m.gaiji);
    io.field(m.dissolve1);
    io.field(m.dissolve2);
}

template <typename T>
inline constexpr bool kIsSoundSlot = false;
template <typename Index>
inline constexpr bool kIsSoundSlot<SoundSlotSnapshot<Index>> = true;

// A music channel (u8 index) or a sound-effect slot (u16 index).
template <typename Io, typename R>
    requires kIsSoundSlot<std::remove_const_t<R>>
void sync(Io& io, R& s) {
    io.field(s.index);
    io.field(s.path);
    io.field(s.sound_type);
    io.field(s.volume);
    io.unused_bool();  // flag
    io.field(s.playing);
    io.field(s.looping);
    io.field(s.pan);
}

template <typename Io, RecordOf<BgmPlayerSnapshotV1> R>
void sync(Io& io, R& p) {
    io.field(p.version);
    io.field(p.slots);
}

template <typename Io, RecordOf<SePlayerSnapshotV1> R>
void sync(Io& io, R& p) {
    io.field(p.version);
    io.field(p.slots);
}

template <typename Io, RecordOf<ContextSnapshotV1> R>
void sync(Io& io, R& c) {
    io.field(c.id);
    io.field(c.stack);
    io.field(c.cursor);
    io.field(c.cur_stack_pos);
    io.field(c.cur_stack_base);
    io.field(c.start_addr);
    io.field(c.return_value);
    io.field(c.state);
    io.field(c.wait_ms);
    io.field(c.sleep_ms);
    io.field(c.should_exit);
    io.field(c.should_break);
}

template <typename Io, RecordOf<VmSnapshotV1> R>
void sync(Io& io, R& vm) {
    io.field(vm.current_thread);
    io.field(vm.break_flag);
    io.field(vm.contexts);
}

template <typename Io, RecordOf<resources::HistoryEntry> R>
void sync(Io& io, R& e) {
    io.field(e.name);
    io.field(e.text);
    io.field(e.number);
}

// The older layout (version 1): the top record's first five elements.
template <typename Io, RecordOf<SaveStateSnapshotV1> R>
void sync_legacy(Io& io, R& s) {
    io.field(s.version);
    io.field(s.motion_manager);
    io.field(s.bgm);
    io.field(s.se);
    io.field(s.globals);
    io.field(s.vm);
}

// The current layout: the older one, then the history (its entries and the pending entry; the counter
// is not saved) and the resume thread.
template <typename Io, RecordOf<SaveStateSnapshotV1> R>
void sync(Io& io, R& s) {
    sync_legacy(io, s);
    io.field(s.history.entries);
    io.field(s.history.pending);
    io.field(s.resume_thread);
}

}  // namespace lumo::subsystem
