#include "engine/subsystem/save_codec.h"

#include "engine/subsystem/save_state.h"
#include "engine/utils/utf8.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

using script::Variant;
using script::VariantKind;
using utils::RecordReader;
using utils::RecordWriter;

namespace {
constexpr uint32_t kVariantKinds = 8;
}  // namespace

uint64_t encoded_variant_size(const Variant& value) {
    RecordWriter sizer = RecordWriter::measuring();
    write_variant(sizer, value);
    return sizer.size();
}

void write_variant(RecordWriter& out, const Variant& value) {
    out.variant_tag(static_cast<uint32_t>(value.kind()));
    switch (value.kind()) {
        case VariantKind::Nil:
        case VariantKind::True:
            return;
        case VariantKind::Int:
            out.i32(value.int_unchecked());
            return;
        case VariantKind::Float:
            out.f32(value.float_unchecked());
            return;
        case VariantKind::String:
            out.string(*value.as_text());
            return;
        case VariantKind::ConstString:
            out.string(*value.as_text());
            out.u32(*value.const_id());
            return;
        case VariantKind::Table: {
            const script::Table& table = *value.as_table();
            if (!out.enter()) return;
            out.count(table.table.size());
            table.table.for_each([&](int32_t key, const Variant& element) {
                out.i32(key);
                write_variant(out, element);
                return out.ok();
            });
            out.u32(table.count);
            out.u32(table.next_index);
            out.leave();
            return;
        }
        case VariantKind::SavedStackInfo: {
            const script::SavedStackInfo& frame = *value.as_frame();
            out.u64(frame.stack_base);
            out.u64(frame.stack_pos);
            out.u64(frame.return_addr);
            out.u64(frame.args);
            return;
        }
    }
}

void write_variants(RecordWriter& out, std::span<const Variant> values) {
    out.count(values.size());
    for (const auto& v : values) write_variant(out, v);
}

Variant read_variant(RecordReader& in) {
    auto kind = static_cast<VariantKind>(in.variant_tag(kVariantKinds, "Variant"));
    if (!in.ok()) return Variant();
    switch (kind) {
        case VariantKind::Nil:
            return Variant();
        case VariantKind::True:
            return Variant::make_true();
        case VariantKind::Int:
            return Variant::from_int(in.i32());
        case VariantKind::Float:
            return Variant::from_float(in.f32());
        case VariantKind::String: {
            std::string text = in.string();
            return in.ok() ? Variant::from_string(std::move(text)) : Variant();
        }
        case VariantKind::ConstString: {
            std::string text = in.string();
            uint32_t id = in.u32();
            return in.ok() ? Variant::from_const_string(std::move(text), id) : Variant();
        }
        case VariantKind::Table: {
            if (!in.enter()) return Variant();
            // Each entry is at least a key and a tag.
            uint64_t n = in.count(4 + kMinEncodedVariantBytes);
            script::Table table;
            for (uint64_t i = 0; i < n && in.ok(); ++i) {
                int32_t key = in.i32();
                Variant element = read_variant(in);
                if (!in.ok()) break;
                table.table.insert_or_assign(key, std::move(element));
            }
            table.count = in.u32();
            table.next_index = in.u32();
            in.leave();
            return in.ok() ? Variant::from_table(std::move(table)) : Variant();
        }
        case VariantKind::SavedStackInfo: {
            script::SavedStackInfo frame{};
            frame.stack_base = in.u64();
            frame.stack_pos = in.u64();
            frame.return_addr = in.u64();
            frame.args = in.u64();
            return in.ok() ? Variant::from_frame(frame) : Variant();
        }
    }
    return Variant();
}

std::vector<Variant> read_variants(RecordReader& in) {
    uint64_t n = in.count(kMinEncodedVariantBytes);
    std::vector<Variant> out;
    out.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(Variant))));
    for (uint64_t i = 0; i < n && in.ok(); ++i) {
        Variant v = read_variant(in);
        if (!in.ok()) break;
        out.push_back(std::move(v));
    }
    if (!in.ok()) out.clear();
    return out;
}


// ---- the save-state record

namespace {

using utils::RecordErrorKind;

void write_rgba(RecordWriter& out, const std::array<uint8_t, 4>& c) { out.raw(c); }

std::array<uint8_t, 4> read_rgba(RecordReader& in) {
    std::array<uint8_t, 4> c{};
    auto bytes = in.raw(4);
    if (bytes.size() == 4) std::copy(bytes.begin(), bytes.end(), c.begin());
    return c;
}

void write_char(RecordWriter& out, char32_t c) {
    std::string utf8;
    utils::append_utf8(utf8, c);
    out.raw(std::span(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
}

// One UTF-8 code point of 1 to 4 bytes.
char32_t read_char(RecordReader& in) {
    const uint64_t at = in.pos();
    const uint8_t lead = in.u8();
    if (!in.ok()) return 0;
    size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) {
        in.fail(RecordErrorKind::InvalidUtf8, fmt::format("invalid char: byte {:#04x} at offset {} starts no UTF-8 sequence", lead, at));
        return 0;
    }
    std::array<uint8_t, 4> bytes{lead, 0, 0, 0};
    if (len > 1) {
        auto rest = in.raw(len - 1);
        if (!in.ok()) return 0;
        std::copy(rest.begin(), rest.end(), bytes.begin() + 1);
    }
    size_t consumed = 0;
    if (utils::utf8_sequence(std::span<const uint8_t>(bytes.data(), len), consumed) != len) {
        in.fail(RecordErrorKind::InvalidUtf8, fmt::format("invalid char: malformed UTF-8 sequence at offset {}", at));
        return 0;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), len);
    size_t i = 0;
    return utils::next_code_point(text, i);
}

template <typename T, typename ReadOne>
std::vector<T> read_seq(RecordReader& in, uint64_t min_bytes, ReadOne read_one) {
    const uint64_t n = in.count(min_bytes);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(RecordReader::reserve_hint(n, sizeof(T))));
    for (uint64_t i = 0; i < n && in.ok(); ++i) {
        T value = read_one(in);
        if (!in.ok()) break;
        out.push_back(std::move(value));
    }
    return out;
}

template <typename T, typename WriteOne>
void write_seq(RecordWriter& out, const std::vector<T>& values, WriteOne write_one) {
    out.count(values.size());
    for (const auto& v : values) write_one(out, v);
}

std::optional<std::string> read_opt_string(RecordReader& in) {
    if (!in.option_tag()) return std::nullopt;
    std::string s = in.string();
    return in.ok() ? std::optional<std::string>(std::move(s)) : std::nullopt;
}

void write_opt_string(RecordWriter& out, const std::optional<std::string>& s) {
    out.option_tag(s.has_value());
    if (s) out.string(*s);
}

// -- prims

constexpr uint64_t kPrimRecordBytes = 51;

void write_prim(RecordWriter& o, const PrimSnapshotV1& p) {
    o.u8(p.type);
    o.boolean(p.draw);
    o.u8(p.alpha);
    o.boolean(p.blend);
    o.boolean(p.paused);
    for (int16_t v : {p.parent, p.sprt, p.prev, p.next, p.first_child, p.last_child, p.x, p.y, p.w, p.h, p.u, p.v,
                      p.op_x, p.op_y, p.angle, p.factor_x, p.factor_y, p.graph_id, p.z, p.tile, p.text_index})
        o.i16(v);
    o.u32(p.attr);
}

PrimSnapshotV1 read_prim(RecordReader& in) {
    PrimSnapshotV1 p;
    p.type = in.u8();
    p.draw = in.boolean();
    p.alpha = in.u8();
    p.blend = in.boolean();
    p.paused = in.boolean();
    for (int16_t* v : {&p.parent, &p.sprt, &p.prev, &p.next, &p.first_child, &p.last_child, &p.x, &p.y, &p.w, &p.h,
                       &p.u, &p.v, &p.op_x, &p.op_y, &p.angle, &p.factor_x, &p.factor_y, &p.graph_id, &p.z, &p.tile,
                       &p.text_index})
        *v = in.i16();
    p.attr = in.u32();
    return p;
}

// -- graph buffers

void write_graph(RecordWriter& o, const GraphBuffSnapshotV1& g) {
    o.i16(g.id);
    o.u8(g.tone_r);
    o.u8(g.tone_g);
    o.u8(g.tone_b);
    o.boolean(g.loaded);
    o.string(g.path);
    for (int16_t v : {g.offset_x, g.offset_y, g.width, g.height, g.display_width, g.display_height, g.header_x, g.header_y})
        o.i16(v);
    o.variant_tag(g.kind);
    o.option_tag(g.pixels.has_value());
    if (g.pixels) o.byte_vec(*g.pixels);
}

GraphBuffSnapshotV1 read_graph(RecordReader& in) {
    GraphBuffSnapshotV1 g;
    g.id = in.i16();
    g.tone_r = in.u8();
    g.tone_g = in.u8();
    g.tone_b = in.u8();
    g.loaded = in.boolean();
    g.path = in.string();
    for (int16_t* v : {&g.offset_x, &g.offset_y, &g.width, &g.height, &g.display_width, &g.display_height, &g.header_x,
                       &g.header_y})
        *v = in.i16();
    g.kind = in.variant_tag(kGraphSourceKinds, "GraphSourceKind");
    if (in.option_tag()) g.pixels = in.byte_vec();
    return g;
}

// smallest encoded graph record: 2 + 3 + 1 + 8 + 16 + 4 + 1
constexpr uint64_t kMinGraphBytes = 35;

// -- text

void write_text_slot(RecordWriter& o, const TextSlotSnapshotV1& t) {
    o.i16(t.reserved_1);
    o.i16(t.reserved_2);
    o.count(t.no_break_chars.size());
    for (char32_t c : t.no_break_chars) write_char(o, c);
    o.string(t.source_text);
    o.string(t.layout_text);
    o.i32(t.font);
    o.i32(t.ruby_font);
    for (uint8_t v : {t.size, t.ruby_size, t.outline, t.outline2, t.shadow}) o.u8(v);
    write_rgba(o, t.color1);
    write_rgba(o, t.color2);
    write_rgba(o, t.color3);
    for (uint8_t v : {t.switch_a, t.switch_b, t.switch_c}) o.u8(v);
    for (int16_t v : {t.space_x, t.space_y, t.format_1, t.format_2, t.format_3, t.format_4}) o.i16(v);
    o.u8(t.skip_mode);
    o.boolean(t.paused);
    for (int16_t v : {t.pos_x, t.pos_y, t.buffer_width, t.buffer_height}) o.i16(v);
    o.i32(t.speed);
    o.boolean(t.active);
    o.byte_vec({});  // the markup items are rebuilt from layout_text
    o.boolean(t.dirty);
    o.i32(t.elapsed_ms);
    o.u64(t.char_total);
    o.u64(t.char_shown);
    write_seq(o, t.wait_points, [](RecordWriter& w, const WaitPointSnapshotV1& p) {
        w.u64(p.position);
        w.i32(p.value);
    });
    o.u64(t.next_wait);
    o.i32(t.wait_ms);
    o.boolean(t.click_wait);
}

TextSlotSnapshotV1 read_text_slot(RecordReader& in) {
    TextSlotSnapshotV1 t;
    t.reserved_1 = in.i16();
    t.reserved_2 = in.i16();
    t.no_break_chars = read_seq<char32_t>(in, 1, read_char);
    t.source_text = in.string();
    t.layout_text = in.string();
    t.font = in.i32();
    t.ruby_font = in.i32();
    for (uint8_t* v : {&t.size, &t.ruby_size, &t.outline, &t.outline2, &t.shadow}) *v = in.u8();
    t.color1 = read_rgba(in);
    t.color2 = read_rgba(in);
    t.color3 = read_rgba(in);
    for (uint8_t* v : {&t.switch_a, &t.switch_b, &t.switch_c}) *v = in.u8();
    for (int16_t* v : {&t.space_x, &t.space_y, &t.format_1, &t.format_2, &t.format_3, &t.format_4}) *v = in.i16();
    t.skip_mode = in.u8();
    t.paused = in.boolean();
    for (int16_t* v : {&t.pos_x, &t.pos_y, &t.buffer_width, &t.buffer_height}) *v = in.i16();
    t.speed = in.i32();
    t.active = in.boolean();
    (void)in.byte_vec();
    t.dirty = in.boolean();
    t.elapsed_ms = in.i32();
    t.char_total = in.u64();
    t.char_shown = in.u64();
    t.wait_points = read_seq<WaitPointSnapshotV1>(in, 12, [](RecordReader& r) {
        WaitPointSnapshotV1 p;
        p.position = r.u64();
        p.value = r.i32();
        return p;
    });
    t.next_wait = in.u64();
    t.wait_ms = in.i32();
    t.click_wait = in.boolean();
    return t;
}

constexpr uint64_t kMinTextSlotBytes = 133;

// -- parts, gaiji, dissolves

void write_parts(RecordWriter& o, const PartsManagerSnapshotV1& p) {
    write_seq(o, p.entries, [](RecordWriter& w, const PartsEntrySnapshotV1& e) {
        w.u16(e.graph_id);
        w.u8(e.tone_r);
        w.u8(e.tone_g);
        w.u8(e.tone_b);
        w.boolean(e.paused);
        w.string(e.path);
        w.boolean(e.loaded);
    });
    write_seq(o, p.motions, [](RecordWriter& w, const PartsMotionSnapshotV1& m) {
        w.boolean(m.active);
        w.u8(m.parts_id);
        w.u8(m.entry);
        w.u8(m.slot);
        w.u32(m.elapsed);
        w.u32(m.duration);
    });
    o.byte_vec(p.free_slots);
    o.u8(p.free_count);
}

PartsManagerSnapshotV1 read_parts(RecordReader& in) {
    PartsManagerSnapshotV1 p;
    p.entries = read_seq<PartsEntrySnapshotV1>(in, 15, [](RecordReader& r) {
        PartsEntrySnapshotV1 e;
        e.graph_id = r.u16();
        e.tone_r = r.u8();
        e.tone_g = r.u8();
        e.tone_b = r.u8();
        e.paused = r.boolean();
        e.path = r.string();
        e.loaded = r.boolean();
        return e;
    });
    p.motions = read_seq<PartsMotionSnapshotV1>(in, 12, [](RecordReader& r) {
        PartsMotionSnapshotV1 m;
        m.active = r.boolean();
        m.parts_id = r.u8();
        m.entry = r.u8();
        m.slot = r.u8();
        m.elapsed = r.u32();
        m.duration = r.u32();
        return m;
    });
    p.free_slots = in.byte_vec();
    p.free_count = in.u8();
    return p;
}

void write_motion_manager(RecordWriter& o, const MotionManagerSnapshotV1& m) {
    write_seq(o, m.colors, write_rgba);
    o.i16(m.prim_manager.custom_root);
    write_seq(o, m.prim_manager.prims, write_prim);
    write_seq(o, m.prim_manager.ids, [](RecordWriter& w, uint16_t id) { w.u16(id); });
    write_seq(o, m.graph_buffs, write_graph);
    write_seq(o, m.text_manager.slots, write_text_slot);
    o.u32_seq(m.text_manager.read_text);
    write_parts(o, m.parts);
    write_seq(o, m.gaiji, [](RecordWriter& w, const GaijiEntrySnapshotV1& g) {
        w.string(g.name);
        w.u8(g.size);
        write_graph(w, g.graph);
    });
    const auto& d1 = m.dissolve1;
    o.u8(d1.type);
    o.u32(d1.color_id);
    o.u32(d1.dur_ms);
    o.u32(d1.elapsed_ms);
    o.f32(d1.alpha);
    write_prim(o, d1.prim);
    write_graph(o, d1.mask);
    const auto& d2 = m.dissolve2;
    o.u8(d2.mode);
    o.u32(d2.color_id);
    o.u32(d2.dur_ms);
    o.u32(d2.elapsed_ms);
    o.f32(d2.alpha);
    o.boolean(d2.fade_back_in);
}

MotionManagerSnapshotV1 read_motion_manager(RecordReader& in) {
    MotionManagerSnapshotV1 m;
    m.colors = read_seq<std::array<uint8_t, 4>>(in, 4, read_rgba);
    m.prim_manager.custom_root = in.i16();
    m.prim_manager.prims = read_seq<PrimSnapshotV1>(in, kPrimRecordBytes, read_prim);
    m.prim_manager.ids = read_seq<uint16_t>(in, 2, [](RecordReader& r) { return r.u16(); });
    m.graph_buffs = read_seq<GraphBuffSnapshotV1>(in, kMinGraphBytes, read_graph);
    m.text_manager.slots = read_seq<TextSlotSnapshotV1>(in, kMinTextSlotBytes, read_text_slot);
    m.text_manager.read_text = in.u32_seq();
    m.parts = read_parts(in);
    m.gaiji = read_seq<GaijiEntrySnapshotV1>(in, 8 + 1 + kMinGraphBytes, [](RecordReader& r) {
        GaijiEntrySnapshotV1 g;
        g.name = r.string();
        g.size = r.u8();
        g.graph = read_graph(r);
        return g;
    });
    auto& d1 = m.dissolve1;
    d1.type = in.u8();
    d1.color_id = in.u32();
    d1.dur_ms = in.u32();
    d1.elapsed_ms = in.u32();
    d1.alpha = in.f32();
    d1.prim = read_prim(in);
    d1.mask = read_graph(in);
    auto& d2 = m.dissolve2;
    d2.mode = in.u8();
    d2.color_id = in.u32();
    d2.dur_ms = in.u32();
    d2.elapsed_ms = in.u32();
    d2.alpha = in.f32();
    d2.fade_back_in = in.boolean();
    return m;
}

// -- players

template <typename Player>
void write_player(RecordWriter& o, const Player& p, bool wide_index) {
    o.u16(p.version);
    write_seq(o, p.slots, [wide_index](RecordWriter& w, const SoundSlotSnapshotV1& s) {
        if (wide_index)
            w.u16(s.index);
        else
            w.u8(static_cast<uint8_t>(s.index));
        write_opt_string(w, s.path);
        w.option_tag(s.sound_type.has_value());
        if (s.sound_type) w.u32(*s.sound_type);
        w.f32(s.volume);
        w.boolean(false);
        w.boolean(s.playing);
        w.boolean(s.looping);
        w.f32(s.pan);
    });
}

template <typename Player>
Player read_player(RecordReader& in, bool wide_index) {
    Player p;
    p.version = in.u16();
    p.slots = read_seq<SoundSlotSnapshotV1>(in, 14, [wide_index](RecordReader& r) {
        SoundSlotSnapshotV1 s;
        s.index = wide_index ? r.u16() : r.u8();
        s.path = read_opt_string(r);
        if (r.option_tag()) s.sound_type = r.u32();
        s.volume = r.f32();
        (void)r.boolean();
        s.playing = r.boolean();
        s.looping = r.boolean();
        s.pan = r.f32();
        return s;
    });
    return p;
}

// -- threads and history

void write_vm(RecordWriter& o, const VmSnapshotV1& vm) {
    o.u32(vm.current_thread);
    o.boolean(vm.break_flag);
    write_seq(o, vm.contexts, [](RecordWriter& w, const ContextSnapshotV1& c) {
        w.u32(c.id);
        write_variants(w, c.stack);
        w.u64(c.cursor);
        w.u64(c.cur_stack_pos);
        w.u64(c.cur_stack_base);
        w.u32(c.start_addr);
        write_variant(w, c.return_value);
        w.u32(c.state);
        w.u64(c.wait_ms);
        w.u64(c.sleep_ms);
        w.boolean(c.should_exit);
        w.boolean(c.should_break);
    });
}

// The smallest thread record: its fixed fields (62 bytes with the stack's count) and a Nil return
// value, with no stack slot.
constexpr uint64_t kMinContextBytes = 62 + kMinEncodedVariantBytes;

VmSnapshotV1 read_vm(RecordReader& in) {
    VmSnapshotV1 vm;
    vm.current_thread = in.u32();
    vm.break_flag = in.boolean();
    vm.contexts = read_seq<ContextSnapshotV1>(in, kMinContextBytes, [](RecordReader& r) {
        ContextSnapshotV1 c;
        c.id = r.u32();
        c.stack = read_variants(r);
        c.cursor = r.u64();
        c.cur_stack_pos = r.u64();
        c.cur_stack_base = r.u64();
        c.start_addr = r.u32();
        c.return_value = read_variant(r);
        c.state = r.u32();
        c.wait_ms = r.u64();
        c.sleep_ms = r.u64();
        c.should_exit = r.boolean();
        c.should_break = r.boolean();
        return c;
    });
    return vm;
}

void write_history_entry(RecordWriter& o, const resources::HistoryEntry& e) {
    write_opt_string(o, e.name);
    write_opt_string(o, e.text);
    o.option_tag(e.number.has_value());
    if (e.number) o.i32(*e.number);
}

resources::HistoryEntry read_history_entry(RecordReader& in) {
    resources::HistoryEntry e;
    e.name = read_opt_string(in);
    e.text = read_opt_string(in);
    if (in.option_tag()) e.number = in.i32();
    return e;
}

void write_state(RecordWriter& o, const SaveStateSnapshotV1& s) {
    o.u16(s.version);
    write_motion_manager(o, s.motion_manager);
    write_player(o, s.bgm, false);
    write_player(o, s.se, true);
    write_variants(o, s.globals);
    write_vm(o, s.vm);
    write_seq(o, s.history.entries, write_history_entry);
    write_history_entry(o, s.history.pending);
    o.option_tag(s.resume_thread.has_value());
    if (s.resume_thread) o.i32(*s.resume_thread);
}

// Reads the record; `legacy` stops after the thread record. Fails on bytes left over.
Result<SaveStateSnapshotV1> read_state(std::span<const uint8_t> payload, bool legacy) {
    RecordReader in(payload);
    SaveStateSnapshotV1 s;
    s.version = in.u16();
    s.motion_manager = read_motion_manager(in);
    s.bgm = read_player<BgmPlayerSnapshotV1>(in, false);
    s.se = read_player<SePlayerSnapshotV1>(in, true);
    s.globals = read_variants(in);
    s.vm = read_vm(in);
    if (!legacy) {
        s.history.entries = read_seq<resources::HistoryEntry>(in, 3, read_history_entry);
        s.history.pending = read_history_entry(in);
        if (in.option_tag()) s.resume_thread = in.i32();
    }
    if (auto done = in.finish(); done.is_error()) return done.release_error();
    return s;
}

}  // namespace

Result<std::vector<uint8_t>> encode_save_state(const SaveStateSnapshotV1& snapshot, uint64_t max_bytes) {
    RecordWriter sizer = RecordWriter::measuring();
    write_state(sizer, snapshot);
    // The chunk's own refusal, before the record's bytes are made.
    if (sizer.ok() && sizer.size() > max_bytes)
        return std::move(Error::format("payload too large: {} bytes (max {})", sizer.size(), max_bytes)
                             .with_context("SaveStateSnapshotV1"));
    std::vector<uint8_t> out;
    if (sizer.ok()) out.reserve(static_cast<size_t>(sizer.size()));
    RecordWriter writer(out);
    write_state(writer, snapshot);
    if (auto r = writer.result(); r.is_error())
        return std::move(r.release_error().with_context("serialize").with_context("serialize SaveStateSnapshotV1"));
    return out;
}

VoidResult serialize_save_state_snapshot(std::vector<uint8_t>& image, const SaveStateSnapshotV1& snapshot) {
    std::vector<uint8_t> payload = TRY(encode_save_state(snapshot, kSaveStateMaxPayload));
    return utils::append_trailer_chunk(image, payload, kSaveStateMagic, kSaveStateMaxPayload).context("SaveStateSnapshotV1");
}

Result<std::optional<SaveStateSnapshotV1>> deserialize_save_state_snapshot(std::span<const uint8_t> file) {
    auto chunk = utils::find_trailer_chunk(file, kSaveStateMagic, kSaveStateMaxPayload);
    if (chunk.is_error()) return std::move(chunk.release_error().with_context("SaveStateSnapshotV1"));
    if (!chunk.value()) return std::optional<SaveStateSnapshotV1>();
    const std::span<const uint8_t> payload = *chunk.value();
    auto current = read_state(payload, false);
    if (current.ok()) {
        if (current->version != kSaveStateVersion)
            return Error::format("unsupported SaveStateSnapshotV1 version: {}", current->version);
        return std::optional<SaveStateSnapshotV1>(current.release_value());
    }
    auto older = read_state(payload, true);
    if (older.is_error())
        return std::move(older.release_error().with_context("deserialize").with_context("deserialize SaveStateSnapshotV1"));
    if (older->version != kSaveStateLegacyVersion)
        return Error::format("unsupported SaveStateSnapshotV1 version: {}", older->version);
    SaveStateSnapshotV1 s = older.release_value();
    s.version = kSaveStateVersion;
    s.history = resources::HistoryManager{};
    s.resume_thread.reset();
    return std::optional<SaveStateSnapshotV1>(std::move(s));
}

}  // namespace lumo::subsystem
