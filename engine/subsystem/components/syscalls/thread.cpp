/*
 * Turns script thread calls into requests: a handler checks its arguments, queues at most one
 * VmRequest on the World and returns, so the effect on the thread comes after the call. Thread ids
 * are range-checked here, while a start address only has to be an Int. The handlers give Nil,
 * except that thread_next can give True after consulting the marker in the save manager.
 */
#include "engine/subsystem/components/syscalls/thread.h"

#include "engine/script/vm_request.h"
#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using script::VmRequest;

namespace {

constexpr uint32_t kMaxThreadId = 31;

constexpr std::array<SyscallEntry, 6> kEntries = {{
    {"ThreadExit", thread_exit},
    {"ThreadNext", thread_next},
    {"ThreadRaise", thread_raise},
    {"ThreadSleep", thread_sleep},
    {"ThreadStart", thread_start},
    {"ThreadWait", thread_wait},
}};

}  // namespace

std::span<const SyscallEntry> thread_syscalls() { return kEntries; }

Result<Variant> thread_start(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxThreadId);
    auto address = arg_int(args, 1);
    if (id && address) world.push_request(VmRequest::start(*id, *address));
    return Variant();
}

// Zero and negative times queue nothing, unlike in thread_sleep.
Result<Variant> thread_wait(World& world, const SyscallArgs& args) {
    auto ms = arg_int(args, 0);
    if (ms && *ms > 0) world.push_request(VmRequest::wait(static_cast<uint32_t>(*ms)));
    return Variant();
}

Result<Variant> thread_sleep(World& world, const SyscallArgs& args) {
    // Any Int, passed on as its 32 bits (0 and negative values included).
    if (auto ms = arg_int(args, 0)) world.push_request(VmRequest::sleep(static_cast<uint32_t>(*ms)));
    return Variant();
}

Result<Variant> thread_raise(World& world, const SyscallArgs& args) {
    if (auto value = arg_int(args, 0)) world.push_request(VmRequest::raise(static_cast<uint32_t>(*value)));
    return Variant();
}

Result<Variant> thread_next(World& world, const SyscallArgs&) {
    world.push_request(VmRequest::next());
    auto& marker = world.save_manager.thread_next_marker;
    // Both sides are widened to 64 bits so that signedness cannot affect the comparison. A thread
    // that does not match leaves the marker in place for the one that does.
    if (marker && static_cast<int64_t>(*marker) == static_cast<int64_t>(world.current_thread)) {
        marker.reset();
        return Variant::make_true();
    }
    return Variant();
}

Result<Variant> thread_exit(World& world, const SyscallArgs& args) {
    const Variant& id = arg(args, 0);
    // Nil means the calling thread. Any other value must be a valid id: 32 queues nothing rather
    // than ending the caller.
    if (id.is_nil()) {
        world.push_request(VmRequest::exit_current());
    } else if (auto t = arg_index(args, 0, kMaxThreadId)) {
        world.push_request(VmRequest::exit_thread(*t));
    }
    return Variant();
}

}  // namespace lumo::subsystem::components::syscalls
