#include "engine/script/parser.h"

#include "engine/script/fusion.h"
#include "engine/script/opcode.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/charset_detector.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::script {

namespace {

constexpr std::string_view kTarget = "lumo::script::parser";

Error out_of_bounds() { return Error(std::string(kOffsetOutOfBounds)); }

// Canvas sizes by resolution index (index 5 repeats 640 x 480).
constexpr std::array<ScreenSize, 16> kResolutions = {{
    {640, 480}, {800, 600}, {1024, 768}, {1280, 960}, {1600, 1200}, {640, 480}, {1024, 576}, {1024, 640},
    {1280, 720}, {1280, 800}, {1440, 810}, {1440, 900}, {1680, 945}, {1680, 1050}, {1920, 1080}, {1920, 1200},
}};

// The bytes of a NUL-terminated field: up to the first NUL, or the whole field.
std::span<const uint8_t> until_nul(std::span<const uint8_t> field) {
    if (field.empty()) return field;
    const void* nul = std::memchr(field.data(), 0, field.size());
    if (!nul) return field;
    return field.first(static_cast<size_t>(static_cast<const uint8_t*>(nul) - field.data()));
}

// Length of an instruction with a fixed encoding (everything but push_string), from the opcode list.
constexpr uint32_t fixed_instruction_length(Opcode op) {
    return 1u + static_cast<uint32_t>(operand_bytes(operand_kind(op)));
}
static_assert(fixed_instruction_length(Opcode::InitStack) == 3);
static_assert(fixed_instruction_length(Opcode::Call) == 5);
static_assert(fixed_instruction_length(Opcode::Syscall) == 3);
static_assert(fixed_instruction_length(Opcode::PushI8) == 2);
static_assert(fixed_instruction_length(Opcode::Add) == 1);

// Next code point of valid UTF-8 text (the decoders always produce valid UTF-8).
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<uint8_t>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<uint8_t>(s[i]) & 0x3F);
    return cp;
}

bool is_kana_or_cjk_symbol(char32_t c) { return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3041 && c <= 0x30FF); }

}  // namespace

std::optional<ScreenSize> resolution_size(uint8_t index) {
    if (index >= kResolutions.size()) return std::nullopt;
    return kResolutions[index];
}

bool looks_japanese(std::span<const uint8_t> bytes, std::string_view tld_hint) {
    if (bytes.empty()) return false;
    // A leading byte-order mark would switch the decoder away from Shift_JIS; none of them is valid
    // Shift_JIS (FE and FF are never lead bytes, and EF BB BF ends in a half-width katakana), so
    // such bytes are not Japanese text.
    if ((bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) ||
        (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))))
        return false;
    auto decoded = utils::nls_decode(Nls::ShiftJIS, bytes);
    if (decoded.replaced) return false;
    const std::string& text = decoded.text;
    std::optional<char32_t> first;
    bool second = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if ((c >= 0xFF61 && c <= 0xFF9F) || (c >= 0xE000 && c <= 0xF8FF)) return false;
        if (!is_kana_or_cjk_symbol(c)) continue;
        if (!first) first = c;
        else if (c != *first) second = true;
    }
    if (!second) return false;
    return utils::detect_charset(bytes, tld_hint, /*allow_utf8=*/false) == utils::CharsetGuess::ShiftJIS;
}

Parser::Parser(ScriptBytes bytes, Nls nls) : bytes_(std::move(bytes)), nls_(nls) {}

Result<Parser> Parser::create(std::vector<uint8_t> bytes, Nls nls) {
    return create(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), nls);
}

Result<Parser> Parser::create(ScriptBytes bytes, Nls nls) {
    if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
    Parser parser(std::move(bytes), nls);
    TRY(parser.parse());
    parser.dispatch_ = std::make_shared<const std::vector<uint8_t>>(make_dispatch_map(parser.bytes()));
    return parser;
}

VoidResult Parser::parse() {
    // Every record below is read whole and checked once; any read past the end is "offset out of
    // bounds".
    utils::ByteReader r(bytes());
    const uint32_t off = r.u32();
    if (!r.ok()) return out_of_bounds();
    code_end_ = off;

    // The trailer at the code end: entry point, global counts, resolution, mode, title length.
    r.seek(off);
    const uint32_t entry = r.u32();
    const uint16_t non_volatile = r.u16();
    const uint16_t volatile_count = r.u16();
    const uint8_t resolution = r.u8();
    const uint8_t mode = r.u8();
    const uint8_t title_len = r.u8();
    if (!r.ok()) return out_of_bounds();
    entry_point_ = entry;
    non_volatile_global_count_ = non_volatile;
    volatile_global_count_ = volatile_count;
    resolution_index_ = resolution;
    mode_byte_ = mode;

    if (nls_ == Nls::GBK) scan_japanese();

    std::vector<ParseNote> notes;
    title_ = TRY(read_cstring(r.pos(), title_len, &notes));
    r.skip(title_len);

    const uint16_t count = r.u16();
    if (!r.ok()) return out_of_bounds();
    // Every entry takes at least 2 bytes: never reserve more than the rest of the file can hold.
    syscalls_.reserve(std::min<size_t>(count, r.remaining() / 2));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t argc = r.u8();
        const uint8_t name_len = r.u8();
        if (!r.ok()) return out_of_bounds();
        std::string name = TRY(read_cstring(r.pos(), name_len, &notes));
        r.skip(name_len);
        syscalls_.push_back(SyscallEntry{std::move(name), argc});
    }

    const uint16_t custom = r.u16();
    if (!r.ok()) return out_of_bounds();
    custom_syscall_count_ = custom;
    if (custom_syscall_count_ != 0)
        note(notes, utils::LogLevel::Warn, fmt::format("custom syscall count: {}", custom_syscall_count_));
    if (!notes.empty()) notes_ = std::make_shared<const std::vector<ParseNote>>(std::move(notes));
    return {};
}

void Parser::note(std::vector<ParseNote>& notes, utils::LogLevel level, std::string message) const {
    utils::log(level, kTarget, "{}", message);
    notes.push_back(ParseNote{level, std::move(message)});
}

void Parser::log_parse_notes() const {
    for (const ParseNote& n : *notes_) utils::log(n.level, kTarget, "{}", n.message);
}

// Walks the code area instruction by instruction; each init_stack starts a function. A function
// whose non-ASCII literals look Japanese gets its byte range recorded. Any irregularity in the walk
// (unknown opcode, a literal past the code end, a walk not ending at the code end) drops every
// range found so far.
void Parser::scan_japanese() {
    const std::span<const uint8_t> data = bytes();
    const uint64_t off = code_end_;  // the header fields after `off` were read, so off + 10 < size
    uint64_t a = 4;
    uint64_t function_start = 4;
    std::vector<uint8_t> literals;
    std::vector<ByteRange> ranges;

    while (a < off) {
        auto op = opcode_from_byte(data[a]);
        if (!op) return;
        if (*op == Opcode::InitStack) {
            if (looks_japanese(literals)) ranges.push_back({static_cast<uint32_t>(function_start), static_cast<uint32_t>(a)});
            function_start = a;
            literals.clear();
            a += fixed_instruction_length(*op);
        } else if (*op == Opcode::PushString) {
            if (a + 1 >= off) return;
            const uint8_t len = data[a + 1];
            if (a + len + 2 > off) return;
            auto literal = until_nul(data.subspan(a + 2, len));
            if (std::any_of(literal.begin(), literal.end(), [](uint8_t b) { return b >= 0x80; })) {
                literals.insert(literals.end(), literal.begin(), literal.end());
                literals.push_back(0x20);
            }
            a += len + 2;
        } else {
            a += fixed_instruction_length(*op);
        }
    }
    if (a != off) return;
    if (looks_japanese(literals)) ranges.push_back({static_cast<uint32_t>(function_start), static_cast<uint32_t>(off)});
    if (ranges.empty()) return;

    const uint64_t title_len = data[off + 10];
    const uint64_t title_start = off + 11;
    if (title_start + title_len <= data.size() && title_start + title_len <= UINT32_MAX) {
        if (looks_japanese(until_nul(data.subspan(title_start, title_len)), "jp"))
            ranges.push_back({static_cast<uint32_t>(title_start), static_cast<uint32_t>(title_start + title_len)});
    }
    japanese_ranges_ = std::make_shared<const std::vector<ByteRange>>(std::move(ranges));
}

bool Parser::in_japanese_range(uint64_t pos) const {
    if (!japanese_ranges_ || japanese_ranges_->empty()) return false;
    const auto& ranges = *japanese_ranges_;
    // First range starting after pos; the one before it is the only candidate.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), pos,
                               [](uint64_t p, const ByteRange& r) { return p < r.start; });
    if (it == ranges.begin()) return false;
    --it;
    return pos >= it->start && pos < it->end;
}

Result<std::string> Parser::read_cstring(uint64_t pos, uint64_t max_len) const {
    return read_cstring(pos, max_len, nullptr);
}

Result<std::string> Parser::read_cstring(uint64_t pos, uint64_t max_len, std::vector<ParseNote>* notes) const {
    const std::span<const uint8_t> data = bytes();
    if (max_len > data.size() || pos > data.size() - max_len) return out_of_bounds();
    auto literal = until_nul(data.subspan(static_cast<size_t>(pos), static_cast<size_t>(max_len)));
    if (in_japanese_range(pos)) return std::move(utils::nls_decode(Nls::ShiftJIS, literal).text);
    auto decoded = utils::nls_decode(nls_, literal);
    if (decoded.replaced) {
        std::string message = fmt::format("failed to decode string as {}", nls_);
        if (notes) {
            note(*notes, utils::LogLevel::Error, std::move(message));
        } else {
            LOG_ERROR(kTarget, "{}", message);
        }
    }
    return std::move(decoded.text);
}

Result<uint32_t> Parser::read_u32(uint64_t pos) const {
    auto v = utils::read_le<uint32_t>(bytes(), pos);
    if (!v) return out_of_bounds();
    return *v;
}

Result<int32_t> Parser::read_i32(uint64_t pos) const {
    auto v = utils::read_le<int32_t>(bytes(), pos);
    if (!v) return out_of_bounds();
    return *v;
}

Result<float> Parser::read_f32(uint64_t pos) const {
    auto v = utils::read_le<float>(bytes(), pos);
    if (!v) return out_of_bounds();
    return *v;
}

ScreenSize Parser::get_screen_size() const {
    if (auto size = resolution_size(resolution_index_)) return *size;
    LOG_ERROR(kTarget, "unknown resolution: {}, use 640x480 as defualt", resolution_index_);
    return {640, 480};
}

}  // namespace lumo::script
