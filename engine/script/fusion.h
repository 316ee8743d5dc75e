// Superinstructions: short runs of instructions that compiled scripts use all the time (a local and a
// constant combined, a result stored into a local, a comparison and its conditional jump), executed by
// the interpreter as one step. The byte code is unchanged: a dispatch map made when the script is
// loaded gives, for every byte offset, the step that starts there, which is either the plain opcode or a
// fused step for the run starting at that offset. A fused step takes its fast path only when every value
// involved is an Int and every slot is in range; otherwise the interpreter runs the run's first
// instruction the plain way, so errors, jumps into the middle of a run and single steps all behave
// exactly as the plain instructions do.
#pragma once

#include "engine/script/opcode.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::script {

// The shapes of the runs (a = push_stack's operand, k = a push_i8/i16/i32 constant, OP = a binary
// operator, b = pop_stack's operand). LiteralAdd builds text without taking a reference to the literal
// (it takes any left operand: the addition itself is the plain one):
enum class FusedShape : uint8_t {
    LocalConstOp,     // push_stack a; push_iN k; OP                -> pushes (a OP k)
    LocalConstOpPop,  // push_stack a; push_iN k; OP; pop_stack b   -> b = a OP k
    LocalConstJz,     // push_stack a; push_iN k; OP; jz T          -> jumps unless (a OP k)
    LocalLocalOp,     // push_stack a; push_stack c; OP             -> pushes (a OP c)
    OpPop,            // OP; pop_stack b                            -> b = (the two top values) OP
    ConstOp,          // push_iN k; OP                              -> top = top OP k
    OpJz,             // OP; jz T                                   -> jumps unless (the two top values) OP
    LiteralAdd,       // push_string L; add                         -> top = top + the literal
};
inline constexpr int kFusedShapeCount = 8;

// The fused steps, X(shape, constant width in bits or 0, operator): one list from which the step
// numbers, the interpreter's labels and the load-time matcher are all generated.
#define LUMO_FUSED_ARITH(X, shape, w) X(shape, w, Add) X(shape, w, Sub) X(shape, w, Mul) X(shape, w, Div) X(shape, w, Mod)
#define LUMO_FUSED_COND(X, shape, w)                                                                   \
    X(shape, w, SetE) X(shape, w, SetNe) X(shape, w, SetG) X(shape, w, SetGe) X(shape, w, SetL) \
        X(shape, w, SetLe) X(shape, w, BitTest)
#define LUMO_FUSED_WIDTHS(X, shape, ops) ops(X, shape, 8) ops(X, shape, 16) ops(X, shape, 32)
#define LUMO_FUSED(X)                                                                                   \
    LUMO_FUSED_WIDTHS(X, LocalConstOp, LUMO_FUSED_ARITH) LUMO_FUSED_WIDTHS(X, LocalConstOp, LUMO_FUSED_COND) \
    LUMO_FUSED_WIDTHS(X, LocalConstOpPop, LUMO_FUSED_ARITH)                                                 \
    LUMO_FUSED_WIDTHS(X, LocalConstJz, LUMO_FUSED_COND)                                                     \
    LUMO_FUSED_ARITH(X, LocalLocalOp, 0) LUMO_FUSED_COND(X, LocalLocalOp, 0)                                \
    LUMO_FUSED_ARITH(X, OpPop, 0)                                                                           \
    LUMO_FUSED_WIDTHS(X, ConstOp, LUMO_FUSED_ARITH) LUMO_FUSED_WIDTHS(X, ConstOp, LUMO_FUSED_COND)         \
    LUMO_FUSED_COND(X, OpJz, 0)                                                                             \
    X(LiteralAdd, 0, Add)

// Step numbers of the dispatch map: 0..39 the plain opcodes, then the fused steps, then Unknown for a
// byte that is not an instruction (the last number: the interpreter's label table ends with it).
enum class FusedStep : uint8_t {
    BeforeFirst = kOpcodeCount - 1,
#define LUMO_FUSED_ENUM(shape, w, op) shape##_##w##_##op,
    LUMO_FUSED(LUMO_FUSED_ENUM)
#undef LUMO_FUSED_ENUM
    Unknown,
};
inline constexpr uint8_t kUnknownStep = static_cast<uint8_t>(FusedStep::Unknown);
inline constexpr int kStepCount = kUnknownStep + 1;

// The dispatch map of a script: one step number per byte of `code`.
std::vector<uint8_t> make_dispatch_map(std::span<const uint8_t> code);

// The number of instructions a step runs (1 for a plain opcode); for tests and statistics.
int fused_step_instructions(uint8_t step);

}  // namespace lumo::script
