/*
 * Carries out the World's own operations: timing frames, dispatching syscalls by name, running
 * script timers and keeping the records used to diagnose a halted VM. Operations pushed into a
 * bounded ring come back as text in the halt report, and unknown syscalls are counted by name.
 * Nothing here takes the World lock, so callers sharing a World need a guard from `LockedWorld`.
 */
#include "engine/subsystem/world.h"

#include "engine/subsystem/components/syscalls/registry.h"
#include "engine/subsystem/components/syscalls/text.h"
#include "engine/utils/logger.h"

#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

namespace {
constexpr std::string_view kTarget = "lumo::subsystem::world";
}

// ---- frame clock

void FrameClock::set_host_delta(uint64_t secs, uint32_t nanos) {
    host_delta_secs = secs;
    // `kNoHostTime` marks an empty slot, so a host value equal to it is lowered by one; left as it
    // was, the whole delta would be ignored.
    host_delta_nanos = nanos < kNoHostTime ? nanos : kNoHostTime - 1;
}

uint64_t FrameClock::take_frame_ms(Clock::time_point now) {
    if (host_delta_nanos != kNoHostTime) {
        last_frame_secs = host_delta_secs;
        last_frame_nanos = host_delta_nanos;
        // Emptying the slot makes a host delta count for one frame; without a new one, the next
        // frame is measured by the clock.
        host_delta_secs = 0;
        host_delta_nanos = kNoHostTime;
    } else {
        auto elapsed = now >= last_frame_instant
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_frame_instant).count()
                           : 0;
        last_frame_secs = static_cast<uint64_t>(elapsed) / 1'000'000'000;
        last_frame_nanos = static_cast<uint32_t>(static_cast<uint64_t>(elapsed) % 1'000'000'000);
    }
    // Updated on host-timed frames too, so the first clock-measured frame after them does not
    // include all the time they covered.
    last_frame_instant = now;
    ++frame_counter;
    // Microseconds, saturating, then milliseconds rounded up.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t micros = last_frame_secs > (kMax - last_frame_nanos / 1000) / 1'000'000
                          ? kMax
                          : last_frame_secs * 1'000'000 + last_frame_nanos / 1000;
    return micros / 1000 + (micros % 1000 != 0 ? 1 : 0);
}

// ---- World

World::World() : World(std::make_shared<audio_player::SilentAudioBackend>()) {}

// Members are initialised in declaration order, with `audio_backend` after both players. Declared
// earlier, it would move the pointer away before the players copied it.
World::World(std::shared_ptr<audio_player::AudioBackend> audio)
    : se_player(audio), bgm_player(audio), audio_backend(std::move(audio)) {
    components::syscalls::install_legacy_text_slots();
}

World::~World() = default;

Result<script::Variant> World::call_syscall(std::string_view name, std::vector<script::Variant> args) {
    const components::syscalls::Syscaller* handler = components::syscalls::find_syscall(name);
    if (handler == nullptr) {
        count_missing_syscall(name);
        LOG_ERROR(kTarget, "Syscall {} not found", name);
        // An unknown name is a success holding Nil, not an error, so the caller sees an ordinary
        // return value.
        return script::Variant();
    }
    return handler->call(*this, args);
}

void World::count_missing_syscall(std::string_view name) {
    auto it = missing_syscalls.find(name);
    if (it == missing_syscalls.end()) {
        missing_syscalls.emplace(std::string(name), 1);
    } else if (it->second != std::numeric_limits<uint64_t>::max()) {
        ++it->second;
    }
}

void World::push_recent_op(uint32_t thread, uint64_t cursor, uint8_t opcode, std::optional<std::string> name) {
    while (recent_ops.size() >= kRecentOpCapacity) recent_ops.pop_front();
    recent_ops.push_back(RecentOp{std::move(name), cursor, thread, opcode});
}

std::string World::format_recent_ops(size_t n) const {
    std::string out;
    // Asking for more entries than are held starts at 0; with 64 held and n = 8, output starts at
    // index 56.
    size_t start = recent_ops.size() > n ? recent_ops.size() - n : 0;
    for (size_t i = start; i < recent_ops.size(); ++i) {
        const RecentOp& op = recent_ops[i];
        if (i != start) out += ", ";
        fmt::format_to(std::back_inserter(out), "t{}@{:#x}:op0x{:02x}", op.thread, op.cursor, op.opcode);
        if (op.name) fmt::format_to(std::back_inserter(out), "({})", *op.name);
    }
    return out;
}

void World::set_vm_halt(bool halt) {
    if (!halt) {
        vm_halt = false;
        return;
    }
    // Tested before the flag is set, so repeated halt calls log one report until the flag is
    // cleared.
    if (!vm_halt) {
        LOG_ERROR(kTarget, "lumo vm halt=true: current_thread={} {} recent_ops=[{}]", current_thread,
                  resources::thread_context_text(thread_summaries.find(current_thread)), format_recent_ops(8));
    }
    vm_halt = true;
}

void World::advance_timers(uint64_t ms) {
    if (ms == 0 || timers_paused) return;
    for (ScriptTimer& timer : timers) {
        if (!timer.active) continue;
        // Added in 64 bits, since a 32-bit sum near the top would wrap to a small value.
        uint64_t value = static_cast<uint64_t>(timer.value) + ms;
        timer.value = value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
        // Reaching the limit exactly does not stop a timer. With limit 1000, 990 plus 10 ms stays
        // active at 1000; 16 ms more gives 1016, which is set back to 1000 and stopped. A limit of
        // 0xFFFFFFFF is never exceeded, because the value is capped there.
        if (timer.value > timer.limit) {
            timer.value = timer.limit;
            timer.active = false;
        }
    }
}

}  // namespace lumo::subsystem
