// Decodes the input as a slot file and applies the state it carries to a fresh game. Every outcome
// must be a value; a record that decodes must encode back to bytes that decode to the same bytes again
// (a file we write is a file we can read).
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/save_state.h"
#include "engine/subsystem/world.h"

#include <cstdint>
#include <memory>
#include <vector>

using namespace lumo::subsystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = deserialize_save_state_snapshot(std::span<const uint8_t>(data, size));
    if (decoded.is_error() || !decoded.value()) return 0;
    auto encoded = encode_save_state(*decoded.value());
    if (encoded.is_error()) __builtin_trap();
    std::vector<uint8_t> image(13, 0);
    if (serialize_save_state_snapshot(image, *decoded.value()).is_error()) __builtin_trap();
    auto again = deserialize_save_state_snapshot(image);
    if (again.is_error() || !again.value()) __builtin_trap();
    auto re_encoded = encode_save_state(*again.value());
    if (re_encoded.is_error() || re_encoded.value() != encoded.value()) __builtin_trap();
    static auto world = std::make_unique<World>();
    resources::ThreadManager threads;
    (void)apply_save_state(*decoded.value(), *world, threads);
    return 0;
}
