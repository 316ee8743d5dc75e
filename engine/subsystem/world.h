// The whole game state of one running game: the scene, the request queue to the script VM, the message
// history, input, script timers, flags, the music and sound-effect players, the movie player, the save
// service, the file system and the flags through which the frame loop and the VM talk to each other.
// One World exists per engine instance; the host thread and the VM worker share it behind one
// reader-writer lock (`LockedWorld`). It is a plain record with public members; the components carry
// their own operations.
#pragma once

#include "engine/audio_player/audio_player.h"
#include "engine/audio_player/channels.h"
#include "engine/script/variant.h"
#include "engine/script/vm_request.h"
#include "engine/subsystem/resources/flags.h"
#include "engine/subsystem/resources/history_manager.h"
#include "engine/subsystem/resources/input_manager.h"
#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/save_manager.h"
#include "engine/subsystem/resources/text_manager.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/subsystem/resources/videoplayer/videoplayer.h"
#include "engine/subsystem/scene.h"
#include "engine/utils/ani.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem {

inline constexpr size_t kScriptTimerCount = 16;
inline constexpr size_t kRecentOpCapacity = 64;

// The engine-drawn save/load list as the menu syscalls ask for it on the VM worker: the frame loop
// takes the request once per frame and opens the list; closing the list clears `active`.
struct SaveMenuRequest {
    static constexpr uint8_t kLoad = 0;
    static constexpr uint8_t kSave = 1;
    static constexpr uint8_t kNone = 255;
    uint8_t pending = kNone;  // the mode asked for (kLoad, kSave), or kNone
    uint8_t active = 0;       // the menu is asked for or open

    // Asks for the list in `mode` and marks it active.
    void request(uint8_t mode) {
        pending = mode;
        active = 1;
    }
    // The mode asked for (kNone for none), reset to none.
    uint8_t take() {
        const uint8_t mode = pending;
        pending = kNone;
        return mode;
    }
};

// One of the 16 script timers.
struct ScriptTimer {
    uint32_t value = 0;  // milliseconds elapsed
    uint32_t limit = 0;  // milliseconds at which the timer stops
    bool active = false;
};

// Frame timing of the frame loop.
struct FrameClock {
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kNoHostTime = 0xFFFFFFFF;

    // The time the host gave for the coming frame; nanoseconds kNoHostTime = none.
    uint64_t host_delta_secs = 0;
    uint32_t host_delta_nanos = kNoHostTime;
    uint64_t frame_counter = 0;
    uint64_t last_frame_secs = 0;
    uint32_t last_frame_nanos = 0;
    Clock::time_point last_frame_instant = Clock::now();

    // Stores the host's time for the next reading (nanoseconds are clamped below kNoHostTime).
    void set_host_delta(uint64_t secs, uint32_t nanos);
    // Reads the frame time: the host delta when one is stored (consumed), else now minus the last frame
    // instant (0 when the clock went backwards). Advances the frame counter and returns the frame time in
    // whole milliseconds, rounded up.
    uint64_t take_frame_ms(Clock::time_point now);
};

// One entry of the recent-operations ring: a control-flow instruction the VM executed.
struct RecentOp {
    std::optional<std::string> name;  // the syscall name, for a syscall found in the script's table
    uint64_t cursor = 0;
    uint32_t thread = 0;
    uint8_t opcode = 0;
    bool operator==(const RecentOp&) const = default;
};

class World {
public:
    // A World with every component at its start state and an audio backend that plays nothing.
    World();
    // The same around the given audio engine, shared with both players.
    explicit World(std::shared_ptr<audio_player::AudioBackend> audio);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- members, in this order
    resources::motion_manager::MotionManager motion_manager;
    // Requests of syscalls and of the scene update to the VM, first in first out.
    std::deque<script::VmRequest> requests;
    resources::HistoryManager history;
    resources::FontRegistry fonts;
    resources::InputManager input;
    std::array<ScriptTimer, kScriptTimerCount> timers{};
    bool timers_paused = false;
    resources::SaveManager save_manager;
    SaveMenuRequest save_menu;
    // Copy of the script threads' registers after every VM step.
    resources::ThreadSummaries thread_summaries;
    // The last 64 control-flow operations, oldest first.
    std::deque<RecentOp> recent_ops;
    resources::videoplayer::VideoPlayer video_player;
    audio_player::SePlayer se_player;
    audio_player::BgmPlayer bgm_player;
    double scale_factor = 1.0;
    std::optional<std::pair<int32_t, int32_t>> cursor_warp_request;
    std::optional<bool> cursor_show_request;
    uint8_t cursor_change_marker = 0xFF;
    uint32_t window_width = 0;
    uint32_t window_height = 0;
    FrameClock frame_clock;
    resources::Vfs vfs;
    // The 2048 script flags, eight per byte; a byte never written is absent.
    resources::FlagBytes flags;
    std::shared_ptr<audio_player::AudioBackend> audio_backend;
    // Animated cursors by cursor id (1..3).
    std::map<int32_t, utils::AniCursor> cursor_map;
    std::unique_ptr<Scene> pending_scene;
    // Calls that found no handler, by syscall name.
    std::map<std::string, uint64_t, std::less<>> missing_syscalls;
    std::optional<int16_t> custom_root_request;
    int32_t window_mode = 0;
    uint32_t exit_thread = 0;
    uint32_t current_thread = 0;
    int32_t cursor_id = 0;
    bool window_flag = true;
    bool engine_handles_quit = true;
    bool exit_pending = false;
    bool quit_requested = false;
    bool exit_thread_done = false;
    bool vm_halt = false;
    utils::Nls code_page = utils::Nls::ShiftJIS;

    // ---- operations

    // The syscall dispatcher: finds the handler registered for the name (exact bytes) and calls it with
    // the arguments, in source order. An unknown name is counted in `missing_syscalls`, logged
    // "Syscall {} not found" and gives Nil. A handler's error value is returned as it is.
    Result<script::Variant> call_syscall(std::string_view name, std::vector<script::Variant> args);

    void push_request(const script::VmRequest& request) { requests.push_back(request); }

    // Adds one to the name's count in `missing_syscalls` (saturating).
    void count_missing_syscall(std::string_view name);

    // Appends an operation to the ring, dropping the oldest when 64 are held.
    void push_recent_op(uint32_t thread, uint64_t cursor, uint8_t opcode, std::optional<std::string> name);
    // The last n entries, oldest first, joined by ", ": "t0@0x1a:op0x05(ThreadWait)".
    std::string format_recent_ops(size_t n) const;
    // Sets or clears `vm_halt`; setting it when it was clear logs the halt report.
    void set_vm_halt(bool halt);

    resources::FlagSummary flag_summary() const { return resources::flag_summary(flags); }

    // Advances the active script timers by a frame's milliseconds (nothing while paused or for 0 ms).
    void advance_timers(uint64_t ms);
};

// The World shared by the host thread and the VM worker. The VM worker holds the write lock for a whole
// slice; the frame step takes it for its phases; host reports take the read lock.
class LockedWorld {
public:
    explicit LockedWorld(std::unique_ptr<World> world) : world_(std::move(world)) {}

    class WriteGuard {
    public:
        explicit WriteGuard(LockedWorld& owner) : lock_(owner.mutex_), world_(owner.world_.get()) {}
        World& operator*() const { return *world_; }
        World* operator->() const { return world_; }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        World* world_;
    };

    class ReadGuard {
    public:
        explicit ReadGuard(LockedWorld& owner) : lock_(owner.mutex_), world_(owner.world_.get()) {}
        const World& operator*() const { return *world_; }
        const World* operator->() const { return world_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const World* world_;
    };

    WriteGuard write() { return WriteGuard(*this); }
    ReadGuard read() { return ReadGuard(*this); }

private:
    std::shared_mutex mutex_;
    std::unique_ptr<World> world_;
};

using SharedWorld = std::shared_ptr<LockedWorld>;

inline SharedWorld make_shared_world(std::unique_ptr<World> world) {
    return std::make_shared<LockedWorld>(std::move(world));
}

}  // namespace lumo::subsystem
