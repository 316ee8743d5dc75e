/*
 * Checks the script assembler against exact bytes and, in places, by loading the result with the
 * engine's Parser. Calls on a ScriptBuilder append instructions, record imports and set trailer
 * values; layout then produces the file together with the positions of its parts, and build gives
 * just the bytes. The file is a 4-byte trailer offset, the code, and a trailer with entry point,
 * globals, title and imports. Labels are resolved at that last step, so they may be used before
 * they are defined.
 */
#include "tools/lib/script_builder.h"

#include "engine/script/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace lumo::tools {
namespace {

using script::OperandKind;
using script::Parser;
using Arg = ScriptBuilder::Arg;
using Bytes = std::vector<uint8_t>;

// The code area of a built file (from offset 4 to the trailer).
Bytes code_of(const ScriptBuilder& b) {
    // Kept in a local so that both iterators point into the same vector; trailer_pos counts from
    // the start of the file, as the 4 does.
    auto layout = b.layout();
    return Bytes(layout.bytes.begin() + 4, layout.bytes.begin() + layout.trailer_pos);
}

// For each entry of the engine's opcode list, emits the instruction by its named method, checks
// first byte and length, then rebuilds it through the generic op from the operand bytes. A new
// opcode fails here until it has an emitter.
TEST(ScriptBuilder, OneMethodPerOpcodeMatchingTheOpcodeList) {
    using B = ScriptBuilder;
    // 4u and uint16_t select the overloads for a raw address and an import index, so no label or
    // import has to exist.
    const std::map<Opcode, std::function<void(B&)>> emit = {
        {Opcode::Nop, [](B& b) { b.nop(); }},
        {Opcode::InitStack, [](B& b) { b.init_stack(1, 2); }},
        {Opcode::Call, [](B& b) { b.call(4u); }},
        {Opcode::Syscall, [](B& b) { b.syscall(uint16_t(7)); }},
        {Opcode::Ret, [](B& b) { b.ret(); }},
        {Opcode::RetV, [](B& b) { b.retv(); }},
        {Opcode::Jmp, [](B& b) { b.jmp(4u); }},
        {Opcode::Jz, [](B& b) { b.jz(4u); }},
        {Opcode::PushNil, [](B& b) { b.push_nil(); }},
        {Opcode::PushTrue, [](B& b) { b.push_true(); }},
        {Opcode::PushI32, [](B& b) { b.push_i32(1); }},
        {Opcode::PushI16, [](B& b) { b.push_i16(1); }},
        {Opcode::PushI8, [](B& b) { b.push_i8(1); }},
        {Opcode::PushF32, [](B& b) { b.push_f32(1); }},
        {Opcode::PushString, [](B& b) { b.push_string("abc"); }},
        {Opcode::PushGlobal, [](B& b) { b.push_global(1); }},
        {Opcode::PushStack, [](B& b) { b.push_stack(1); }},
        {Opcode::PushGlobalTable, [](B& b) { b.push_global_table(1); }},
        {Opcode::PushLocalTable, [](B& b) { b.push_local_table(1); }},
        {Opcode::PushTop, [](B& b) { b.push_top(); }},
        {Opcode::PushReturn, [](B& b) { b.push_return(); }},
        {Opcode::PopGlobal, [](B& b) { b.pop_global(1); }},
        {Opcode::PopStack, [](B& b) { b.pop_stack(1); }},
        {Opcode::PopGlobalTable, [](B& b) { b.pop_global_table(1); }},
        {Opcode::PopLocalTable, [](B& b) { b.pop_local_table(1); }},
        {Opcode::Neg, [](B& b) { b.neg(); }},
        {Opcode::Add, [](B& b) { b.add(); }},
        {Opcode::Sub, [](B& b) { b.sub(); }},
        {Opcode::Mul, [](B& b) { b.mul(); }},
        {Opcode::Div, [](B& b) { b.div(); }},
        {Opcode::Mod, [](B& b) { b.mod(); }},
        {Opcode::BitTest, [](B& b) { b.bit_test(); }},
        {Opcode::And, [](B& b) { b.and_(); }},
        {Opcode::Or, [](B& b) { b.or_(); }},
        {Opcode::SetE, [](B& b) { b.set_e(); }},
        {Opcode::SetNe, [](B& b) { b.set_ne(); }},
        {Opcode::SetG, [](B& b) { b.set_g(); }},
        {Opcode::SetGe, [](B& b) { b.set_ge(); }},
        {Opcode::SetL, [](B& b) { b.set_l(); }},
        {Opcode::SetLe, [](B& b) { b.set_le(); }},
    };
    int listed = 0;
// A failed ASSERT in here ends the whole test. A string takes opcode, length byte and 4 text
// bytes, 6 in all; a 32-bit operand makes 1 + 4.
#define CHECK_OPCODE(value, name, text, operands)                                                      \
    {                                                                                                  \
        ++listed;                                                                                      \
        auto it = emit.find(Opcode::name);                                                             \
        ASSERT_NE(it, emit.end()) << text;                                                             \
        ScriptBuilder b(Nls::UTF8);                                                                    \
        it->second(b);                                                                                 \
        Bytes code = code_of(b);                                                                       \
        ASSERT_FALSE(code.empty()) << text;                                                            \
        EXPECT_EQ(code[0], value) << text;                                                             \
        size_t expected = OperandKind::operands == OperandKind::String                                 \
                              ? 2 + 4 /* "abc" and NUL */                                              \
                              : 1 + script::operand_bytes(OperandKind::operands);                      \
        EXPECT_EQ(code.size(), expected) << text;                                                      \
        ScriptBuilder viaop(Nls::UTF8);                                                                \
        viaop.op(Opcode::name, std::span<const uint8_t>(code).subspan(1));                             \
        EXPECT_EQ(code_of(viaop), code) << text;                                                       \
    }
    LUMO_OPCODES(CHECK_OPCODE)
#undef CHECK_OPCODE
    EXPECT_EQ(listed, script::kOpcodeCount);
    // Each listed opcode was found in the map, so an equal size rules out an emitter that is not
    // in the list.
    EXPECT_EQ(emit.size(), size_t(script::kOpcodeCount));
}

TEST(ScriptBuilder, OperandsAreLittleEndian) {
    ScriptBuilder b(Nls::UTF8);
    // Negative values show the width of each operand: -2 becomes FE FF in 16 bits and -128 becomes
    // 80 in 8 bits, while 1.0f is 3F800000, stored lowest byte first.
    b.init_stack(-1, 3).push_i32(0x01020304).push_i16(-2).push_i8(-128).push_f32(1.0f).syscall(uint16_t(0x0A0B));
    b.push_global(0x1234).pop_global_table(-1).push_stack(-3);
    EXPECT_EQ(code_of(b), (Bytes{1, 0xFF, 3, 10, 4, 3, 2, 1, 11, 0xFE, 0xFF, 12, 0x80, 13, 0, 0, 0x80, 0x3F, 3, 0x0B, 0x0A,
                                 15, 0x34, 0x12, 23, 0xFF, 0xFF, 16, 0xFD}));
}

TEST(ScriptBuilder, WholeFileLayout) {
    ScriptBuilder b(Nls::UTF8);
    b.entry("main").globals(0x0102, 0x0304).resolution(9).mode_byte(7).title("T");
    // func defines a label and emits init_stack. The jump is written before its label exists and
    // resolves to 4 + 3 + 5 + 2 = 14. syscall pushes 5, then adds Wait as import 0 with argument
    // count 1.
    b.func("main", 1, 2).jmp("end").push_i8(-1).label("end").syscall("Wait", {5}).ret();
    auto layout = b.layout();
    const Bytes expected = {
        20, 0, 0, 0,                          // trailer offset
        1, 1, 2,                              // 4: init_stack 1 2
        6, 14, 0, 0, 0,                       // 7: jmp end (14)
        12, 0xFF,                             // 12: push_i8 -1
        12, 5, 3, 0, 0, 4,                    // 14: push_i8 5, syscall 0, ret
        4, 0, 0, 0,                           // entry point
        2, 1, 4, 3, 9, 7,                     // globals, resolution, mode byte
        2, 'T', 0,                            // title
        1, 0, 1, 5, 'W', 'a', 'i', 't', 0,    // one import: argc 1, "Wait"
        0, 0,                                 // custom syscall count
    };
    EXPECT_EQ(layout.bytes, expected);
    EXPECT_EQ(layout.trailer_pos, 20u);
    // 20 plus entry point 4, globals 4, resolution 1, mode byte 1 and length byte 1 gives 31, the
    // first title character.
    EXPECT_EQ(layout.title_pos, 31u);
    EXPECT_EQ(layout.syscall_count_pos, 33u);
    EXPECT_EQ(layout.syscall_entry_pos, (std::vector<uint32_t>{35}));
    EXPECT_EQ(layout.custom_count_pos, 42u);
    EXPECT_EQ(layout.end, 44u);
}

TEST(ScriptBuilder, LabelsResolveForwardAndBackward) {
    ScriptBuilder b(Nls::UTF8);
    b.func("main");
    // here() is the file offset of the next instruction, so its operand lies one byte further on.
    // After func's 3-byte init_stack it is 7, which puts loop at 12 and later at 23.
    const uint32_t call_pos = b.here();
    b.call("later");
    b.label("loop");
    // Taken before push_nil, a one-byte instruction, which is why the jz operand is read at jz_pos
    // + 2.
    const uint32_t jz_pos = b.here();
    b.push_nil().jz("loop");
    const uint32_t addr_pos = b.here();
    b.push_addr("later");
    b.func("later").ret();
    auto p = Parser::create(b.build(), Nls::UTF8);
    ASSERT_TRUE(p.ok());
    const uint32_t later = *b.address_of("later");
    EXPECT_EQ(p->read_u32(call_pos + 1).value(), later);
    EXPECT_EQ(p->read_u32(jz_pos + 2).value(), *b.address_of("loop"));
    EXPECT_EQ(p->read_i32(addr_pos + 1).value(), int32_t(later));
    EXPECT_EQ(p->entry_point(), 4u);  // default: the first code byte
    EXPECT_EQ(b.address_of("missing"), std::nullopt);
}

TEST(ScriptBuilder, MisuseThrows) {
    ScriptBuilder b;
    // The jump itself is accepted, since its label could still follow; the error comes from build.
    b.jmp("nowhere");
    EXPECT_THROW((void)b.build(), std::invalid_argument);
    ScriptBuilder c;
    c.label("x");
    EXPECT_THROW(c.label("x"), std::invalid_argument);
    EXPECT_THROW(c.push_string(std::string(255, 'a')), std::invalid_argument);  // 255 + NUL
    // 254 characters and the NUL make 255, the most the one-byte length can hold.
    EXPECT_NO_THROW(c.push_string(std::string(254, 'a')));
    // Raw strings get no NUL, so 256 is the first length that does not fit.
    EXPECT_THROW(c.push_string_raw(std::string(256, 'a')), std::invalid_argument);
    EXPECT_THROW(c.title(std::string(255, 'a')), std::invalid_argument);
    EXPECT_THROW(c.add_import_raw(0, std::string(256, 'a')), std::invalid_argument);
    c.import("Rand", 2);
    EXPECT_THROW(c.syscall("Rand", {1}), std::invalid_argument);
    EXPECT_THROW(c.op(Opcode::PushI32, Bytes{1, 2}), std::invalid_argument);
    EXPECT_THROW(c.op(Opcode::PushString, Bytes{3, 'a'}), std::invalid_argument);
    EXPECT_THROW(c.push(int64_t(1) << 40), std::invalid_argument);
    ScriptBuilder d;
    // The position is checked against the finished file, so the patch call itself passes.
    d.patch(100, {1});
    EXPECT_THROW((void)d.build(), std::invalid_argument);
}

TEST(ScriptBuilder, SyscallHelperImportsOnFirstUseAndPushesArgumentsInOrder) {
    ScriptBuilder b(Nls::UTF8);
    b.func("f");
    // Integers take the narrowest form that holds them: 1 fits 8 bits, 300 needs 16 and 70000
    // needs 32. -129 lies just past the 8-bit range and becomes 7F FF.
    b.syscall("Rand", {1, 300, 70000, -129});
    b.syscall("Wait");
    // Rand is found again as import 0; the count of 4 has to match its first use, or the call
    // would throw.
    b.syscall("Rand", {Arg::nil(), Arg::true_(), 2.5f, Arg::global(-2)});
    // syscall_argc pushes nothing, it records the count for arguments that were pushed beforehand.
    b.push(Arg::local(3)).syscall_argc("Print", 1);
    EXPECT_EQ(b.import("Wait", 0), 1);
    EXPECT_EQ(b.import_count(), 3u);
    const Bytes code = code_of(b);
    const Bytes expected = {
        1, 0, 0,                                                       // init_stack
        12, 1, 11, 0x2C, 0x01, 10, 0x70, 0x11, 0x01, 0, 11, 0x7F, 0xFF,  // 1, 300, 70000, -129
        3, 0, 0,                                                       // syscall Rand
        3, 1, 0,                                                       // syscall Wait
        8, 9, 13, 0, 0, 0x20, 0x40, 15, 0xFE, 0xFF,                    // nil, true, 2.5, global -2
        3, 0, 0,                                                       // syscall Rand
        16, 3, 3, 2, 0,                                                // push_stack 3, syscall Print
    };
    EXPECT_EQ(code, expected);
    auto p = Parser::create(b.build(), Nls::UTF8);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->syscalls(), (std::vector<script::SyscallEntry>{{"Rand", 4}, {"Wait", 0}, {"Print", 1}}));
}

TEST(ScriptBuilder, CallHelperAndLiterals) {
    ScriptBuilder b(Nls::UTF8);
    // "hi" and the raw bytes both get length 3: the first counts its added NUL, the second is
    // taken as given, inner NUL included.
    b.func("main").call("f", {"hi", Arg::raw(std::string_view("a\0b", 3)), Arg::ret(), Arg::addr("f")});
    b.func("f", 4, 0).ret();
    const uint32_t f = *b.address_of("f");
    Bytes expected = {1, 0, 0, 14, 3, 'h', 'i', 0, 14, 3, 'a', 0, 'b', 20, 10};
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(f >> (8 * i)));
    expected.push_back(2);
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(f >> (8 * i)));
    expected.insert(expected.end(), {1, 4, 0, 4});
    EXPECT_EQ(code_of(b), expected);
}

TEST(ScriptBuilder, TextIsEncodedInTheChosenCodePage) {
    const char* a = "\xE3\x81\x82";  // あ
    ScriptBuilder b(Nls::ShiftJIS);
    b.title(a);
    b.add_import(a, 0);
    b.add_import(a, 0, Nls::GBK);
    b.push_string(a).push_string(a, Nls::GBK).push(Arg::text(a, Nls::UTF8));
    EXPECT_EQ(code_of(b), (Bytes{14, 3, 0x82, 0xA0, 0, 14, 3, 0xA4, 0xA2, 0, 14, 4, 0xE3, 0x81, 0x82, 0}));
    auto layout = b.layout();
    const Bytes& f = layout.bytes;
    // title_pos is the first text byte, so the range starts one earlier, at the length: 2 text
    // bytes and the NUL make 3.
    EXPECT_EQ(Bytes(f.begin() + layout.title_pos - 1, f.begin() + layout.title_pos + 3), (Bytes{3, 0x82, 0xA0, 0}));
    EXPECT_EQ(Bytes(f.begin() + layout.syscall_entry_pos[0], f.begin() + layout.custom_count_pos),
              (Bytes{0, 3, 0x82, 0xA0, 0, 0, 3, 0xA4, 0xA2, 0}));
}

TEST(ScriptBuilder, RawModeForMalformedFiles) {
    ScriptBuilder b(Nls::UTF8);
    b.raw({40, 0xFF}).raw_u8(7).raw_u16(0x0102).raw_u32(0x03040506);
    // These set what the file claims, not what it holds: the title has 2 bytes and there are no
    // imports, while layout still reports the real positions.
    b.trailer_offset(0xDEADBEEF).title_raw("xy").title_field_length(9).syscall_count_field(5);
    // append puts bytes behind the trailer, past layout.end; patch overwrites by file offset, here
    // the first code byte, 40.
    b.append(Bytes{0xAA, 0xBB}).patch(4, {41});
    auto layout = b.layout();
    const Bytes& f = layout.bytes;
    // The 4-byte offset, 9 code bytes, the default entry point 4 and the first globals byte make
    // 18.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 18), (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 41, 0xFF, 7, 2, 1, 6, 5, 4, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(f[layout.title_pos - 1], 9);
    EXPECT_EQ(f[layout.syscall_count_pos], 5);
    EXPECT_EQ(f.size(), layout.end + 2u);
    EXPECT_EQ(f.back(), 0xBB);
    b.truncate(6);
    EXPECT_EQ(b.build(), (Bytes{0xEF, 0xBE, 0xAD, 0xDE, 41, 0xFF}));
}

}  // namespace
}  // namespace lumo::tools
