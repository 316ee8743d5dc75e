// The one list of the byte code's 40 instructions. Names, operand layouts, instruction lengths and
// the interpreter's dispatch are all generated from LUMO_OPCODES, so they cannot disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumo::script {

// Operand layouts after the opcode byte.
enum class OperandKind : uint8_t {
    // A kind fixes only the width and type of the operand bytes; what they mean is up to the
    // instruction.
    None,      // no operand
    I8I8,      // init_stack: i8 arguments, i8 locals
    // Shared by call, jmp and jz.
    U32,       // address
    U16,       // syscall id
    I32,
    // Serves both as push_i16's constant and as the index of the global instructions. It is signed
    // like GlobalTable's keys, so a global index above 32767 appears here as a negative number.
    I16,
    I8,
    F32,
    // L is one byte, so a text has at most 255 bytes and the whole instruction takes 2 to 257.
    String,    // u8 length L, then L bytes
};

// X(value, enumerator, display name, operand kind)
#define LUMO_OPCODES(X)                                        \
    X(0, Nop, "nop", None)                                     \
    X(1, InitStack, "init_stack", I8I8)                        \
    X(2, Call, "call", U32)                                    \
    X(3, Syscall, "syscall", U16)                              \
    X(4, Ret, "ret", None)                                     \
    X(5, RetV, "retv", None)                                   \
    X(6, Jmp, "jmp", U32)                                      \
    X(7, Jz, "jz", U32)                                        \
    X(8, PushNil, "push_nil", None)                            \
    X(9, PushTrue, "push_true", None)                          \
    X(10, PushI32, "push_i32", I32)                            \
    X(11, PushI16, "push_i16", I16)                            \
    X(12, PushI8, "push_i8", I8)                               \
    X(13, PushF32, "push_f32", F32)                            \
    X(14, PushString, "push_string", String)                   \
    X(15, PushGlobal, "push_global", I16)                      \
    X(16, PushStack, "push_stack", I8)                         \
    X(17, PushGlobalTable, "push_global_table", I16)           \
    X(18, PushLocalTable, "push_local_table", I8)              \
    X(19, PushTop, "push_top", None)                           \
    X(20, PushReturn, "push_return", None)                     \
    X(21, PopGlobal, "pop_global", I16)                        \
    X(22, PopStack, "pop_stack", I8)                           \
    X(23, PopGlobalTable, "pop_global_table", I16)             \
    X(24, PopLocalTable, "pop_local_table", I8)                \
    X(25, Neg, "neg", None)                                    \
    X(26, Add, "add", None)                                    \
    X(27, Sub, "sub", None)                                    \
    X(28, Mul, "mul", None)                                    \
    X(29, Div, "div", None)                                    \
    X(30, Mod, "mod", None)                                    \
    X(31, BitTest, "bit_test", None)                           \
    X(32, And, "and", None)                                    \
    X(33, Or, "or", None)                                      \
    X(34, SetE, "set_e", None)                                 \
    X(35, SetNe, "set_ne", None)                               \
    X(36, SetG, "set_g", None)                                 \
    X(37, SetGe, "set_ge", None)                               \
    X(38, SetL, "set_l", None)                                 \
    X(39, SetLe, "set_le", None)

// Each enumerator's value is the instruction's byte in the code, so renumbering a row of the list
// changes how existing scripts are read.
enum class Opcode : uint8_t {
#define LUMO_OPCODE_ENUM(value, name, text, operands) name = value,
    LUMO_OPCODES(LUMO_OPCODE_ENUM)
#undef LUMO_OPCODE_ENUM
};

// Written by hand, not derived from the list: a new row needs this raised too, or opcode_from_byte
// rejects its byte. The fused step numbers in fusion.h also start from it.
inline constexpr int kOpcodeCount = 40;

// The opcode for a byte, or nullopt for 40..255.
constexpr std::optional<Opcode> opcode_from_byte(uint8_t b) {
    // This check relies on the list's values running from 0 without gaps: 39 gives SetLe, 40 gives
    // nullopt.
    if (b >= kOpcodeCount) return std::nullopt;
    return static_cast<Opcode>(b);
}

constexpr std::string_view opcode_name(Opcode op) {
    switch (op) {
// Each row becomes one case, such as 7 giving "jz". Two rows with the same value would make
// duplicate case labels and fail to compile.
#define LUMO_OPCODE_NAME(value, name, text, operands) case Opcode::name: return text;
        LUMO_OPCODES(LUMO_OPCODE_NAME)
#undef LUMO_OPCODE_NAME
    }
    // Reached only by an Opcode cast from a number outside the list, as every enumerator has a
    // case above.
    return "unknown";
}

constexpr OperandKind operand_kind(Opcode op) {
    switch (op) {
// The row's last column is pasted in as an OperandKind enumerator, so a misspelt kind stops the
// build instead of giving a wrong layout.
#define LUMO_OPCODE_OPERANDS(value, name, text, operands) case Opcode::name: return OperandKind::operands;
        LUMO_OPCODES(LUMO_OPCODE_OPERANDS)
#undef LUMO_OPCODE_OPERANDS
    }
    return OperandKind::None;
}

// Bytes taken by the operands of a kind; String has a variable length (1 + L) and returns 1 here.
constexpr int operand_bytes(OperandKind kind) {
    // The opcode byte is not included: jmp takes 1 + 4 = 5 bytes in all. A new kind needs its own
    // case here, because the fallback of 0 would make its operand bytes look like the next
    // instruction.
    switch (kind) {
        case OperandKind::None: return 0;
        case OperandKind::I8: return 1;
        case OperandKind::I16: case OperandKind::U16: case OperandKind::I8I8: return 2;
        case OperandKind::U32: case OperandKind::I32: case OperandKind::F32: return 4;
        // Counts just the length byte; the caller must read L and add it. A push_string of "abc"
        // takes 1 + 1 + 3 = 5 bytes.
        case OperandKind::String: return 1;
    }
    return 0;
}

}  // namespace lumo::script
