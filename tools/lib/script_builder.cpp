/*
 * Assembles a script file from chained calls: emitters append opcodes and operands to code_, while
 * label references, imports, the title, patches and appended bytes wait until layout() writes
 * everything out. Code starts 4 bytes into the file, behind the trailer offset, so an address is a
 * code position plus 4. A label may be used before it is bound, as its operand is written as zero
 * and filled in by layout(). Typed emitters are checked against the opcode list at compile time
 * and op() at run time; raw bytes, patches and overrides bypass those checks to allow malformed
 * files.
 */
#include "tools/lib/script_builder.h"

#include "engine/utils/byte_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace lumo::tools {

using script::OperandKind;
using script::operand_bytes;
using script::operand_kind;

namespace {

// Being noreturn matters to the callers: resolve() dereferences an optional right after it, and
// the Int case of push() would otherwise run on into Float.
[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("ScriptBuilder: " + what); }

// T decides how many bytes are written, so a caller passing a plain literal has to name the type,
// as emit_label does.
template <typename T>
void put_le(std::vector<uint8_t>& out, T value) {
    utils::ByteWriterT<std::vector<uint8_t>> w(out);
    w.put(value);
}

std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The operand kind each typed emitter writes, checked against the opcode list at compile time.
template <typename T>
constexpr OperandKind kind_of_value() {
    // Matches the exact type, with no conversions. A uint8_t, for example, ends up as String, and
    // emit_value then refuses to compile for an opcode with a numeric operand.
    if constexpr (std::is_same_v<T, int8_t>) return OperandKind::I8;
    else if constexpr (std::is_same_v<T, int16_t>) return OperandKind::I16;
    else if constexpr (std::is_same_v<T, uint16_t>) return OperandKind::U16;
    else if constexpr (std::is_same_v<T, int32_t>) return OperandKind::I32;
    else if constexpr (std::is_same_v<T, uint32_t>) return OperandKind::U32;
    else if constexpr (std::is_same_v<T, float>) return OperandKind::F32;
    else return OperandKind::String;  // never a typed operand
}

}  // namespace

// ---- Arg -------------------------------------------------------------------------------------

ScriptBuilder::Arg ScriptBuilder::Arg::text(std::string_view utf8, Nls nls) {
    // The text stays UTF-8 here and is encoded when push() emits it, where this code page goes
    // before the builder's own.
    Arg a(Kind::Text);
    a.text_ = utf8;
    a.nls_ = nls;
    return a;
}

ScriptBuilder::Arg ScriptBuilder::Arg::raw(std::span<const uint8_t> bytes) {
    // Raw bytes share text_ with Text arguments; the kind alone tells push() not to encode them or
    // add a zero.
    Arg a(Kind::Raw);
    a.text_.assign(bytes.begin(), bytes.end());
    return a;
}

ScriptBuilder::Arg ScriptBuilder::Arg::raw(std::string_view bytes) {
    Arg a(Kind::Raw);
    a.text_ = bytes;
    return a;
}

// ---- Header ----------------------------------------------------------------------------------

ScriptBuilder& ScriptBuilder::entry(std::string_view label) {
    // Only the name is kept, so the label may be bound later; layout() throws if it never is.
    entry_label_ = std::string(label);
    return *this;
}

ScriptBuilder& ScriptBuilder::entry(uint32_t address) {
    // layout() prefers a label over an address, so the label must be cleared for this call to take
    // effect.
    entry_label_.reset();
    entry_address_ = address;
    return *this;
}

ScriptBuilder& ScriptBuilder::globals(uint16_t non_volatile, uint16_t volatile_count) {
    non_volatile_ = non_volatile;
    volatile_ = volatile_count;
    return *this;
}

ScriptBuilder& ScriptBuilder::resolution(uint8_t index) {
    resolution_ = index;
    return *this;
}

ScriptBuilder& ScriptBuilder::mode_byte(uint8_t value) {
    mode_byte_ = value;
    return *this;
}

ScriptBuilder& ScriptBuilder::title(std::string_view utf8) { return title(utf8, nls_); }

ScriptBuilder& ScriptBuilder::title(std::string_view utf8, Nls nls) {
    auto field = encode_text(utf8, nls, true);
    // The length is stored in one byte and counts the terminating zero, which leaves 254 bytes for
    // the encoded title. The check comes before the move, so a title that is too long leaves the
    // earlier one in place.
    if (field.size() > 255) misuse(fmt::format("title of {} bytes does not fit its field", field.size()));
    title_field_ = std::move(field);
    return *this;
}

ScriptBuilder& ScriptBuilder::title_raw(std::span<const uint8_t> field) {
    // No terminator is added here: the field is stored exactly as given.
    if (field.size() > 255) misuse(fmt::format("title field of {} bytes", field.size()));
    title_field_.assign(field.begin(), field.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::title_raw(std::string_view field) {
    auto bytes = to_bytes(field);
    return title_raw(std::span<const uint8_t>(bytes));
}

ScriptBuilder& ScriptBuilder::title_field_length(uint8_t length) {
    // Changes only the length byte. layout() still writes the whole title field, so a reader that
    // trusts the length looks for the syscall table in the wrong place.
    title_length_override_ = length;
    return *this;
}

// ---- Syscall import table --------------------------------------------------------------------

uint16_t ScriptBuilder::import(std::string_view name, uint8_t argc) {
    // Finds only imports made through this method: those from add_import have an empty
    // lookup_name, so they can repeat a name on purpose. An existing import is returned whatever
    // its argument count; syscall_argc compares the counts. An empty name is never found and adds
    // a new import each time.
    for (size_t i = 0; i < imports_.size(); ++i)
        if (!imports_[i].lookup_name.empty() && imports_[i].lookup_name == name) return static_cast<uint16_t>(i);
    uint16_t id = add_import(name, argc);
    // The lookup uses the name as the caller gave it, since the stored field is encoded and ends
    // in a zero.
    imports_[id].lookup_name = std::string(name);
    return id;
}

uint16_t ScriptBuilder::add_import(std::string_view name, uint8_t argc) { return add_import(name, argc, nls_); }

uint16_t ScriptBuilder::add_import(std::string_view name, uint8_t argc, Nls nls) {
    // The terminating zero is part of the field and counts towards the 255 bytes allowed.
    auto field = encode_text(name, nls, true);
    return add_import_raw(argc, std::span<const uint8_t>(field));
}

uint16_t ScriptBuilder::add_import_raw(uint8_t argc, std::span<const uint8_t> name_field) {
    if (name_field.size() > 255) misuse(fmt::format("syscall name field of {} bytes", name_field.size()));
    // Both the id and the table's count are 16 bits wide. A full table has 65535 entries, with
    // 65534 as its last id.
    if (imports_.size() >= 0xFFFF) misuse("more than 65535 syscall imports");
    imports_.push_back(Import{{name_field.begin(), name_field.end()}, argc, {}});
    return static_cast<uint16_t>(imports_.size() - 1);
}

uint16_t ScriptBuilder::add_import_raw(uint8_t argc, std::string_view name_field) {
    auto bytes = to_bytes(name_field);
    return add_import_raw(argc, std::span<const uint8_t>(bytes));
}

ScriptBuilder& ScriptBuilder::custom_syscall_count(uint16_t count) {
    custom_syscall_count_ = count;
    return *this;
}

ScriptBuilder& ScriptBuilder::syscall_count_field(uint16_t count) {
    // Only the stated count changes; layout() still writes each import that was added.
    syscall_count_override_ = count;
    return *this;
}

// ---- Code ------------------------------------------------------------------------------------

ScriptBuilder& ScriptBuilder::label(std::string_view name) {
    // A label marks the position of the next byte emitted. Several names may share one position,
    // but a name can be bound only once.
    if (labels_.contains(name)) misuse(fmt::format("label '{}' bound twice", name));
    labels_.emplace(std::string(name), code_.size());
    return *this;
}

std::optional<uint32_t> ScriptBuilder::address_of(std::string_view name) const {
    auto it = labels_.find(name);
    if (it == labels_.end()) return std::nullopt;
    // Labels hold positions within the code, and the 4 is the trailer offset in front of it: a
    // label bound after 10 bytes of code has address 14. The result is empty while the label is
    // not yet bound.
    return static_cast<uint32_t>(4 + it->second);
}

ScriptBuilder& ScriptBuilder::func(std::string_view name, int8_t args, int8_t locals) {
    // The label comes first so that a call lands on the init_stack instruction, not behind it.
    label(name);
    return init_stack(args, locals);
}

// The opcode is a template parameter so that a mismatch with the opcode list stops the build
// instead of producing a bad script.
template <Opcode op>
ScriptBuilder& ScriptBuilder::emit_none() {
    static_assert(operand_kind(op) == OperandKind::None, "the opcode list gives this instruction operands");
    code_.push_back(static_cast<uint8_t>(op));
    return *this;
}

template <Opcode op, typename T>
ScriptBuilder& ScriptBuilder::emit_value(T value) {
    // T is deduced from the emitter's parameter, so changing a parameter type in one of the
    // methods below fails here unless the opcode list agrees.
    static_assert(operand_kind(op) == kind_of_value<T>(), "operand type differs from the opcode list");
    static_assert(operand_bytes(operand_kind(op)) == sizeof(T));
    code_.push_back(static_cast<uint8_t>(op));
    put_le(code_, value);
    return *this;
}

template <Opcode op>
ScriptBuilder& ScriptBuilder::emit_label(std::string_view label) {
    // I32 is accepted beside U32 because push_addr puts an address into a PushI32 operand. Both
    // are 4 bytes, the size of the placeholder.
    static_assert(operand_kind(op) == OperandKind::U32 || operand_kind(op) == OperandKind::I32);
    code_.push_back(static_cast<uint8_t>(op));
    // Has to come after the opcode and before the placeholder, so that the recorded offset is the
    // operand's first byte. For an opcode at code offset 6 it is 7, which layout() patches at file
    // offset 11.
    fixups_.push_back(Fixup{code_.size(), std::string(label)});
    put_le<uint32_t>(code_, 0);
    return *this;
}

ScriptBuilder& ScriptBuilder::emit_literal(std::span<const uint8_t> bytes) {
    static_assert(operand_kind(Opcode::PushString) == OperandKind::String);
    // The length is a single byte. Through push_string it includes the terminating zero, leaving
    // 254 bytes of encoded text; push_string_raw may use all 255.
    if (bytes.size() > 255) misuse(fmt::format("string literal of {} bytes (at most 255)", bytes.size()));
    code_.push_back(static_cast<uint8_t>(Opcode::PushString));
    code_.push_back(static_cast<uint8_t>(bytes.size()));
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::nop() { return emit_none<Opcode::Nop>(); }

ScriptBuilder& ScriptBuilder::init_stack(int8_t args, int8_t locals) {
    // Two operands do not fit emit_value, which writes a single one, so the kind is checked here
    // and the bytes are written by hand.
    static_assert(operand_kind(Opcode::InitStack) == OperandKind::I8I8);
    code_.push_back(static_cast<uint8_t>(Opcode::InitStack));
    code_.push_back(static_cast<uint8_t>(args));
    code_.push_back(static_cast<uint8_t>(locals));
    return *this;
}

ScriptBuilder& ScriptBuilder::call(std::string_view label) { return emit_label<Opcode::Call>(label); }
// The address counts from the start of the file, like the result of address_of, and is written as
// given: no fixup is recorded and nothing checks that it lies within the code.
ScriptBuilder& ScriptBuilder::call(uint32_t address) { return emit_value<Opcode::Call>(address); }
ScriptBuilder& ScriptBuilder::syscall(uint16_t id) { return emit_value<Opcode::Syscall>(id); }
ScriptBuilder& ScriptBuilder::ret() { return emit_none<Opcode::Ret>(); }
ScriptBuilder& ScriptBuilder::retv() { return emit_none<Opcode::RetV>(); }
ScriptBuilder& ScriptBuilder::jmp(std::string_view label) { return emit_label<Opcode::Jmp>(label); }
ScriptBuilder& ScriptBuilder::jmp(uint32_t address) { return emit_value<Opcode::Jmp>(address); }
ScriptBuilder& ScriptBuilder::jz(std::string_view label) { return emit_label<Opcode::Jz>(label); }
ScriptBuilder& ScriptBuilder::jz(uint32_t address) { return emit_value<Opcode::Jz>(address); }
ScriptBuilder& ScriptBuilder::push_nil() { return emit_none<Opcode::PushNil>(); }
ScriptBuilder& ScriptBuilder::push_true() { return emit_none<Opcode::PushTrue>(); }
// These emitters keep the width the caller chose, even for small values; push() is the one that
// picks the narrowest form.
ScriptBuilder& ScriptBuilder::push_i32(int32_t value) { return emit_value<Opcode::PushI32>(value); }
ScriptBuilder& ScriptBuilder::push_i16(int16_t value) { return emit_value<Opcode::PushI16>(value); }
ScriptBuilder& ScriptBuilder::push_i8(int8_t value) { return emit_value<Opcode::PushI8>(value); }
ScriptBuilder& ScriptBuilder::push_f32(float value) { return emit_value<Opcode::PushF32>(value); }

ScriptBuilder& ScriptBuilder::push_string(std::string_view utf8) { return push_string(utf8, nls_); }

ScriptBuilder& ScriptBuilder::push_string(std::string_view utf8, Nls nls) {
    // The zero is part of the literal: "AB" is stored as length 3, then 41 42 00.
    auto bytes = encode_text(utf8, nls, true);
    return emit_literal(bytes);
}

// Nothing is added, so a literal without a terminating zero can be made this way.
ScriptBuilder& ScriptBuilder::push_string_raw(std::span<const uint8_t> bytes) { return emit_literal(bytes); }

ScriptBuilder& ScriptBuilder::push_string_raw(std::string_view bytes) {
    auto v = to_bytes(bytes);
    return emit_literal(v);
}

ScriptBuilder& ScriptBuilder::push_global(int16_t index) { return emit_value<Opcode::PushGlobal>(index); }
ScriptBuilder& ScriptBuilder::push_stack(int8_t offset) { return emit_value<Opcode::PushStack>(offset); }
ScriptBuilder& ScriptBuilder::push_global_table(int16_t index) { return emit_value<Opcode::PushGlobalTable>(index); }
ScriptBuilder& ScriptBuilder::push_local_table(int8_t offset) { return emit_value<Opcode::PushLocalTable>(offset); }
ScriptBuilder& ScriptBuilder::push_top() { return emit_none<Opcode::PushTop>(); }
ScriptBuilder& ScriptBuilder::push_return() { return emit_none<Opcode::PushReturn>(); }
ScriptBuilder& ScriptBuilder::pop_global(int16_t index) { return emit_value<Opcode::PopGlobal>(index); }
ScriptBuilder& ScriptBuilder::pop_stack(int8_t offset) { return emit_value<Opcode::PopStack>(offset); }
ScriptBuilder& ScriptBuilder::pop_global_table(int16_t index) { return emit_value<Opcode::PopGlobalTable>(index); }
ScriptBuilder& ScriptBuilder::pop_local_table(int8_t offset) { return emit_value<Opcode::PopLocalTable>(offset); }
ScriptBuilder& ScriptBuilder::neg() { return emit_none<Opcode::Neg>(); }
ScriptBuilder& ScriptBuilder::add() { return emit_none<Opcode::Add>(); }
ScriptBuilder& ScriptBuilder::sub() { return emit_none<Opcode::Sub>(); }
ScriptBuilder& ScriptBuilder::mul() { return emit_none<Opcode::Mul>(); }
ScriptBuilder& ScriptBuilder::div() { return emit_none<Opcode::Div>(); }
ScriptBuilder& ScriptBuilder::mod() { return emit_none<Opcode::Mod>(); }
ScriptBuilder& ScriptBuilder::bit_test() { return emit_none<Opcode::BitTest>(); }
// The underscore is needed because `and` and `or` are reserved words in C++.
ScriptBuilder& ScriptBuilder::and_() { return emit_none<Opcode::And>(); }
ScriptBuilder& ScriptBuilder::or_() { return emit_none<Opcode::Or>(); }
ScriptBuilder& ScriptBuilder::set_e() { return emit_none<Opcode::SetE>(); }
ScriptBuilder& ScriptBuilder::set_ne() { return emit_none<Opcode::SetNe>(); }
ScriptBuilder& ScriptBuilder::set_g() { return emit_none<Opcode::SetG>(); }
ScriptBuilder& ScriptBuilder::set_ge() { return emit_none<Opcode::SetGe>(); }
ScriptBuilder& ScriptBuilder::set_l() { return emit_none<Opcode::SetL>(); }
ScriptBuilder& ScriptBuilder::set_le() { return emit_none<Opcode::SetLe>(); }

ScriptBuilder& ScriptBuilder::op(Opcode opcode, std::span<const uint8_t> operands) {
    const OperandKind kind = operand_kind(opcode);
    if (kind == OperandKind::String) {
        // The first byte must equal the number of bytes after it: {2, 'A', 0} passes, and an empty
        // literal is the single byte 0. Testing for empty first keeps operands[0] and size() - 1
        // valid.
        if (operands.empty() || operands[0] != operands.size() - 1)
            misuse("push_string operands must be the length byte and that many bytes");
    } else if (operands.size() != static_cast<size_t>(operand_bytes(kind))) {
        misuse(fmt::format("{} takes {} operand bytes, not {}", script::opcode_name(opcode), operand_bytes(kind),
                           operands.size()));
    }
    // Reached only when the operands match the opcode, so a rejected call adds nothing to the
    // code.
    code_.push_back(static_cast<uint8_t>(opcode));
    code_.insert(code_.end(), operands.begin(), operands.end());
    return *this;
}

// ---- Helpers ---------------------------------------------------------------------------------

ScriptBuilder& ScriptBuilder::push(const Arg& arg) {
    switch (arg.kind_) {
        case Arg::Kind::Nil: return push_nil();
        case Arg::Kind::True: return push_true();
        case Arg::Kind::Int:
            // Picks the narrowest instruction that holds the value: 100 goes out as push_i8, 200
            // as push_i16 and 40000 as push_i32.
            if (arg.int_ >= INT8_MIN && arg.int_ <= INT8_MAX) return push_i8(static_cast<int8_t>(arg.int_));
            if (arg.int_ >= INT16_MIN && arg.int_ <= INT16_MAX) return push_i16(static_cast<int16_t>(arg.int_));
            if (arg.int_ >= INT32_MIN && arg.int_ <= INT32_MAX) return push_i32(static_cast<int32_t>(arg.int_));
            // Values from 2^31 to 2^32 - 1 keep their 32-bit pattern and become negative:
            // 0xFFFFFFFF is pushed as -1. This lets callers pass unsigned constants such as
            // colours or masks.
            if (arg.int_ >= 0 && arg.int_ <= UINT32_MAX) return push_i32(static_cast<int32_t>(static_cast<uint32_t>(arg.int_)));
            misuse(fmt::format("integer {} does not fit 32 bits", arg.int_));
        case Arg::Kind::Float: return push_f32(arg.float_);
        // The argument's own code page wins; without one the builder's is used.
        case Arg::Kind::Text: return push_string(arg.text_, arg.nls_.value_or(nls_));
        case Arg::Kind::Raw: return push_string_raw(std::string_view(arg.text_));
        case Arg::Kind::Global: return push_global(static_cast<int16_t>(arg.int_));
        case Arg::Kind::Local: return push_stack(static_cast<int8_t>(arg.int_));
        case Arg::Kind::Return: return push_return();
        // Here text_ holds a label name, which is resolved in layout() and so may be bound later.
        case Arg::Kind::Address: return push_addr(arg.text_);
    }
    return *this;
}

ScriptBuilder& ScriptBuilder::push(std::initializer_list<Arg> args) {
    // Emits in list order, so the last argument is pushed last, directly before the call that uses
    // it.
    for (const Arg& a : args) push(a);
    return *this;
}

ScriptBuilder& ScriptBuilder::syscall(std::string_view name, std::initializer_list<Arg> args) {
    // Checked before anything is pushed, because the count is narrowed to one byte below.
    if (args.size() > 255) misuse("a syscall takes at most 255 arguments");
    push(args);
    return syscall_argc(name, static_cast<uint8_t>(args.size()));
}

ScriptBuilder& ScriptBuilder::syscall_argc(std::string_view name, uint8_t argc) {
    const uint16_t id = import(name, argc);
    // The first use of a name fixes its argument count, which the import table stores once per
    // syscall. A later call with another count throws; two counts for one name need separate
    // add_import entries, called by id.
    if (imports_[id].argc != argc)
        misuse(fmt::format("syscall '{}' imported with {} arguments, called with {}", name, imports_[id].argc, argc));
    return syscall(id);
}

ScriptBuilder& ScriptBuilder::call(std::string_view label, std::initializer_list<Arg> args) {
    // Unlike a syscall, nothing records or checks how many arguments were pushed; matching the
    // args given to the callee's func() is up to the caller.
    push(args);
    return call(label);
}

// Uses the 4-byte form whatever the address turns out to be: it may be unknown at this point, and
// a narrower operand would have no room for the fixup.
ScriptBuilder& ScriptBuilder::push_addr(std::string_view label) { return emit_label<Opcode::PushI32>(label); }

// ---- Raw bytes -------------------------------------------------------------------------------

ScriptBuilder& ScriptBuilder::raw(std::span<const uint8_t> bytes) {
    // Not checked against the opcode list. The bytes count as code, so labels bound afterwards
    // move along with them.
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::raw(std::initializer_list<uint8_t> bytes) {
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::raw_u8(uint8_t v) {
    code_.push_back(v);
    return *this;
}

ScriptBuilder& ScriptBuilder::raw_u16(uint16_t v) {
    put_le(code_, v);
    return *this;
}

ScriptBuilder& ScriptBuilder::raw_u32(uint32_t v) {
    put_le(code_, v);
    return *this;
}

ScriptBuilder& ScriptBuilder::trailer_offset(uint32_t value) {
    // Changes only the offset stated at the start of the file; the trailer itself still follows
    // the code.
    trailer_override_ = value;
    return *this;
}

ScriptBuilder& ScriptBuilder::patch(uint32_t pos, std::span<const uint8_t> bytes) {
    // The position counts from the start of the file, so byte n of the code is at n + 4. Patches
    // are applied in the order of the calls, after labels are resolved, so a later one wins where
    // they overlap.
    patches_.push_back(Patch{pos, {bytes.begin(), bytes.end()}});
    return *this;
}

ScriptBuilder& ScriptBuilder::patch(uint32_t pos, std::initializer_list<uint8_t> bytes) {
    patches_.push_back(Patch{pos, std::vector<uint8_t>(bytes)});
    return *this;
}

ScriptBuilder& ScriptBuilder::append(std::span<const uint8_t> bytes) {
    // Kept apart from the code and written behind the finished trailer, beyond the reach of
    // patches.
    appended_.insert(appended_.end(), bytes.begin(), bytes.end());
    return *this;
}

ScriptBuilder& ScriptBuilder::truncate(size_t length) {
    // Applied after all else, appended bytes included; a length beyond the file's end has no
    // effect.
    truncate_ = length;
    return *this;
}

// ---- Output ----------------------------------------------------------------------------------

std::vector<uint8_t> ScriptBuilder::encode_text(std::string_view utf8, Nls nls, bool with_nul) const {
    std::string encoded = utils::nls_encode(nls, utf8);
    std::vector<uint8_t> out(encoded.begin(), encoded.end());
    if (with_nul) out.push_back(0);
    return out;
}

uint32_t ScriptBuilder::resolve(const std::string& label) const {
    // Runs during layout(), when all labels should be bound, so a misspelt name shows up there and
    // not at the jump or call that used it.
    auto addr = address_of(label);
    if (!addr) misuse(fmt::format("label '{}' is never bound", label));
    return *addr;
}

ScriptLayout ScriptBuilder::layout() const {
    // Checked before positions are narrowed to 32 bits, so the end of the code is known to fit the
    // trailer offset.
    if (4 + code_.size() > std::numeric_limits<uint32_t>::max() - 0x10000) misuse("code area too large");
    ScriptLayout out;
    std::vector<uint8_t>& file = out.bytes;
    utils::ByteWriterT<std::vector<uint8_t>> w(file);

    // Holds the real position even if the stated one is overridden. With 10 bytes of code it is
    // 14: the entry address fills 14 to 17, the two global counts 18 to 21, the resolution and
    // mode bytes 22 and 23, and the title length 24, which puts title_pos at 25.
    out.trailer_pos = here();
    w.u32(trailer_override_.value_or(out.trailer_pos));
    w.bytes(code_);
    // Patches the copy in the file and leaves the zeros in code_. The builder is therefore
    // unchanged, and layout() can be called again after more code is added.
    for (const Fixup& f : fixups_) w.patch_u32(4 + f.code_offset, resolve(f.label));

    w.u32(entry_label_ ? resolve(*entry_label_) : entry_address_);
    w.u16(non_volatile_);
    w.u16(volatile_);
    w.u8(resolution_);
    w.u8(mode_byte_);
    // The cast loses nothing, as each title setter refuses more than 255 bytes.
    w.u8(title_length_override_.value_or(static_cast<uint8_t>(title_field_.size())));
    out.title_pos = static_cast<uint32_t>(file.size());
    w.bytes(title_field_);

    out.syscall_count_pos = static_cast<uint32_t>(file.size());
    w.u16(syscall_count_override_.value_or(static_cast<uint16_t>(imports_.size())));
    for (const Import& imp : imports_) {
        // Entries are in id order, so the index into syscall_entry_pos is the syscall id. Each
        // position is that of the argument count byte; the name length and the name follow, so a
        // 5-byte name field makes a 7-byte entry.
        out.syscall_entry_pos.push_back(static_cast<uint32_t>(file.size()));
        w.u8(imp.argc);
        w.u8(static_cast<uint8_t>(imp.name_field.size()));
        w.bytes(imp.name_field);
    }
    out.custom_count_pos = static_cast<uint32_t>(file.size());
    w.u16(custom_syscall_count_);
    // Marks the end of the regular file, before appended bytes and truncation.
    out.end = static_cast<uint32_t>(file.size());

    for (const Patch& p : patches_) {
        // The first test keeps the subtraction from wrapping, and subtracting avoids a sum of
        // position and length that could overflow. A patch may end exactly at the end of the file
        // but cannot extend it.
        if (p.pos > file.size() || file.size() - p.pos < p.bytes.size())
            misuse(fmt::format("patch of {} bytes at {} lies outside the {}-byte file", p.bytes.size(), p.pos, file.size()));
        std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + p.pos);
    }
    // Comes after the patches, so their bounds check sees only the regular file.
    w.bytes(appended_);
    // The recorded positions are not adjusted, so after a cut some may lie past the end of the
    // bytes.
    if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
    return out;
}

std::vector<uint8_t> ScriptBuilder::build() const { return layout().bytes; }

}  // namespace lumo::tools
