/*
 * Pins down the byte format of script values and of the save state, and checks that damaged input
 * is refused with the right error. Expected bytes are written by hand through a small
 * little-endian writer that shares no code with the codec, so a mistake made alike in reading and
 * writing still shows. One small state and its hand-written bytes serve the layout, round-trip,
 * older-version and damage tests, and its parts are the samples for the typed tests. A change to a
 * record's fields therefore has to be made in the state, in its bytes and in the offsets computed
 * from them.
 */
#include "engine/subsystem/save_codec.h"

#include "engine/subsystem/save_state.h"

#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumo::subsystem {
namespace {

using script::SavedStackInfo;
using script::Table;
using script::Variant;
using utils::RecordErrorKind;
using utils::RecordReader;
using utils::RecordWriter;

// Encodes one value into a fresh buffer and fails the test if the writer reports an error.
std::vector<uint8_t> encode(const Variant& v) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    write_variant(w, v);
    EXPECT_TRUE(w.ok());
    return out;
}

using lumo::testing::bytes_of;

// Builds a table whose count and next index are given by the caller and not derived from the
// entries, so tests can store counters that disagree with the contents. For a repeated key the
// later entry wins.
Variant table_of(std::initializer_list<std::pair<int32_t, Variant>> entries, uint32_t count, uint32_t next) {
    Table t;
    for (const auto& [k, v] : entries) t.table.insert_or_assign(k, v);
    t.count = count;
    t.next_index = next;
    return Variant::from_table(std::move(t));
}

// Each value starts with a 4-byte tag, and lengths take 8 bytes, lowest byte first. The string
// "ab" is thus 4 + 8 + 2 = 14 bytes. The accented letter has length 2 because lengths count UTF-8
// bytes, not characters. The computed size must agree with the bytes really written.
TEST(VariantCodec, ExactBytesOfEachKind) {
    struct Case {
        const char* name;
        Variant value;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"Nil", Variant(), bytes_of({0, 0, 0, 0})},
        {"True", Variant::make_true(), bytes_of({1, 0, 0, 0})},
        {"Int", Variant::from_int(-2), bytes_of({2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"Float", Variant::from_float(1.0f), bytes_of({3, 0, 0, 0, 0, 0, 0x80, 0x3F})},
        {"String", Variant::from_string("ab"), bytes_of({4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
        {"ConstString", Variant::from_const_string("é", 0x1234),
         bytes_of({5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0xA9, 0x34, 0x12, 0, 0})},
        {"Table", table_of({{7, Variant::make_true()}}, 9, 8),
         bytes_of({6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0})},
        {"SavedStackInfo", Variant::from_frame(SavedStackInfo{1, 2, script::kEntryReturnAddr, 3}),
         bytes_of({7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.value), c.bytes);
        EXPECT_EQ(encoded_variant_size(c.value), c.bytes.size());
        RecordReader r(c.bytes);
        Variant back = read_variant(r);
        // Finishing also fails on bytes left over, so a reader that stopped early would be
        // noticed.
        ASSERT_TRUE(r.finish().ok());
        EXPECT_TRUE(back.same_as(c.value)) << back.debug();
    }
}

// Covers tables inside tables, a negative key, a multi-byte string and a Nil entry, all within a
// sequence, which puts a count before its values.
TEST(VariantCodec, NestedValuesRoundTrip) {
    Variant inner = table_of({{1, Variant::from_string("日本語")}, {-5, Variant::from_float(2.5f)}}, 2, 2);
    Variant outer = table_of({{0, inner},
                              {3, Variant::from_const_string("line", 77)},
                              {4, Variant::from_frame(SavedStackInfo{5, 6, script::kEntryReturnAddr, 0})},
                              {9, Variant()}},
                             100, 200);  // counters stored as they are, not recomputed
    std::vector<Variant> values = {outer, Variant::from_int(1), Variant()};
    std::vector<uint8_t> out;
    RecordWriter w(out);
    write_variants(w, values);
    RecordReader r(out);
    auto back = read_variants(r);
    ASSERT_TRUE(r.finish().ok());
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(back[i].same_as(values[i])) << i;
    EXPECT_EQ(back[0].as_table()->count, 100u);
    EXPECT_EQ(back[0].as_table()->next_index, 200u);
}

// The stored count is taken as it is: two entries under key 5 leave one entry in the table while
// count stays 2. Recomputing it from the entries would change the value on the next save.
TEST(VariantCodec, RepeatedTableKeyKeepsTheLaterValueAndTheStoredCount) {
    auto bytes = bytes_of({6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // two entries
                           5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,  // 5: Int 1
                           5, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,  // 5: Int 2
                           2, 0, 0, 0, 6, 0, 0, 0});            // count 2, next_index 6
    RecordReader r(bytes);
    Variant v = read_variant(r);
    ASSERT_TRUE(r.finish().ok());
    ASSERT_TRUE(v.is_table());
    EXPECT_EQ(v.as_table()->table.size(), 1u);
    EXPECT_EQ(v.as_table()->find(5)->as_int(), 2);
    EXPECT_EQ(v.as_table()->count, 2u);
}

TEST(VariantCodec, RefusesBadTagsHugeCountsAndDeepNesting) {
    {
        // Tags 0 to 7 are in use, so 8 is the first unknown one. The message has to name it.
        auto bytes = bytes_of({8, 0, 0, 0});
        RecordReader r(bytes);
        EXPECT_TRUE(read_variant(r).is_nil());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::InvalidVariant));
        EXPECT_NE(r.result().error().message().find("8"), std::string::npos);
    }
    {
        // A sequence claiming 2^40 values in a few bytes fails before anything is allocated for it.
        auto bytes = bytes_of({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        // The cap on counts is raised above 2^40 so that it does not trigger; what refuses the
        // sequence here is the comparison of its count with the 4 bytes that remain.
        RecordReader r(bytes, utils::RecordLimits{.max_count = uint64_t{1} << 62});
        EXPECT_TRUE(read_variants(r).empty());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::EndOfInput));
    }
    {
        // Tables nested past the limit: the reader fails instead of recursing on.
        std::vector<uint8_t> bytes;
        const int depth = utils::kRecordMaxDepth + 10;
        for (int i = 0; i < depth; ++i) {
            // One level is 16 bytes: the table tag, a count of 1 and the key 0, whose value is the
            // next level. The input ends after the last such head, so getting TooDeep and not
            // EndOfInput shows that the depth limit stopped the reader first.
            auto head = bytes_of({6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            bytes.insert(bytes.end(), head.begin(), head.end());
        }
        RecordReader r(bytes);
        EXPECT_TRUE(read_variant(r).is_nil());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::TooDeep));
    }
}

// The writer applies the depth limit too, so a value that could not be loaded again fails when it
// is saved. A measuring writer, which is given no output buffer, has to report this as well.
TEST(VariantCodec, WriterRefusesValuesItCouldNotReadBack) {
    Variant v = Variant::from_int(1);
    // Each pass wraps the previous value in another table, giving one table more than the limit
    // around the Int.
    for (uint32_t i = 0; i < utils::kRecordMaxDepth + 1; ++i) v = table_of({{0, v}}, 1, 1);
    RecordWriter w = RecordWriter::measuring();
    write_variant(w, v);
    EXPECT_FALSE(w.ok());
}


// ---- the save-state record

// Little-endian bytes written field by field, independently of the codec, from the byte layouts.
struct Le {
    // Grows with each call; the methods return the object itself so that a record can be written
    // as one chain in field order.
    std::vector<uint8_t> b;
    Le& u8(uint64_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    // Writes the low bytes of the value, lowest first: n(0x1234, 2) appends 34 12. Higher bytes
    // are dropped, so -1 in a 16-bit field is passed as 0xFFFF.
    Le& n(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Le& u16(uint64_t v) { return n(v, 2); }
    Le& u32(uint64_t v) { return n(v, 4); }
    Le& u64(uint64_t v) { return n(v, 8); }
    // Copies the float's bits into an integer, so that 1.0 is written as 0x3F800000 and not
    // converted to 1.
    Le& f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    // An 8-byte length followed by the bytes, without a terminator.
    Le& str(std::string_view s) {
        u64(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Le& raw(std::initializer_list<int> v) {
        for (int x : v) u8(static_cast<uint64_t>(x));
        return *this;
    }
    Le& cat(const Le& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

// The 51 bytes of one prim record: 5 single bytes, 6 links, 6 position and size fields, 5 for
// origin, angle and factors, 4 for graph, z, tile and text index (2 bytes each), and a 4-byte
// attribute. Only type, x and attr vary; the other values must match what prim_rec sets or leaves
// at its default.
Le prim_bytes(uint8_t type, int16_t x, uint32_t attr) {
    Le e;
    e.u8(type).u8(1).u8(200).u8(0).u8(0);              // type, draw, alpha, blend, paused
    for (int i = 0; i < 6; ++i) e.u16(0xFFFF);          // parent .. last_child: -1
    e.u16(static_cast<uint16_t>(x)).u16(20).u16(0).u16(0).u16(0).u16(0);  // x y w h u v
    e.u16(0).u16(0).u16(0).u16(1000).u16(1000);         // op_x op_y angle factors
    e.u16(3).u16(500).u16(0).u16(0);                    // graph, z, tile, text index
    e.u32(attr);
    return e;
}

// The record that prim_bytes describes. Fields not set here keep their defaults, which the
// hand-written bytes spell out as -1 for the links and 1000 for the factors.
PrimSnapshotV1 prim_rec(uint8_t type, int16_t x, uint32_t attr) {
    PrimSnapshotV1 p;
    p.type = type;
    p.draw = true;
    p.alpha = 200;
    p.x = x;
    p.y = 20;
    p.graph_id = 3;
    p.z = 500;
    p.attr = attr;
    return p;
}

// A small state touching every record kind, and its bytes written by hand.
SaveStateSnapshotV1 small_state() {
    SaveStateSnapshotV1 s;
    auto& m = s.motion_manager;
    m.colors = {{1, 2, 3, 4}};
    m.prim_manager.custom_root = 0;
    m.prim_manager.prims = {prim_rec(4, -2, 0x40)};
    GraphBuffSnapshotV1 g;
    g.id = 7;
    g.loaded = true;
    g.path = "bg.png";
    g.width = 1;
    g.height = 1;
    g.display_width = 1;
    g.display_height = 1;
    g.kind = 4;
    g.pixels = std::vector<uint8_t>{9, 8, 7, 6};
    m.graph_buffs = {g};
    TextSlotSnapshotV1 t;
    // One character outside the 16-bit range, stored as the four UTF-8 bytes F0 9F 98 80.
    t.no_break_chars = {U'\U0001F600'};
    t.source_text = "a";
    // A negative and a positive wait, to show that the second number is signed: -1 is stored as FF
    // FF FF FF.
    t.wait_points = {{3, -1}, {5, 200}};
    m.text_manager.slots = {t};
    m.text_manager.read_text = {5};
    m.parts.entries = {PartsEntrySnapshotV1{12, 100, 90, 80, true, "p.bin", false}};
    m.parts.motions = {PartsMotionSnapshotV1{true, 1, 2, 0, 300, 1000}};
    m.parts.free_slots = {3};
    m.parts.free_count = 1;
    // The buffer inside this entry is left at its defaults, so the bytes also cover a graph
    // without a path and without pixels.
    m.gaiji = {GaijiEntrySnapshotV1{"g1", 24, GraphBuffSnapshotV1{}}};
    m.dissolve1.type = 3;
    m.dissolve1.color_id = 1;
    m.dissolve1.dur_ms = 600;
    m.dissolve1.elapsed_ms = 100;
    m.dissolve1.alpha = 0.5f;
    // Not a default record: prim_rec sets draw, alpha and other fields, as prim_bytes(0, 0, 0)
    // writes them.
    m.dissolve1.prim = prim_rec(0, 0, 0);
    m.dissolve2 = Dissolve2SnapshotV1{2, 1, 600, 0, 1.0f, true};
    s.bgm.slots = {BgmSlotSnapshotV1{1, "bgm01.ogg", std::nullopt, 0.5f, true, true, 0.5f}};
    s.se.slots = {SeSlotSnapshotV1{300, std::nullopt, 2u, 1.0f, false, false, 0.0f}};
    s.globals = {Variant::from_int(7)};
    ContextSnapshotV1 c;
    c.id = 0;
    // A saved frame and a Nil, so the stack holds elements of different encoded sizes, 36 and 4
    // bytes.
    c.stack = {Variant::from_frame(script::SavedStackInfo{0, 0, script::kEntryReturnAddr, 0}), Variant()};
    c.cursor = 0x20;
    c.cur_stack_base = 1;
    c.start_addr = 4;
    c.state = 1;
    s.vm.current_thread = 0;
    s.vm.contexts = {c};
    s.history.entries = {resources::HistoryEntry{"N", "T", 3}};
    s.resume_thread = 5;
    return s;
}

// The first 14 bytes of a graph record plus its path: id, three values of 100, the loaded flag and
// the path with its length. The size fields, the kind and the optional pixels are written by the
// callers.
Le graph_header(int16_t id, bool loaded, std::string_view path) {
    Le e;
    e.u16(static_cast<uint16_t>(id)).raw({100, 100, 100}).u8(loaded ? 1 : 0).str(path);
    return e;
}

// Writes small_state by hand in the order of the record's fields. Sequences start with an 8-byte
// count and optional values with a byte that is 0 or 1. The offsets in the damage test and the cut
// in legacy_bytes are computed from this layout.
std::vector<uint8_t> small_state_bytes() {
    Le e;
    e.u16(2);
    // motion manager: colours, prims, ids
    e.u64(1).raw({1, 2, 3, 4});
    // The custom root, one prim, and an empty sequence after it.
    e.u16(0).u64(1).cat(prim_bytes(4, -2, 0x40)).u64(0);
    // one graph buffer with pixels
    e.u64(1).cat(graph_header(7, true, "bg.png"));
    // Eight 16-bit size fields, the kind 4 as 32 bits, the byte that says pixels are present, and
    // their length before the four bytes.
    e.u16(0).u16(0).u16(1).u16(1).u16(1).u16(1).u16(0).u16(0).u32(4).u8(1).u64(4).raw({9, 8, 7, 6});
    // one text slot
    e.u64(1).u16(0).u16(0).u64(1).raw({0xF0, 0x9F, 0x98, 0x80}).str("a").str("");
    e.u32(0).u32(0).raw({0, 0, 0, 0, 0}).raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).raw({0, 0, 0});
    for (int i = 0; i < 6; ++i) e.u16(0);
    e.u8(0).u8(0);
    for (int i = 0; i < 4; ++i) e.u16(0);
    e.u32(0xFFFFFFFF).u8(0).u64(0).u8(0).u32(0).u64(0).u64(0);
    // The two wait points, each an 8-byte position and a 4-byte time.
    e.u64(2).u64(3).u32(0xFFFFFFFF).u64(5).u32(200);
    e.u64(0).u32(0).u8(0);
    e.u64(1).u32(5);  // read-text words
    // parts
    e.u64(1).u16(12).raw({100, 90, 80}).u8(1).str("p.bin").u8(0);
    e.u64(1).u8(1).u8(1).u8(2).u8(0).u32(300).u32(1000);
    e.u64(1).u8(3).u8(1);
    // gaiji
    e.u64(1).str("g1").u8(24).cat(graph_header(0, false, ""));
    // The rest of the empty buffer: eight zero sizes, kind 0 and the byte that marks the pixels as
    // absent.
    for (int i = 0; i < 8; ++i) e.u16(0);
    e.u32(0).u8(0);
    // dissolves
    e.u8(3).u32(1).u32(600).u32(100).f32(0.5f).cat(prim_bytes(0, 0, 0)).cat(graph_header(0, false, ""));
    for (int i = 0; i < 8; ++i) e.u16(0);
    e.u32(0).u8(0);
    e.u8(2).u32(1).u32(600).u32(0).f32(1.0f).u8(1);
    // players
    e.u16(1).u64(1).u8(1).u8(1).str("bgm01.ogg").u8(0).f32(0.5f).u8(0).u8(1).u8(1).f32(0.5f);
    e.u16(1).u64(1).u16(300).u8(0).u8(1).u32(2).f32(1.0f).u8(0).u8(0).u8(0).f32(0.0f);
    // globals
    e.u64(1).u32(2).u32(7);
    // vm
    e.u32(0).u8(0).u64(1);
    // The thread's id and its two stack slots. Tag 7 opens the saved frame, whose four 8-byte
    // fields end with 0; the last 32-bit zero is the Nil slot.
    e.u32(0).u64(2).u32(7).u64(0).u64(0).u64(0xFFFFFFFFFFFFFFFF).u64(0).u32(0);
    e.u64(0x20).u64(0).u64(1).u32(4).u32(0).u32(1).u64(0).u64(0).u8(0).u8(0);
    // history: one entry and the pending one, then the resume thread
    e.u64(1).u8(1).str("N").u8(1).str("T").u8(1).u32(3);
    // The pending entry has no name, text or third value, so it shrinks to its three presence
    // bytes.
    e.u8(0).u8(0).u8(0);
    e.u8(1).u32(5);
    return e.b;
}

// Wraps a payload the way the slot file holds it: 13 zero bytes in front, the payload, its length
// in 4 bytes, then the mark LUMS. The length covers the payload alone, and the reader finds the
// chunk from the end of the file.
std::vector<uint8_t> slot_file_with(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> file = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    file.insert(file.end(), payload.begin(), payload.end());
    Le tail;
    tail.u32(payload.size());
    file.insert(file.end(), tail.b.begin(), tail.b.end());
    file.insert(file.end(), {'L', 'U', 'M', 'S'});
    return file;
}

TEST(SaveStateCodec, EncodesTheByteLayoutExactly) {
    const SaveStateSnapshotV1 s = small_state();
    auto encoded = encode_save_state(s);
    ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
    EXPECT_EQ(*encoded, small_state_bytes());

    // The image already holds 13 bytes when the state is serialized into it; they must survive,
    // with the chunk added behind them.
    std::vector<uint8_t> image = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(serialize_save_state_snapshot(image, s).ok());
    EXPECT_EQ(image, slot_file_with(small_state_bytes()));
}

// Starts from the hand-written bytes and not from the encoder's output, so decoding is tested on
// its own.
TEST(SaveStateCodec, EveryRecordRoundTrips) {
    auto back = deserialize_save_state_snapshot(slot_file_with(small_state_bytes()));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_TRUE(back->has_value());
    const SaveStateSnapshotV1& s = **back;
    const SaveStateSnapshotV1 want = small_state();
    EXPECT_EQ(s.motion_manager, want.motion_manager);
    EXPECT_EQ(s.bgm, want.bgm);
    EXPECT_EQ(s.se, want.se);
    EXPECT_EQ(s.history, want.history);
    EXPECT_EQ(s.resume_thread, want.resume_thread);
    ASSERT_EQ(s.vm.contexts.size(), 1u);
    // Script values are compared with same_as. The fields not checked one by one are covered by
    // encoding the whole state again at the end.
    EXPECT_TRUE(s.vm.contexts[0].stack[0].same_as(want.vm.contexts[0].stack[0]));
    EXPECT_EQ(s.vm.contexts[0].cursor, 0x20u);
    EXPECT_EQ(*encode_save_state(s), small_state_bytes());
}

// Compares states that differ from an empty one by added default records. The counts are already
// part of the empty size, so the difference is the size of the elements alone.
TEST(SaveStateCodec, RecordSizesFollowTheLayouts) {
    auto size_of = [](const SaveStateSnapshotV1& s) { return encode_save_state(s)->size(); };
    SaveStateSnapshotV1 base;
    const size_t empty = size_of(base);

    SaveStateSnapshotV1 one_prim = base;
    one_prim.motion_manager.prim_manager.prims.resize(4096);
    EXPECT_EQ(size_of(one_prim) - empty, 4096u * 51);

    SaveStateSnapshotV1 slot = base;
    slot.motion_manager.text_manager.slots.resize(1);
    // A default text slot still writes its numbers, flags and the zero lengths of its strings and
    // sequences, which add up to 133 bytes.
    EXPECT_EQ(size_of(slot) - empty, 133u);

    SaveStateSnapshotV1 ctx = base;
    ctx.vm.contexts.resize(1);
    ctx.vm.contexts[0].stack.resize(256);
    // 62 fixed bytes, 256 Nil stack slots of 4 bytes each, and 4 more bytes for a Nil value.
    EXPECT_EQ(size_of(ctx) - empty, 62u + 1024 + 4);

    SaveStateSnapshotV1 music = base, effect = base;
    music.bgm.slots.resize(1);
    effect.se.slots.resize(1);
    EXPECT_EQ(size_of(music) - empty, 12u + 1 + 1);
    // The effect slot is one byte longer than the music slot because its id takes 16 bits and not
    // 8.
    EXPECT_EQ(size_of(effect) - empty, 12u + 1 + 1 + 1);

    SaveStateSnapshotV1 entry = base;
    entry.history.entries.resize(1);
    // An empty entry is three presence bytes, each 0.
    EXPECT_EQ(size_of(entry) - empty, 3u);
}

// Without the mark at the end the file simply has no saved state; this is a success with no value,
// which callers must tell apart from an error.
TEST(SaveStateCodec, FileWithoutChunkHasNoState) {
    auto none = deserialize_save_state_snapshot(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// The older five-element layout: version 1, scene, players, globals, threads.
std::vector<uint8_t> legacy_bytes(uint16_t version) {
    // The older layout is the current one without its tail: 33 bytes for the history count and its
    // entry, 3 for the pending entry and 5 for the resume thread, 41 in all.
    std::vector<uint8_t> b = small_state_bytes();
    // Cut the history and the resume thread (1 + 22 + 3 + 5 bytes at the end).
    b.resize(b.size() - (8 + 1 + 9 + 1 + 9 + 1 + 4) - 3 - 5);
    // The version is 16 bits with the low byte first, so replacing the first byte is enough for
    // small numbers.
    b[0] = static_cast<uint8_t>(version);
    return b;
}

TEST(SaveStateCodec, OlderLayoutLoadsWithEmptyHistory) {
    auto back = deserialize_save_state_snapshot(slot_file_with(legacy_bytes(1)));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_TRUE(back->has_value());
    // A loaded older state already carries the current version, so saving it writes the current
    // layout.
    EXPECT_EQ((*back)->version, 2);
    EXPECT_TRUE((*back)->history.entries.empty());
    EXPECT_EQ((*back)->history.pending, resources::HistoryEntry{});
    EXPECT_FALSE((*back)->resume_thread.has_value());
    EXPECT_EQ((*back)->motion_manager, small_state().motion_manager);
}

// The version must fit the layout it comes with: bytes in the older layout load with version 1 and
// are refused with version 2, a number that is valid for the current layout.
TEST(SaveStateCodec, VersionErrors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        std::string error;
    };
    std::vector<uint8_t> v3 = small_state_bytes();
    v3[0] = 3;
    const Case cases[] = {
        {"current layout, version 3", v3, "unsupported SaveStateSnapshotV1 version: 3"},
        {"older layout, version 2", legacy_bytes(2), "unsupported SaveStateSnapshotV1 version: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = deserialize_save_state_snapshot(slot_file_with(c.payload));
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(SaveStateCodec, DamagedRecordsFailWithTheDecoderError) {
    const std::vector<uint8_t> good = small_state_bytes();
    // Offsets in the hand-written layout.
    const size_t prims_at = 2 + 8 + 4 + 2 + 8;        // the first prim record
    // With the first prim at 24, this is 24 + 51 + 8 + 8 = 91: past the prim, the empty sequence
    // behind it and the count of graphs.
    const size_t graph_at = prims_at + 51 + 8 + 8;      // the first graph record
    // 91 + 36 = 127: the header without its path is 14 bytes, the path bg.png 6, and the eight
    // size fields 16.
    const size_t kind_at = graph_at + 2 + 3 + 1 + 8 + 6 + 16;
    // 127 + 37 = 164: past the kind, the pixels with their presence byte and length, the slot
    // count, two 16-bit fields and the character count.
    const size_t chars_at = kind_at + 4 + 1 + 8 + 4 + 8 + 4 + 8;  // the text slot's first char
    // Changes a single byte of a good payload, so the error can only come from that field.
    auto with = [&](size_t at, uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    auto extra = good;
    extra.push_back(0);
    // Cuts the payload right before the prim count, at byte 16, and puts another count there with
    // nothing behind it.
    auto prim_count = [&](uint64_t n) {
        auto b = good;
        b.resize(2 + 8 + 4 + 2);
        Le count;
        count.u64(n);
        b.insert(b.end(), count.b.begin(), count.b.end());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        RecordErrorKind kind;
    };
    // The two large counts differ in kind: 100000 is below the cap and fails for lack of bytes,
    // while 2^40 is over the cap and is refused for its size. A flag or presence byte must be 0 or
    // 1, so 2 is the smallest bad value for both.
    const Case cases[] = {
        {"empty payload", {}, RecordErrorKind::EndOfInput},
        {"one byte", {2}, RecordErrorKind::EndOfInput},
        {"one byte left over", extra, RecordErrorKind::TrailingBytes},
        {"prim draw byte 2", with(prims_at + 1, 2), RecordErrorKind::InvalidBool},
        {"graph kind 5", with(kind_at, 5), RecordErrorKind::InvalidVariant},
        {"pixels option byte 2", with(kind_at + 4, 2), RecordErrorKind::InvalidTag},
        {"char lead byte 0xFF", with(chars_at, 0xFF), RecordErrorKind::InvalidUtf8},
        // Counts are checked against the bytes left (and a cap) before anything is reserved.
        {"100000 prims in a short payload", prim_count(100000), RecordErrorKind::EndOfInput},
        {"2^40 prims in a short payload", prim_count(uint64_t{1} << 40), RecordErrorKind::CountTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = deserialize_save_state_snapshot(slot_file_with(c.payload));
        ASSERT_TRUE(r.is_error());
        EXPECT_EQ(r.error().code(), static_cast<int>(c.kind)) << r.error().to_string();
        // The prefix is checked at position 0, so the error names the record first, whichever
        // field failed.
        EXPECT_EQ(r.error().to_string().rfind("deserialize SaveStateSnapshotV1: deserialize: ", 0), 0u)
            << r.error().to_string();
    }
}

// Overwrites the type byte of the first prim, at offset 24, with 9. The decoder hands it on as it
// is, unlike the draw byte next to it, which must be 0 or 1.
TEST(SaveStateCodec, PrimTypeIsCarriedUnchecked) {
    auto b = small_state_bytes();
    b[2 + 8 + 4 + 2 + 8] = 9;
    auto r = deserialize_save_state_snapshot(slot_file_with(b));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->motion_manager.prim_manager.prims[0].type, 9);
}

TEST(SaveStateCodec, TrailerErrorsCarryTheRecordName) {
    // The stored length is 67108865, one more than the limit, in a file of 8 bytes. The error is
    // about the limit, so that check comes before any comparison with the file's size.
    std::vector<uint8_t> file = bytes_of({1, 0, 0, 4, 'L', 'U', 'M', 'S'});  // length 0x04000001 > 64 MiB
    auto r = deserialize_save_state_snapshot(file);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "SaveStateSnapshotV1: chunk length 67108865 exceeds max 67108864");
}

TEST(SaveStateCodec, KeptFixtureOfEachLayoutLoadsAndSavesAgain) {
    const auto dir = lumo::testing::source_dir() / "tests/data/save_state";
    const auto v2 = lumo::testing::read_file_bytes(dir / "v2.bin");
    auto current = deserialize_save_state_snapshot(v2);
    ASSERT_TRUE(current.ok() && current->has_value()) << (current.ok() ? "no state" : current.error().to_string());
    // The fixture is compared as a whole, so the new image starts with the same 13 zero bytes in
    // front of the chunk.
    std::vector<uint8_t> again(13, 0);
    ASSERT_TRUE(serialize_save_state_snapshot(again, **current).ok());
    EXPECT_EQ(again, v2);

    auto older = deserialize_save_state_snapshot(lumo::testing::read_file_bytes(dir / "v1.bin"));
    ASSERT_TRUE(older.ok() && older->has_value()) << (older.ok() ? "no state" : older.error().to_string());
    EXPECT_EQ((*older)->version, 2);
    EXPECT_EQ((*older)->motion_manager, (*current)->motion_manager);
    std::vector<uint8_t> resaved(13, 0);
    ASSERT_TRUE(serialize_save_state_snapshot(resaved, **older).ok());
    EXPECT_EQ(resaved, v2) << "the older layout is saved again in the current one";
}

// The smallest thread record is 66 bytes (no stack slot, a Nil return value): 32 of them, as a game
// whose threads have empty stacks saves them, decode and encode back to the same bytes.
TEST(SaveStateCodec, ThreadsWithEmptyStacksLoadAndSaveAgain) {
    const auto file = lumo::testing::read_file_bytes(lumo::testing::source_dir() / "tests/data/save_state/empty_stacks.bin");
    auto state = deserialize_save_state_snapshot(file);
    ASSERT_TRUE(state.ok() && state->has_value()) << (state.ok() ? "no state" : state.error().to_string());
    const auto& contexts = (*state)->vm.contexts;
    ASSERT_EQ(contexts.size(), 32u);
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(contexts[i].id, i);
        EXPECT_TRUE(contexts[i].stack.empty());
        // Each thread has its own cursor, so records that were swapped or read at a shifted
        // position would not pass.
        EXPECT_EQ(contexts[i].cursor, 0x40u + i);
    }
    EXPECT_EQ(contexts[3].state, 4u);
    EXPECT_EQ(contexts[3].sleep_ms, 250u);
    std::vector<uint8_t> again(13, 0);
    ASSERT_TRUE(serialize_save_state_snapshot(again, **state).ok());
    EXPECT_EQ(again, file);
}

// ---- every record through its one sync

template <typename T>
std::vector<uint8_t> encode_record(const T& record) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    // The same field call serves both directions: WriteIo passes the record's fields to a writer,
    // and ReadIo fills them from a reader.
    WriteIo io(w);
    io.field(record);
    EXPECT_TRUE(w.ok());
    return out;
}

// Reads one record from exactly the given bytes. A failure during the fields is not checked on the
// way; it surfaces in finish, which also refuses bytes left over.
template <typename T>
Result<T> decode_record(std::span<const uint8_t> bytes) {
    RecordReader in(bytes);
    ReadIo io(in);
    T record{};
    io.field(record);
    if (auto done = in.finish(); done.is_error()) return done.release_error();
    return record;
}

// One record of each kind with its fields away from their defaults, cut from the small state.
template <typename T>
struct Sample;
// Defines the sample for one type by taking a part of small_state. The state is local to make, so
// the part is returned by value. The cast to void keeps the expressions that use only s from
// causing an unused-variable warning.
#define LUMO_SAMPLE(Type, expr)                 \
    template <>                                 \
    struct Sample<Type> {                       \
        static Type make() {                    \
            const SaveStateSnapshotV1 s = small_state(); \
            const auto& m = s.motion_manager;    \
            (void)m;                             \
            return expr;                         \
        }                                        \
    }
// Each type listed in SavedRecords needs a line here: the general Sample is declared without a
// body, so a type without one does not compile.
LUMO_SAMPLE(PrimSnapshotV1, m.prim_manager.prims[0]);
LUMO_SAMPLE(PrimManagerSnapshotV1, m.prim_manager);
LUMO_SAMPLE(GraphBuffSnapshotV1, m.graph_buffs[0]);
LUMO_SAMPLE(WaitPointSnapshotV1, m.text_manager.slots[0].wait_points[0]);
LUMO_SAMPLE(TextSlotSnapshotV1, m.text_manager.slots[0]);
LUMO_SAMPLE(TextManagerSnapshotV1, m.text_manager);
LUMO_SAMPLE(PartsEntrySnapshotV1, m.parts.entries[0]);
LUMO_SAMPLE(PartsMotionSnapshotV1, m.parts.motions[0]);
LUMO_SAMPLE(PartsManagerSnapshotV1, m.parts);
LUMO_SAMPLE(GaijiEntrySnapshotV1, m.gaiji[0]);
LUMO_SAMPLE(Dissolve1SnapshotV1, m.dissolve1);
LUMO_SAMPLE(Dissolve2SnapshotV1, m.dissolve2);
LUMO_SAMPLE(MotionManagerSnapshotV1, m);
LUMO_SAMPLE(BgmSlotSnapshotV1, s.bgm.slots[0]);
LUMO_SAMPLE(SeSlotSnapshotV1, s.se.slots[0]);
LUMO_SAMPLE(BgmPlayerSnapshotV1, s.bgm);
LUMO_SAMPLE(SePlayerSnapshotV1, s.se);
LUMO_SAMPLE(ContextSnapshotV1, s.vm.contexts[0]);
LUMO_SAMPLE(VmSnapshotV1, s.vm);
LUMO_SAMPLE(resources::HistoryEntry, s.history.entries[0]);
LUMO_SAMPLE(SaveStateSnapshotV1, s);
#undef LUMO_SAMPLE

// Carries no state; it exists so that the typed tests below run once for each type in the list.
template <typename T>
class RecordSync : public ::testing::Test {};
using SavedRecords =
    ::testing::Types<PrimSnapshotV1, PrimManagerSnapshotV1, GraphBuffSnapshotV1, WaitPointSnapshotV1, TextSlotSnapshotV1,
                     TextManagerSnapshotV1, PartsEntrySnapshotV1, PartsMotionSnapshotV1, PartsManagerSnapshotV1,
                     GaijiEntrySnapshotV1, Dissolve1SnapshotV1, Dissolve2SnapshotV1, MotionManagerSnapshotV1,
                     BgmSlotSnapshotV1, SeSlotSnapshotV1, BgmPlayerSnapshotV1, SePlayerSnapshotV1, ContextSnapshotV1,
                     VmSnapshotV1, resources::HistoryEntry, SaveStateSnapshotV1>;
TYPED_TEST_SUITE(RecordSync, SavedRecords);

// Written and read back by the same field list, a record gives the same bytes again: a field that one
// direction skipped or read at another width would come back changed.
TYPED_TEST(RecordSync, RoundTripsThroughItsSync) {
    const TypeParam sample = Sample<TypeParam>::make();
    const std::vector<uint8_t> bytes = encode_record(sample);
    // Guards the test itself: with a default sample, a field that both directions skip or reset
    // would come back looking right.
    ASSERT_NE(bytes, encode_record(TypeParam{})) << "the sample sets fields away from their defaults";
    auto back = decode_record<TypeParam>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Compares bytes and not records, so the same check works for each type in the list.
    EXPECT_EQ(encode_record(*back), bytes);
}

// The smallest encoding the reader checks a sequence's count against is what the record's sync
// measures: a default record (empty strings and sequences, absent optional values) has exactly that
// size and decodes from exactly that many bytes; one byte fewer is a clean end-of-input error, and a
// sequence of two that is one byte short is refused at its count, before any element is read.
TYPED_TEST(RecordSync, ComputedMinimumSizeIsTheSmallestEncoding) {
    // For a history entry this is 3, for a prim 51, the sizes found in the layout tests above.
    const uint64_t min = min_encoded_size<TypeParam>();
    const std::vector<uint8_t> smallest = encode_record(TypeParam{});
    ASSERT_EQ(smallest.size(), min);
    EXPECT_TRUE(decode_record<TypeParam>(smallest).ok());
    auto cut = decode_record<TypeParam>(std::span(smallest).first(smallest.size() - 1));
    ASSERT_TRUE(cut.is_error());
    EXPECT_EQ(cut.error().code(), static_cast<int>(RecordErrorKind::EndOfInput));

    std::vector<uint8_t> two = encode_record(std::vector<TypeParam>(2));
    // The 8-byte count and two smallest records; for prims 8 + 102 = 110.
    ASSERT_EQ(two.size(), 8 + 2 * min);
    EXPECT_TRUE(decode_record<std::vector<TypeParam>>(two).ok());
    two.pop_back();
    auto refused = decode_record<std::vector<TypeParam>>(two);
    ASSERT_TRUE(refused.is_error());
    // For prims, 109 bytes leave 101 behind the count where 102 are needed. The error must name
    // the count at offset 0; one raised inside the second element would mean that elements were
    // read first.
    EXPECT_NE(refused.error().to_string().find("count 2 at offset 0"), std::string::npos) << refused.error().to_string();
}

}  // namespace
}  // namespace lumo::subsystem
