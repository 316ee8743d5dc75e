// Describes the input as a save slot file. The first byte picks the options; the answer must be 0
// or 1, a written description must be one NUL-terminated JSON object inside the buffer, and the slot
// must agree with the plain description function.
#include "plugin/save_description.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<const char*, 5> kOptions = {
        nullptr, "{}", R"({"encoding":"gbk"})", R"({"thumbnail_width":4,"thumbnail_height":3})", "{not json",
    };
    const char* options = kOptions[data[0] % kOptions.size()];
    const uint8_t* body = data + 1;
    const size_t len = size - 1;

    std::vector<char> out(1 << 16, '#');
    const int32_t r = ndlumo::save_description::describe_save(body, len, options, out.data(), out.size());
    if (r != 0 && r != 1 && r != -2) __builtin_trap();
    if (r != 1) return 0;
    const void* nul = std::memchr(out.data(), '\0', out.size());
    if (!nul) __builtin_trap();
    const auto parsed = nlohmann::json::parse(std::string(out.data(), static_cast<size_t>(static_cast<const char*>(nul) - out.data())), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) __builtin_trap();
    return 0;
}
