// ScriptBuilder: assembles script byte-code files (.hcb) for tests, fuzz seeds and tools.
//
// Every instruction has a method named like its opcode (`push_i8`, `pop_global_table`, `set_le`, ...;
// `and_`/`or_` for the two whose names are C++ keywords). Jumps and calls take a label (resolved at
// build time, forward references allowed) or an address. Literals are encoded in the builder's code
// page unless given raw. Helpers push arguments for you:
//
//   using lumo::tools::ScriptBuilder; using Arg = lumo::tools::ScriptBuilder::Arg;
//   ScriptBuilder b(lumo::utils::Nls::ShiftJIS);
//   b.title("Demo").resolution(8).globals(100, 20).entry("main");
//   b.func("main", 0, 1);                  // label "main" + init_stack 0 arguments, 1 local
//   b.label("loop");
//   b.syscall("Rand", {0, 100});           // push_i8 0, push_i8 100, syscall <id of "Rand", argc 2>
//   b.push_return().pop_stack(0);
//   b.call("show", {Arg::local(0), "text"});  // push_stack 0, push_string "text", call show
//   b.push_stack(0).push_i8(50).set_l().jz("loop");
//   b.ret();
//   b.func("show", 2, 0).syscall("TextPrint", {Arg::local(0), Arg::local(1)}).ret();
//   std::vector<uint8_t> file = b.build();
//
// Syscalls are imported by name on first use (`import`), ids in order of first use; `add_import`
// and `add_import_raw` append explicit entries. For malformed files: `raw*` emit any bytes into
// the code, `title_raw`/`title_field_length` write odd title fields, `trailer_offset` overrides the
// first u32, `patch` overwrites bytes of the finished file, `append` adds bytes after it and
// `truncate` cuts it. `layout()` returns the file with the position of every header field.
//
// Misuse (an unknown or duplicate label, a literal or name longer than its one-byte length allows,
// more than 65,535 imports) throws std::invalid_argument.
#pragma once

#include "engine/script/opcode.h"
#include "engine/utils/nls.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lumo::tools {

using script::Opcode;
using utils::Nls;

// A built file with the position of every field (positions refer to the file before `truncate`,
// `patch` and `append` were applied; `bytes` has them applied).
struct ScriptLayout {
    std::vector<uint8_t> bytes;
    uint32_t trailer_pos = 0;        // entry point field (4 + code size)
    uint32_t title_pos = 0;          // first title byte (trailer_pos + 11)
    uint32_t syscall_count_pos = 0;  // u16 N
    std::vector<uint32_t> syscall_entry_pos;  // start of each entry (its argc byte)
    uint32_t custom_count_pos = 0;   // u16 custom syscall count
    uint32_t end = 0;                // just after the custom count
};

class ScriptBuilder {
public:
    // One value pushed by the argument helpers (`push`, `syscall`, `call`).
    class Arg {
    public:
        enum class Kind { Nil, True, Int, Float, Text, Raw, Global, Local, Return, Address };

        template <typename I>
            requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
        Arg(I v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
        Arg(float v) : kind_(Kind::Float), float_(v) {}
        Arg(double v) : kind_(Kind::Float), float_(static_cast<float>(v)) {}
        Arg(const char* text) : kind_(Kind::Text), text_(text) {}
        Arg(std::string_view text) : kind_(Kind::Text), text_(text) {}
        Arg(const std::string& text) : kind_(Kind::Text), text_(text) {}
        Arg(std::nullptr_t) : kind_(Kind::Nil) {}

        static Arg nil() { return Arg(Kind::Nil); }
        static Arg true_() { return Arg(Kind::True); }
        // Text encoded in a given code page instead of the builder's.
        static Arg text(std::string_view utf8, Nls nls);
        // A literal of exactly these bytes (no NUL added).
        static Arg raw(std::span<const uint8_t> bytes);
        static Arg raw(std::string_view bytes);
        static Arg global(int16_t index) { Arg a(Kind::Global); a.int_ = index; return a; }
        static Arg local(int8_t offset) { Arg a(Kind::Local); a.int_ = offset; return a; }
        static Arg ret() { return Arg(Kind::Return); }
        // The address of a label, pushed as push_i32 (thread entry points and the like).
        static Arg addr(std::string_view label) { Arg a(Kind::Address); a.text_ = label; return a; }

        Kind kind() const { return kind_; }

    private:
        friend class ScriptBuilder;
        explicit Arg(Kind kind) : kind_(kind) {}
        Kind kind_;
        int64_t int_ = 0;
        float float_ = 0;
        std::string text_;
        std::optional<Nls> nls_;
    };

    // `nls` is the code page for literals, the title and syscall names.
    explicit ScriptBuilder(Nls nls = Nls::ShiftJIS) : nls_(nls) {}

    Nls nls() const { return nls_; }

    // ---- Header ------------------------------------------------------------------------------
    ScriptBuilder& entry(std::string_view label);  // default: address 4, the first code byte
    ScriptBuilder& entry(uint32_t address);
    ScriptBuilder& globals(uint16_t non_volatile, uint16_t volatile_count);
    ScriptBuilder& resolution(uint8_t index);
    ScriptBuilder& mode_byte(uint8_t value);
    // Title text in the builder's (or the given) code page; the field is the bytes and one NUL.
    ScriptBuilder& title(std::string_view utf8);
    ScriptBuilder& title(std::string_view utf8, Nls nls);
    // The title field exactly as given (T = its size, no NUL added).
    ScriptBuilder& title_raw(std::span<const uint8_t> field);
    ScriptBuilder& title_raw(std::string_view field);
    // Writes this value as T whatever the field holds (for malformed files).
    ScriptBuilder& title_field_length(uint8_t length);

    // ---- Syscall import table ----------------------------------------------------------------
    // The id of a syscall, imported with `argc` on first use (later uses keep the first argc).
    uint16_t import(std::string_view name, uint8_t argc);
    // Appends an entry whatever is already there; returns its id.
    uint16_t add_import(std::string_view name, uint8_t argc);
    uint16_t add_import(std::string_view name, uint8_t argc, Nls nls);
    // Appends an entry whose name field is exactly `name_field` (L = its size).
    uint16_t add_import_raw(uint8_t argc, std::span<const uint8_t> name_field);
    uint16_t add_import_raw(uint8_t argc, std::string_view name_field);
    ScriptBuilder& custom_syscall_count(uint16_t count);
    // Writes this value as N whatever the table holds (for malformed files).
    ScriptBuilder& syscall_count_field(uint16_t count);
    size_t import_count() const { return imports_.size(); }

    // ---- Code --------------------------------------------------------------------------------
    // Address (file offset) of the next emitted byte.
    uint32_t here() const { return static_cast<uint32_t>(4 + code_.size()); }
    // Binds a label to `here()`.
    ScriptBuilder& label(std::string_view name);
    // Address of a bound label (nullopt when not bound yet).
    std::optional<uint32_t> address_of(std::string_view name) const;
    // A function: label `name` and init_stack(args, locals).
    ScriptBuilder& func(std::string_view name, int8_t args = 0, int8_t locals = 0);

    // One method per instruction.
    ScriptBuilder& nop();
    ScriptBuilder& init_stack(int8_t args, int8_t locals);
    ScriptBuilder& call(std::string_view label);
    ScriptBuilder& call(uint32_t address);
    ScriptBuilder& syscall(uint16_t id);
    ScriptBuilder& ret();
    ScriptBuilder& retv();
    ScriptBuilder& jmp(std::string_view label);
    ScriptBuilder& jmp(uint32_t address);
    ScriptBuilder& jz(std::string_view label);
    ScriptBuilder& jz(uint32_t address);
    ScriptBuilder& push_nil();
    ScriptBuilder& push_true();
    ScriptBuilder& push_i32(int32_t value);
    ScriptBuilder& push_i16(int16_t value);
    ScriptBuilder& push_i8(int8_t value);
    ScriptBuilder& push_f32(float value);
    // Literal in the builder's (or the given) code page with a NUL: L = encoded size + 1.
    ScriptBuilder& push_string(std::string_view utf8);
    ScriptBuilder& push_string(std::string_view utf8, Nls nls);
    // Literal of exactly these bytes: L = their size, no NUL added.
    ScriptBuilder& push_string_raw(std::span<const uint8_t> bytes);
    ScriptBuilder& push_string_raw(std::string_view bytes);
    ScriptBuilder& push_global(int16_t index);
    ScriptBuilder& push_stack(int8_t offset);
    ScriptBuilder& push_global_table(int16_t index);
    ScriptBuilder& push_local_table(int8_t offset);
    ScriptBuilder& push_top();
    ScriptBuilder& push_return();
    ScriptBuilder& pop_global(int16_t index);
    ScriptBuilder& pop_stack(int8_t offset);
    ScriptBuilder& pop_global_table(int16_t index);
    ScriptBuilder& pop_local_table(int8_t offset);
    ScriptBuilder& neg();
    ScriptBuilder& add();
    ScriptBuilder& sub();
    ScriptBuilder& mul();
    ScriptBuilder& div();
    ScriptBuilder& mod();
    ScriptBuilder& bit_test();
    ScriptBuilder& and_();
    ScriptBuilder& or_();
    ScriptBuilder& set_e();
    ScriptBuilder& set_ne();
    ScriptBuilder& set_g();
    ScriptBuilder& set_ge();
    ScriptBuilder& set_l();
    ScriptBuilder& set_le();

    // Any opcode with its operand bytes; the operand size must match the opcode list (for
    // push_string: the length byte and the literal, checked against each other).
    ScriptBuilder& op(Opcode opcode, std::span<const uint8_t> operands = {});

    // ---- Helpers -----------------------------------------------------------------------------
    // Pushes one value with the shortest instruction (integers: push_i8, push_i16 or push_i32).
    ScriptBuilder& push(const Arg& arg);
    ScriptBuilder& push(std::initializer_list<Arg> args);
    // Pushes the arguments in order, then calls the syscall (imported with argc = number of args).
    ScriptBuilder& syscall(std::string_view name, std::initializer_list<Arg> args = {});
    // Calls a syscall whose `argc` arguments are already on the stack.
    ScriptBuilder& syscall_argc(std::string_view name, uint8_t argc);
    // Pushes the arguments in order, then calls the label.
    ScriptBuilder& call(std::string_view label, std::initializer_list<Arg> args);
    // push_i32 with the address of a label (resolved at build time).
    ScriptBuilder& push_addr(std::string_view label);

    // ---- Raw bytes and malformed files -------------------------------------------------------
    ScriptBuilder& raw(std::span<const uint8_t> bytes);
    ScriptBuilder& raw(std::initializer_list<uint8_t> bytes);
    ScriptBuilder& raw_u8(uint8_t v);
    ScriptBuilder& raw_u16(uint16_t v);
    ScriptBuilder& raw_u32(uint32_t v);
    // The value written as the first u32 instead of the real trailer position.
    ScriptBuilder& trailer_offset(uint32_t value);
    // Overwrites bytes of the finished file (before `append` and `truncate`); must lie inside it.
    ScriptBuilder& patch(uint32_t pos, std::span<const uint8_t> bytes);
    ScriptBuilder& patch(uint32_t pos, std::initializer_list<uint8_t> bytes);
    // Bytes after the custom syscall count.
    ScriptBuilder& append(std::span<const uint8_t> bytes);
    // Cuts the finished file to this many bytes (applied last).
    ScriptBuilder& truncate(size_t length);

    // ---- Output ------------------------------------------------------------------------------
    std::vector<uint8_t> build() const;
    ScriptLayout layout() const;

private:
    struct Import {
        std::vector<uint8_t> name_field;
        uint8_t argc = 0;
        std::string lookup_name;  // for `import` (empty for explicit entries)
    };
    struct Fixup {
        size_t code_offset;  // where the u32 address goes
        std::string label;
    };
    struct Patch {
        uint32_t pos;
        std::vector<uint8_t> bytes;
    };

    template <Opcode op> ScriptBuilder& emit_none();
    template <Opcode op, typename T> ScriptBuilder& emit_value(T value);
    template <Opcode op> ScriptBuilder& emit_label(std::string_view label);
    ScriptBuilder& emit_literal(std::span<const uint8_t> bytes);
    std::vector<uint8_t> encode_text(std::string_view utf8, Nls nls, bool with_nul) const;
    uint32_t resolve(const std::string& label) const;

    Nls nls_;
    std::vector<uint8_t> code_;
    std::map<std::string, size_t, std::less<>> labels_;  // label -> code offset
    std::vector<Fixup> fixups_;
    std::optional<std::string> entry_label_;
    uint32_t entry_address_ = 4;
    uint16_t non_volatile_ = 0;
    uint16_t volatile_ = 0;
    uint8_t resolution_ = 0;
    uint8_t mode_byte_ = 0;
    std::vector<uint8_t> title_field_;
    std::optional<uint8_t> title_length_override_;
    std::vector<Import> imports_;
    uint16_t custom_syscall_count_ = 0;
    std::optional<uint16_t> syscall_count_override_;
    std::optional<uint32_t> trailer_override_;
    std::vector<Patch> patches_;
    std::vector<uint8_t> appended_;
    std::optional<size_t> truncate_;
};

}  // namespace lumo::tools
