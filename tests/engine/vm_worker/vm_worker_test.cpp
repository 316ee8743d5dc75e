// The real worker thread driven through its command channel.
#include "engine/vm_worker/vm_worker.h"

#include "engine/app/process.h"
#include "engine/script/global.h"
#include "engine/utils/logger.h"
#include "engine/vm_runner.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

// While `g_heap_full` is raised every allocation through operator new fails on any thread but the one
// that raised it: the VM worker then meets a full heap in its slice and in whatever its handlers would
// allocate. (Replaces the global operator new of this test program.)
namespace {
std::atomic<bool> g_heap_full{false};
std::thread::id g_heap_owner;

void* checked_alloc(size_t n) {
    if (g_heap_full.load(std::memory_order_acquire) && std::this_thread::get_id() != g_heap_owner)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return checked_alloc(n); }
void* operator new[](size_t n) { return checked_alloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return checked_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace lumo::vm_worker {
namespace {

using script::Variant;
using subsystem::resources::motion_manager::DissolveType;
using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;

// Thread 0 adds one to global 0 per slice.
ScriptBuilder counting_script() {
    ScriptBuilder b;
    b.globals(2, 0);
    b.label("loop").push_global(0).push_i8(1).add().pop_global(0);
    b.syscall("ThreadNext", {}).jmp("loop");
    return b;
}

int32_t counter() {
    Variant v = script::lock_globals()->get(0);
    return v.is_int() ? v.int_unchecked() : 0;
}

struct Fixture {
    explicit Fixture(const ScriptBuilder& b, std::shared_ptr<vm_runner::SaveOps> save_ops = nullptr,
                     vm_runner::SliceLimits limits = {}) {
        auto parser = script::Parser::create(b.build(), b.nls()).release_value();
        script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
        script::lock_globals()->set(0, Variant::from_int(0));
        world = subsystem::make_shared_world(std::make_unique<World>());
        threads.thread_start(0, parser.entry_point());
        app::process::reset_fault();
        auto spawned = VmWorker::spawn(world, std::move(parser), std::move(threads), std::move(save_ops), limits);
        EXPECT_TRUE(spawned.ok());
        worker.emplace(spawned.release_value());
    }
    ~Fixture() {
        worker.reset();
        app::process::reset_fault();
    }

    // Waits (bounded) until the worker has let go of the World.
    bool worker_released_world() {
        for (int i = 0; i < 500; ++i) {
            if (world.use_count() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    subsystem::SharedWorld world;
    ThreadManager threads;
    std::optional<VmWorker> worker;
};

TEST(VmWorker, TicksRunOneSliceEachAndHaltedTicksRunNone) {
    Fixture f(counting_script());
    f.worker->tick(16);
    f.worker->tick(16);
    f.worker->tick(16);
    EXPECT_EQ(counter(), 3);
    f.world->write()->vm_halt = true;
    f.worker->tick(16);
    EXPECT_EQ(counter(), 3);
    f.world->write()->vm_halt = false;
    f.worker->tick(16);
    EXPECT_EQ(counter(), 4);
    EXPECT_EQ(f.world->read()->thread_summaries.threads.size(), 32u);
}

TEST(VmWorker, DissolveDoneReleasesDissolveWaitsBeforeTheTick) {
    ScriptBuilder b;
    b.globals(2, 0);
    b.label("loop").syscall("DissolveWaitProbe", {});  // an unregistered name: Nil, no request
    b.push_global(0).push_i8(1).add().pop_global(0);
    b.syscall("ThreadNext", {}).jmp("loop");
    Fixture f(b);
    f.worker->tick(16);
    EXPECT_EQ(counter(), 1);
    {
        // Park thread 0 in a dissolve wait through a queued request, as DissolveWait would.
        auto w = f.world->write();
        w->motion_manager.dissolve.type = DissolveType::MaskFadeIn;
        w->push_request(script::VmRequest::dissolve_wait());
    }
    f.worker->tick(16);  // the request applies after the first instruction
    EXPECT_EQ(counter(), 1);
    f.worker->tick(16);
    EXPECT_EQ(counter(), 1);  // the transition still runs
    f.world->write()->motion_manager.dissolve.type = DissolveType::None;
    f.worker->dissolve_done();
    EXPECT_EQ(counter(), 2);
    f.worker->tick(16);
    EXPECT_EQ(counter(), 3);
}

TEST(VmWorker, ScriptErrorsAreLoggedTwiceAndTheNextTickRunsNormally) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(2, 0);
    b.syscall("ThreadNext", {}).add();
    b.label("loop").push_global(0).push_i8(1).add().pop_global(0);
    b.syscall("ThreadNext", {}).jmp("loop");
    Fixture f(b);
    f.worker->tick(16);
    f.worker->tick(16);  // fails on add
    EXPECT_EQ(cap->count_containing("lumo vm context error: "), 1u);
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::vm_worker::native", "VM thread tick error: no top of the stack"));
    f.worker->tick(16);
    EXPECT_EQ(counter(), 1);
}

TEST(VmWorker, DissolveDoneErrorsNameTheirSlice) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.push_top();
    Fixture f(b);
    f.worker->dissolve_done();
    EXPECT_TRUE(cap->contains(LogLevel::Error, "lumo::vm_worker::native",
                              "VM thread tick error (dissolve done): no top of the stack"));
}

TEST(VmWorker, DroppingTheHandleEndsTheWorker) {
    Fixture f(counting_script());
    f.worker->tick(16);
    EXPECT_GT(f.world.use_count(), 1);
    f.worker.reset();
    EXPECT_TRUE(f.worker_released_world());
}

class ThrowingCapture : public vm_runner::SaveOps {
public:
    Result<std::vector<uint8_t>> read_slot_file(World&, uint32_t) override { return Error("unused"); }
    VoidResult apply_loaded_header(World&, uint32_t, utils::Nls, std::span<const uint8_t>) override { return {}; }
    Result<std::optional<subsystem::SaveStateSnapshotV1>> deserialize_save_state_snapshot(
        std::span<const uint8_t>) override {
        return std::optional<subsystem::SaveStateSnapshotV1>();
    }
    VoidResult apply_save_state(const subsystem::SaveStateSnapshotV1&, World&, ThreadManager&) override { return {}; }
    void adopt_loaded_save(World&, std::vector<uint8_t>) override {}
    subsystem::SaveStateSnapshotV1 capture_save_state(World&, const ThreadManager&) override {
        throw std::runtime_error("capture exploded");
    }
};

TEST(VmWorker, AnUnrecoverableErrorEndsTheWorkerWithoutEndingTheProcess) {
    ScopedLogCapture cap;
    Fixture f(counting_script(), std::make_shared<ThrowingCapture>());
    f.worker->tick(16);
    f.world->write()->save_manager.capture_requested = true;
    f.worker->tick(16);
    EXPECT_EQ(cap->count_containing("lumo vm panic: current_thread=0 cursor=0x"), 1u);
    EXPECT_EQ(cap->count_containing("recent_ops=[t0@0x"), 1u);
    ASSERT_TRUE(app::process::first_fault().has_value());
    EXPECT_EQ(*app::process::first_fault(), "VM worker failed: capture exploded");
    EXPECT_FALSE(f.worker->alive());
    // Later commands return at once; the World stays usable.
    f.worker->tick(16);
    f.worker->dissolve_done();
    EXPECT_EQ(counter(), 1);
    EXPECT_TRUE(f.worker_released_world());
    f.world->write()->vm_halt = false;
}

// The slice itself: the save operations it was given decide whether a capture happens, and an
// exception escaping the step comes back as the fatal kind that ends the worker.
TEST(VmWorker, ASliceUsesItsSaveOperationsAndTurnsAnEscapedExceptionIntoAFatalError) {
    ScopedLogCapture cap;
    ScriptBuilder b = counting_script();
    auto parser = script::Parser::create(b.build(), b.nls()).release_value();
    script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
    World world;
    ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    app::process::reset_fault();
    world.save_manager.capture_requested = true;

    VoidResult without = run_vm_slice(threads, world, parser, 16, nullptr);
    ASSERT_TRUE(without.ok()) << without.error().to_string();
    EXPECT_FALSE(world.save_manager.prepared_snapshot);

    ThrowingCapture ops;
    VoidResult with = run_vm_slice(threads, world, parser, 16, &ops);
    ASSERT_TRUE(with.is_error());
    EXPECT_EQ(with.error().kind(), ErrorKind::VmSliceFatal);
    EXPECT_EQ(with.error().to_string(), "VM slice failed: capture exploded");
    EXPECT_EQ(app::process::first_fault(), "VM worker failed: capture exploded");
    app::process::reset_fault();
}

// Out of memory in a slice faults the session without ending the process: nothing leaves the worker
// thread, although the heap stays full while its handlers run, and the waiting tick returns.
TEST(VmWorker, RunningOutOfMemoryInASliceFaultsTheSessionWithoutEndingTheProcess) {
    ScriptBuilder b;
    b.globals(2, 0);
    b.label("loop").push_string("a text longer than the inline characters").push_string(" and another one");
    b.add().pop_global(1);
    b.push_global(0).push_i8(1).add().pop_global(0);
    b.syscall("ThreadNext", {}).jmp("loop");
    Fixture f(b);
    f.worker->tick(16);
    ASSERT_EQ(counter(), 1);
    g_heap_owner = std::this_thread::get_id();
    g_heap_full = true;
    f.worker->tick(16);
    g_heap_full = false;
    EXPECT_EQ(app::process::first_fault(), "VM worker failed: out of memory");
    EXPECT_FALSE(f.worker->alive());
    f.worker->tick(16);  // returns at once
    EXPECT_EQ(counter(), 1);
    EXPECT_TRUE(f.worker_released_world());
}

// The engine's stop (the host's stop or destroy) ends a slice that would otherwise run for minutes, and
// the thread is not stopped for it.
TEST(VmWorker, TheEnginesStopEndsARunningSlice) {
    ScopedLogCapture cap;
    ScriptBuilder b;
    b.globals(2, 0);
    b.label("loop").push_global(0).push_i8(1).add().pop_global(0).jmp("loop");
    app::process::drop_stale_requests();
    Fixture f(b, nullptr, {UINT64_MAX, std::chrono::minutes(10), nullptr});
    std::thread host([&] { f.worker->tick(16); });
    while (counter() < 1000) std::this_thread::yield();
    app::process::request_script_stop();
    host.join();
    EXPECT_TRUE(f.worker->alive());
    EXPECT_EQ(f.world->read()->thread_summaries.threads[0].state, script::CONTEXT_STATUS_RUNNING);
    EXPECT_EQ(cap->count_containing("stopped at"), 0u);
    const int32_t count = counter();
    f.worker->tick(16);  // no thread runs while the stop stands
    EXPECT_EQ(counter(), count);
    app::process::drop_stale_requests();
}

}  // namespace
}  // namespace lumo::vm_worker
