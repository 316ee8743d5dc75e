/*
 * Translates script bytecode into a table of step numbers, one per byte, in which a short run of
 * instructions can be replaced by a single fused step. The map builder asks a matcher at each
 * offset that holds an opcode value, and the matcher looks its candidates up in a table built at
 * compile time from the LUMO_FUSED list. The reverse query turns a step number back into the count
 * of instructions it covers, and relies on fused steps being numbered from kOpcodeCount in list
 * order.
 */
#include "engine/script/fusion.h"

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace {

constexpr int width_index(int bits) { return bits == 0 ? 0 : bits == 8 ? 1 : bits == 16 ? 2 : 3; }

// Step number by shape, width and operator (0 when that combination has no fused step).
using StepTable = std::array<std::array<std::array<uint8_t, kOpcodeCount>, 4>, kFusedShapeCount>;

// Value-initialised, so combinations missing from the list stay 0, which match() reads as no
// fusion.
constexpr StepTable make_step_table() {
    StepTable t{};
#define LUMO_FUSED_ENTRY(shape, w, op)                                                                 \
    t[static_cast<int>(FusedShape::shape)][width_index(w)][static_cast<int>(Opcode::op)] = \
        static_cast<uint8_t>(FusedStep::shape##_##w##_##op);
    LUMO_FUSED(LUMO_FUSED_ENTRY)
#undef LUMO_FUSED_ENTRY
    return t;
}
constexpr StepTable kSteps = make_step_table();

// The bound check matters because callers pass raw bytes, including the 0xFF that at() gives past
// the end.
constexpr uint8_t step_for(FusedShape shape, int bits, uint8_t op) {
    return op < kOpcodeCount ? kSteps[static_cast<int>(shape)][width_index(bits)][op] : 0;
}

constexpr uint8_t op_byte(Opcode op) { return static_cast<uint8_t>(op); }

// Width in bits of the constant of push_i8/i16/i32, 0 for any other byte.
constexpr int push_int_bits(uint8_t b) {
    if (b == op_byte(Opcode::PushI8)) return 8;
    if (b == op_byte(Opcode::PushI16)) return 16;
    if (b == op_byte(Opcode::PushI32)) return 32;
    return 0;
}

struct Matcher {
    std::span<const uint8_t> code;

    // The byte at p, or a byte that is no instruction past the end.
    uint8_t at(size_t p) const { return p < code.size() ? code[p] : 0xFF; }
    // Whether an instruction of n bytes starting at p lies inside the code.
    bool fits(size_t p, size_t n) const { return p < code.size() && n <= code.size() - p; }

    // The fused step for the run starting at p, or 0.
    uint8_t match(size_t p) const {
        // Unchecked read: p must lie inside the code.
        const uint8_t b = code[p];
        if (b == op_byte(Opcode::PushStack) && fits(p, 2)) {
            const size_t q = p + 2;
            if (int bits = push_int_bits(at(q)); bits != 0 && fits(q, 1 + bits / 8)) {
                // With push_stack at 10 and push_i16 at 12, the constant fills 13 and 14 and the
                // operator is at 15.
                const size_t o = q + 1 + bits / 8;
                const uint8_t op = at(o);
                // Four-instruction shapes come first; a combination without such a step falls back
                // to the three-instruction one.
                if (at(o + 1) == op_byte(Opcode::Jz) && fits(o + 1, 5))
                    if (uint8_t s = step_for(FusedShape::LocalConstJz, bits, op)) return s;
                if (at(o + 1) == op_byte(Opcode::PopStack) && fits(o + 1, 2))
                    if (uint8_t s = step_for(FusedShape::LocalConstOpPop, bits, op)) return s;
                return step_for(FusedShape::LocalConstOp, bits, op);
            }
            if (at(q) == op_byte(Opcode::PushStack) && fits(q, 2)) return step_for(FusedShape::LocalLocalOp, 0, at(q + 2));
            return 0;
        }
        if (b == op_byte(Opcode::PushString) && fits(p, 2)) {
            // A literal inside the file followed by add (at() is no instruction past the end).
            const uint8_t next = at(p + 2 + code[p + 1]);
            return next == op_byte(Opcode::Add) ? step_for(FusedShape::LiteralAdd, 0, next) : 0;
        }
        if (int bits = push_int_bits(b); bits != 0 && fits(p, 1 + bits / 8))
            return step_for(FusedShape::ConstOp, bits, at(p + 1 + bits / 8));
        // Looking at p + 1 assumes b has no operands, so OpPop and OpJz entries must be one-byte
        // instructions.
        if (at(p + 1) == op_byte(Opcode::PopStack) && fits(p + 1, 2))
            if (uint8_t s = step_for(FusedShape::OpPop, 0, b)) return s;
        if (at(p + 1) == op_byte(Opcode::Jz) && fits(p + 1, 5)) return step_for(FusedShape::OpJz, 0, b);
        return 0;
    }
};

constexpr int shape_instructions(FusedShape s) {
    switch (s) {
        case FusedShape::LocalConstOp: return 3;
        case FusedShape::LocalConstOpPop: return 4;
        case FusedShape::LocalConstJz: return 4;
        case FusedShape::LocalLocalOp: return 3;
        case FusedShape::OpPop: return 2;
        case FusedShape::ConstOp: return 2;
        case FusedShape::OpJz: return 2;
        case FusedShape::LiteralAdd: return 2;
    }
    return 1;
}

}  // namespace

// Operand bytes get entries too, since the scan does not track instruction boundaries. A jump into
// the middle of a fused run therefore finds an entry of its own.
std::vector<uint8_t> make_dispatch_map(std::span<const uint8_t> code) {
    std::vector<uint8_t> map(code.size());
    const Matcher m{code};
    for (size_t p = 0; p < code.size(); ++p) {
        const uint8_t b = code[p];
        // Must not be stored as is: values from kOpcodeCount up are fused step numbers.
        if (b >= kOpcodeCount) {
            map[p] = kUnknownStep;
            continue;
        }
        const uint8_t fused = m.match(p);
        map[p] = fused != 0 ? fused : b;
    }
    return map;
}

int fused_step_instructions(uint8_t step) {
    static constexpr FusedShape kShapes[] = {
#define LUMO_FUSED_SHAPE(shape, w, op) FusedShape::shape,
        LUMO_FUSED(LUMO_FUSED_SHAPE)
#undef LUMO_FUSED_SHAPE
    };
    // Plain opcodes and the unknown step count as one instruction.
    if (step < kOpcodeCount || step >= kUnknownStep) return 1;
    return shape_instructions(kShapes[step - kOpcodeCount]);
}

}  // namespace lumo::script
