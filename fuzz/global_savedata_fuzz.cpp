// Decodes the input as a global save file. Every outcome must be a value; a record that decodes must
// encode back to bytes that decode to the same record (a file we write is a file we can read).
#include "engine/subsystem/global_savedata.h"

#include <cstdint>
#include <vector>

using namespace lumo::subsystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = decode_global_savedata(std::span<const uint8_t>(data, size));
    if (decoded.is_error() || !decoded.value()) return 0;
    auto encoded = encode_global_savedata(*decoded.value());
    if (encoded.is_error()) __builtin_trap();
    auto again = decode_global_savedata(encoded.value());
    if (again.is_error() || !again.value() || !again.value()->same_as(*decoded.value())) __builtin_trap();
    return 0;
}
