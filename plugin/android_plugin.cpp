/*
 * Puts the engine behind a table of plain functions that an Android host gets from
 * `nd_android_engine_plugin_v1`. A host creates an instance, starts it and then calls step once
 * per frame, while input, commands, options and translations arrive through the other slots; after
 * a stop request, the next step finishes the stop and destroy follows. Work on the session runs
 * under the instance lock, whereas the pause, mute, stop and audio-ready flags are atomics, so the
 * audio slot and the stop request do not wait for a running step. Exceptions caught at a slot
 * become an error result plus a last-error text. Events for the host are sent only after the lock
 * is released, because the host may call back in from them.
 */
#include "plugin/android_plugin.h"

#include "plugin/input.h"
#include "plugin/lib.h"
#include "plugin/logging.h"
#include "plugin/options.h"
#include "plugin/probe.h"
#include "plugin/machine_state.h"
#include "plugin/save_description.h"
#include "plugin/session_report.h"
#include "plugin/start_seam.h"

#include "engine/app/nodwell_host.h"
#include "engine/utils/logger.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>

namespace ndlumo::android_plugin {

namespace {

constexpr std::string_view kTarget = "ndlumo";

// The second thread-local home of `last_error`: the copy handed out by the last call on this thread.
thread_local std::unique_ptr<char[]> t_last_error_copy;

// Returns a pointer that stays valid until the next call on the same thread replaces the buffer,
// so later changes to `text` by other threads do not reach the caller.
const char* hand_out(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    // The extra byte copies the terminating NUL; an empty text still gives a one-byte buffer and
    // not a null pointer.
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    // The new copy is made before the old one is released, so two calls give two buffers.
    t_last_error_copy = std::move(copy);
    return t_last_error_copy.get();
}


// The last error's text for an exception caught at a slot boundary.
std::string caught_message(const std::exception_ptr& error) {
    // Rethrowing is the way to get the concrete type back from an exception_ptr. bad_alloc derives
    // from std::exception, so its handler has to come first or its fixed text would never be used.
    // An exception with an empty `what()` falls through to the general text at the end.
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (!what.empty()) return what;
    } catch (...) {
    }
    return "an unexpected error";
}

// Reports an exception caught at a slot boundary as a fault of the process and makes it the last
// error, "{context}: {cause}" when a context is given: the session's when the instance has one (the
// slot's lock is released by then), else the calling thread's.
void report_caught(PluginInstance* inst = nullptr, std::string_view context = {}) noexcept {
    // Must run inside a catch handler, since current_exception() is null anywhere else. A
    // bad_alloc with the context "the game could not start" becomes "the game could not start: out
    // of memory".
    const std::exception_ptr error = std::current_exception();
    logging::report_panic(logging::exception_payload(error));
    try {
        std::string message = caught_message(error);
        if (!context.empty()) message = fmt::format("{}: {}", context, message);
        if (inst != nullptr) {
            // Held only while the session is looked up and written. With an instance but no
            // session, the lock ends with this block and the message goes to the calling thread.
            InstanceLock lock(*inst);
            if (inst->session) {
                inst->session->set_last_error(message);
                return;
            }
        }
        set_last_error(message);
    } catch (...) {
        // Out of memory: the fault is reported, the last error stays as it was.
    }
}

// The engine behind the session's input, when the session is running.
input::InputTarget* engine_input(EngineSession& session) { return session.input_target(); }

input::CanvasSize canvas_of(const PluginInstance& inst) { return {inst.canvas_width, inst.canvas_height}; }

void record_plugin_error(const std::string& message) { logging::record_line(logging::kPluginError, true, message); }

// Writes the fault log line for `detail`.
void log_fault(const EngineSession& session, std::string_view detail) {
    // Checked first so that the fault context is not built for a line that would be dropped.
    if (!lumo::utils::log_enabled(lumo::utils::LogLevel::Error, kTarget)) return;
    LOG_ERROR("ndlumo", "lumo runtime {}: {} detail={}", "panic", session.fault_context(), detail);
}

// Parses before locking, so a malformed option costs no wait and gives -1. An option that needs no
// lock is applied with null session arguments and can touch only the atomic mute flag, which lets
// it take effect while a step holds the lock.
int32_t set_option_body(PluginInstance& inst, const char* key, const char* value) {
    const options::ParsedOption option = options::parse_option(key, value);
    if (option.key == options::OptionKey::Invalid) return -1;
    if (!options::option_needs_lock(option.key)) {
        return options::apply_option(nullptr, nullptr, inst.muted, option).result;
    }
    InstanceLock lock(inst);
    EngineSession* session = inst.session.get();
    // Without a session the option is still handed over with null targets, and `apply_option`
    // decides the result.
    options::Outcome outcome = options::apply_option(session ? &session->options : nullptr,
                                                     session ? session->options_target() : nullptr, inst.muted, option);
    if (outcome.last_error && session) session->set_last_error(*outcome.last_error);
    return outcome.result;
}

// The caller holds the instance lock. Without a session the report is still written, from null
// inputs.
int32_t session_report_body(PluginInstance& inst, char* out, uint64_t out_cap) {
    if (!inst.session) return session_report::session_report_json(nullptr, out, out_cap);
    machine_state::EngineStateInputs inputs;
    inst.session->fill_state_inputs(inputs);
    return session_report::session_report_json(&inputs, out, out_cap);
}

// ---- slots

int32_t slot_probe_game(const char* game_dir, const char* options_json, char* out, uint64_t out_cap) {
    try {
        // Probing needs no instance, so this slot may be the first code of the plugin to run and
        // sets up logging itself.
        logging::init();
        std::string error;
        const int32_t result = probe::probe_game_c(game_dir, options_json, out, out_cap, error);
        // There is no instance to hold the error, so it goes to the thread's last error, which
        // `slot_last_error` returns for a null handle.
        if (result == -1) set_last_error(error);
        return result;
    } catch (...) {
        report_caught();
        return -1;
    }
}

int32_t slot_describe_save(const uint8_t* data, uint64_t len, const char* options_json, char* out,
                           uint64_t out_cap) {
    try {
        return save_description::describe_save(data, len, options_json, out, out_cap);
    } catch (...) {
        report_caught();
        // Unlike most slots, a failure here answers 0 and not -1.
        return 0;
    }
}

NdInstance* slot_create(const CreateParams* params, const HostCallbacks* callbacks) {
    try {
        PluginInstance* inst = create_instance(params, callbacks);
        return inst == nullptr ? nullptr : inst->handle();
    } catch (...) {
        report_caught();
        return nullptr;
    }
}

// Starts the engine if it is not present yet; a repeated call skips that part and only refreshes
// the canvas size, the frame clock and the audio gate. A failed start leaves the session in place
// with "the game could not start: ..." as its last error, and the host may try again.
int32_t slot_start(NdInstance* handle) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    bool request_ready = false;
    int32_t result = -1;
    // Copied up front so that the event at the end can be sent without reading the instance after
    // the lock is gone.
    const HostCallbacks callbacks = inst->callbacks;
    try {
        // Declared inside the try block so that unwinding releases it before the handler runs;
        // `report_caught` takes the same lock again.
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;
        if (!session->engine_present()) {
            before_engine_start();
            if (auto started = session->start_engine(); !started) {
                const std::string message = fmt::format("the game could not start: {}", error_chain(started.error()));
                record_plugin_error(message);
                session->set_last_error(message);
                return -1;
            }
        }
        session->started.store(true);
        const SessionFrameInfo info = session->frame_info();
        // The session reports unsigned sizes while the instance keeps int32_t. A zero or a value
        // above INT32_MAX leaves the previous canvas size in place, so no negative size can reach
        // the input mapping.
        if (info.canvas_width > 0 && info.canvas_height > 0 && info.canvas_width <= INT32_MAX &&
            info.canvas_height <= INT32_MAX) {
            inst->canvas_width = static_cast<int32_t>(info.canvas_width);
            inst->canvas_height = static_cast<int32_t>(info.canvas_height);
        }
        // Time before the start must not count as the length of the first frame.
        inst->last_step_time.reset();
        // Opens the gate in `slot_render_audio`, which writes silence until this is set.
        inst->audio_ready.store(true);
        request_ready = session->take_translation_request_ready();
        result = 0;
    } catch (...) {
        report_caught(inst, "the game could not start");
        return -1;
    }
    if (request_ready) send_event(callbacks, "translation_request_ready");
    return result;
}

// Frame statistics of a stepped (or host-paused) frame.
void count_frame(PluginInstance& inst) {
    const auto now = std::chrono::steady_clock::now();
    if (inst.last_step_time) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *inst.last_step_time).count();
        // Gaps over five seconds are left out of the statistics, as is a zero difference, but the
        // clock still moves on. A 16 ms gap adds 16,000,000 to the sum; a 6 s stall adds nothing,
        // and the next frame is measured from its end.
        if (elapsed >= 1 && elapsed <= 5'000'000'000LL) {
            const uint64_t d = static_cast<uint64_t>(elapsed);
            inst.timed_frames = saturating_add(inst.timed_frames, 1);
            inst.frame_time_sum_ns = saturating_add(inst.frame_time_sum_ns, d);
            inst.frame_time_max_ns = std::max(inst.frame_time_max_ns, d);
        }
    }
    inst.last_step_time = now;
    // Picks up the canvas size here when the start could not, because the engine had not reported
    // a usable one yet.
    if (inst.canvas_width < 1 || inst.canvas_height < 1) {
        const SessionFrameInfo info = inst.session->frame_info();
        if (info.canvas_width > 0 && info.canvas_height > 0 && info.canvas_width <= INT32_MAX &&
            info.canvas_height <= INT32_MAX) {
            inst.canvas_width = static_cast<int32_t>(info.canvas_width);
            inst.canvas_height = static_cast<int32_t>(info.canvas_height);
        }
    }
}

// Records `text` as the session's fault (a present fault is kept) and its last error.
void fault_session(EngineSession& session, const std::string& text) {
    if (!session.fault) {
        log_fault(session, text);
        session.fault = text;
    }
    session.set_last_error(*session.fault);
}

// Advances the game by one frame. The result is 1 while the game goes on (also when it is paused),
// 0 when it has ended or is stopping, and -1 for a fault or an engine that was not started. The
// engine runs with the lock held, so slots that need the lock wait for the step to return.
int32_t slot_step(NdInstance* handle, double dt_seconds) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    bool send_exit = false;
    bool request_ready = false;
    int32_t result = -1;
    const HostCallbacks callbacks = inst->callbacks;
    try {
        InstanceLock lock(*inst);
        // The stop is finished here and not in `slot_request_stop`, so the engine is wound down on
        // the stepping thread and never in the middle of a step. `finished` makes repeated calls
        // harmless. This path returns before the tail, so a stop asked for by the host sends no
        // "request_exit".
        if (inst->stopping.load()) {
            if (!inst->finished) {
                inst->audio_ready.store(false);
                if (inst->session) inst->session->finish_stop();
                inst->finished = true;
            }
            return 0;
        }
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;

        // The order of these branches matters: a fault outranks a finished game, and both outrank
        // a pause, so a paused session that has faulted still answers -1. The last error is
        // written again because another slot may have replaced it since.
        if (session->fault) {
            session->set_last_error(*session->fault);
            result = -1;
        } else if (session->halted) {
            result = 0;
        } else if (session->step_paused) {
            // The host's pause is left out of the frame statistics; a step pause without it still
            // counts frames.
            if (!inst->paused.load()) count_frame(*inst);
            result = 1;
        } else if (!session->engine_present()) {
            // Not a fault: the host may still start the game.
            session->set_last_error(kNotStarted);
            result = -1;
        } else {
            // The fraction of a millisecond that is not stepped stays in `step_carry_ms` for the
            // next call.
            const uint32_t ms = quantise_step(dt_seconds, session->step_carry_ms);
            bool ended = false;
            bool engine_failed = false;
            std::string engine_error;
            try {
                ended = session->engine_step(ms);
            } catch (...) {
                // Only noted here, because the engine may also have left a more exact fault text,
                // which is looked for first below. The exception's own text goes to the panic
                // report and not to the last error.
                engine_failed = true;
                engine_error = logging::exception_payload(std::current_exception());
                logging::report_panic(engine_error);
            }
            try {
                // A thread the engine stopped is the session's last error (a fault below replaces it).
                if (auto stop = lumo::app::process::take_script_stop()) {
                    session->set_last_error(*stop);
                    session->script_stop = std::move(stop);
                }
                // Comes before the other outcomes: a recorded fault decides the result even if the
                // engine step returned normally or said that the game ended.
                if (auto panic = lumo::app::process::take_first_fault()) {
                    fault_session(*session, *panic);
                    result = -1;
                } else if (engine_failed) {
                    fault_session(*session, "the engine stopped unexpectedly");
                    result = -1;
                } else if (ended) {
                    // From now on steps answer 0 without entering the engine. Global data is saved
                    // at once, and a failed save does not change the result.
                    session->halted = true;
                    (void)session->save_global_data();
                    LOG_INFO("ndlumo", "ndlumo: the game exited");
                    result = 0;
                } else {
                    // Input goes in after the step, so what is delivered now is seen by the engine
                    // in its next step. Without a target the pointer movement is dropped, so that
                    // it does not linger as a stale flag.
                    if (input::InputTarget* target = engine_input(*session)) {
                        input::deliver_after_step(session->input, *target);
                    } else {
                        session->input.pointer_moved = false;
                    }
                    if (!inst->paused.load()) count_frame(*inst);
                    result = 1;
                }
            } catch (...) {
                // The lock is still held here, so the fault goes straight to the session and not
                // through `report_caught`, which would lock the instance again. Control then
                // reaches the tail as usual with -1.
                std::string payload = logging::exception_payload(std::current_exception());
                if (auto panic = lumo::app::process::take_first_fault()) {
                    fault_session(*session, *panic);
                } else {
                    fault_session(*session, fmt::format("the engine stopped unexpectedly: {}",
                                                        payload.empty() ? std::string("unknown panic") : payload));
                }
                result = -1;
            }
        }

        // Tail.
        if (inst->paused.load()) inst->last_step_time.reset();
        // Done whatever the result was, so a delayed release is not left pending when the session
        // is paused, halted or faulted.
        if (inst->input.pending_release.set) {
            input::apply_pending_release(inst->input, session->input, engine_input(*session));
        }
        // A halted session answers 0 on each later step, and the flag keeps the host from being
        // told more than once.
        if (result == 0 && !inst->exit_event_sent) {
            inst->exit_event_sent = true;
            send_exit = true;
        }
        if (result == 1) request_ready = session->take_translation_request_ready();
    } catch (...) {
        report_caught(inst);
        return -1;
    }
    // `inst` is not touched from here on: the host may destroy it from its event function.
    if (send_exit) send_event(callbacks, "request_exit");
    if (request_ready) send_event(callbacks, "translation_request_ready");
    return result;
}

// Events 1 and 4 resume, 2 and 3 pause, 6 and 7 set and clear the lifecycle mute; other values are
// ignored. The lifecycle mute is separate from the user's mute, so returning to the foreground
// does not unmute a game that the user silenced.
void slot_lifecycle(NdInstance* handle, uint32_t event) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return;
    try {
        switch (event) {
        case 1:
        case 4: {
            inst->paused.store(false);
            InstanceLock lock(*inst);
            if (inst->session) {
                inst->session->step_paused = false;
                inst->session->set_engine_paused(false);
            }
            break;
        }
        case 2:
        case 3: {
            // Set before waiting for the lock, so the audio slot goes silent at once even if a
            // long step is still running.
            inst->paused.store(true);
            InstanceLock lock(*inst);
            inst->last_step_time.reset();
            if (EngineSession* session = inst->session.get()) {
                // Held inputs are dealt with before the engine is paused, since a key or pointer
                // released during the pause would otherwise still look pressed after the resume.
                // The held skip is cleared for the same reason.
                input::pause_inputs(inst->input, session->input, engine_input(*session));
                session->step_paused = true;
                session->set_engine_paused(true);
                session->release_engine_inputs();
                session->input.skip_held = false;
            } else {
                // With no session there is nothing to release into, so input collected so far is
                // dropped and cannot surface later.
                inst->input.pending_release = {};
                inst->input.wheel_accumulator = 0;
            }
            break;
        }
        case 6: inst->lifecycle_muted.store(true); break;
        case 7: inst->lifecycle_muted.store(false); break;
        default: break;
        }
    } catch (...) {
        report_caught(inst);
    }
}

int32_t slot_save_global_data(NdInstance* handle) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;
        // Nothing to save without an engine; a faulted session's global data is written once, when its
        // engine is dropped at the stop.
        if (session->fault || !session->engine_present()) return 0;
        // A failure is recorded and made the last error by the session.
        return session->save_global_data().ok() ? 0 : -1;
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

// Takes no lock, because a running step holds it and may be the very thing that has to end. The
// flags are set before the script is interrupted, so the step that follows already finds
// `stopping` and finishes the stop.
void slot_request_stop(NdInstance* handle) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return;
    inst->stopping.store(true);
    inst->paused.store(true);
    inst->audio_ready.store(false);
    // A script slice that is running ends now, so that the step it holds up returns.
    lumo::app::process::request_script_stop();
}

void slot_destroy(NdInstance* handle) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return;
    try {
        destroy_instance(inst);
    } catch (...) {
        // Called without the instance, which may already be partly or wholly destroyed, so the
        // error goes to the calling thread.
        report_caught();
    }
}

// Gives the host a view of the current frame without copying pixels; `slot_copy_frame_rgba` is the
// copying counterpart. The result is 1 with `out` filled, 0 when there is no usable frame, in
// which case `out` is untouched, and -1 for a null argument.
int32_t slot_frame_buffer_info(NdInstance* handle, FrameBufferInfo* out) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr || out == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        if (!inst->session) return 0;
        const EngineSession::FrameView frame = inst->session->frame();
        if (frame.pixels == nullptr || frame.width < 1 || frame.height < 1 || frame.width > INT32_MAX ||
            frame.height > INT32_MAX) {
            return 0;
        }
        out->pixels = frame.pixels;
        out->width = frame.width;
        out->height = frame.height;
        // Rows are tightly packed at four bytes per pixel, so a 1280-pixel-wide frame has a stride
        // of 5120.
        out->stride = frame.width * 4;
        out->format = NDLUMO_FRAME_FORMAT_RGBA8;
        out->sequence = frame.sequence;
        return 1;
    } catch (...) {
        report_caught(inst);
        return 0;
    }
}

int32_t slot_copy_frame_rgba(NdInstance* handle, uint8_t* dst, uint64_t dst_cap, int32_t* width, int32_t* height) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        if (!inst->session) return -1;
        const EngineSession::FrameView frame = inst->session->frame();
        if (frame.pixels == nullptr || frame.width < 1 || frame.height < 1 || frame.width > INT32_MAX ||
            frame.height > INT32_MAX) {
            return -1;
        }
        // Written before the capacity check, so a host can call with a null `dst`, get -2 together
        // with the size, and come back with a large enough buffer.
        if (width != nullptr) *width = static_cast<int32_t>(frame.width);
        if (height != nullptr) *height = static_cast<int32_t>(frame.height);
        // Widened to 64 bits before multiplying. A 1280 x 720 frame needs 3,686,400 bytes, while
        // 32768 x 16384 needs 2,147,483,648, one more than INT32_MAX, and is refused.
        const uint64_t bytes = uint64_t{frame.width} * 4 * uint64_t{frame.height};
        // The count must fit the int32_t result and the engine's buffer must hold it.
        if (bytes > uint64_t{INT32_MAX} || bytes > frame.bytes) return -1;
        if (dst == nullptr || dst_cap < bytes) return -2;
        std::memcpy(dst, frame.pixels, bytes);
        return static_cast<int32_t>(bytes);
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

void slot_surface_info(NdInstance* handle, SurfaceInfo* out) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr || out == nullptr) return;
    try {
        InstanceLock lock(*inst);
        SessionFrameInfo info{};
        // Without a session the record keeps the zeroed frame info, so the host still gets a
        // well-formed record with its size and version set.
        if (inst->session) info = inst->session->frame_info();
        if (info.canvas_width > 0 && info.canvas_height > 0 && info.canvas_width <= INT32_MAX &&
            info.canvas_height <= INT32_MAX) {
            inst->canvas_width = static_cast<int32_t>(info.canvas_width);
            inst->canvas_height = static_cast<int32_t>(info.canvas_height);
        }
        SurfaceInfo record{};
        record.size = NDLUMO_SURFACE_INFO_SIZE;
        record.running = info.running;
        record.paused = info.step_paused;
        record.frame_flags = info.frame_sequence != 0 ? NDLUMO_FRAME_FLAG_DELIVERED : NDLUMO_FRAME_FLAG_NONE;
        record.canvas_width = static_cast<int32_t>(std::min<uint32_t>(info.canvas_width, INT32_MAX));
        record.canvas_height = static_cast<int32_t>(std::min<uint32_t>(info.canvas_height, INT32_MAX));
        record.reserved = 0;
        record.skip = info.skip_held;
        record.engine_steps = info.steps;
        record.frames = inst->timed_frames;
        record.frame_time_sum_ns = inst->frame_time_sum_ns;
        record.frame_time_max_ns = inst->frame_time_max_ns;
        record.version = NDLUMO_SURFACE_INFO_VERSION;
        // The maximum covers the time since the previous call, while the frame count and the sum
        // keep growing. Two readers would therefore take the maximum from each other.
        inst->frame_time_max_ns = 0;
        // The record is copied out in one piece at the end, so an exception before this point
        // leaves the host's memory as it was.
        std::memcpy(out, &record, sizeof record);
    } catch (...) {
        report_caught(inst);
    }
}

// The third argument is not read: the host's buffer holds 2 x frames samples (interleaved stereo).
void slot_render_audio(NdInstance* handle, int16_t* out, uint64_t /*unused*/, int32_t frames) {
    if (frames < 1 || out == nullptr) return;
    // Doubled in 64 bits, so a large frame count cannot overflow int32_t: 480 frames give 960
    // samples, or 1920 bytes.
    const uint64_t samples = uint64_t{2} * static_cast<uint64_t>(frames);
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr || inst->stopping.load() || inst->paused.load() || !inst->audio_ready.load()) {
        std::memset(out, 0, samples * sizeof(int16_t));
        return;
    }
    // Pulled even when muted, so the engine's sound stays in time.
    lumo::app::nodwell_host::pull_host_audio(std::span<int16_t>(out, static_cast<size_t>(samples)));
    if (inst->muted.load() || inst->lifecycle_muted.load()) std::memset(out, 0, samples * sizeof(int16_t));
}

void slot_input_event(NdInstance* handle, const HostInputEvent* event) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr || event == nullptr) return;
    try {
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        // Called even without a session, with null session arguments, so the instance's own input
        // state can still follow the event.
        input::input_event(inst->input, session ? &session->input : nullptr,
                           session ? engine_input(*session) : nullptr, canvas_of(*inst), *event);
    } catch (...) {
        report_caught(inst);
    }
}

void slot_send_text(NdInstance* handle, const char* utf8) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return;
    try {
        InstanceLock lock(*inst);
        if (EngineSession* session = inst->session.get()) input::send_text(session->input, engine_input(*session), utf8);
    } catch (...) {
        report_caught(inst);
    }
}

void slot_release_inputs(NdInstance* handle) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return;
    try {
        InstanceLock lock(*inst);
        if (EngineSession* session = inst->session.get()) {
            input::release_inputs(inst->input, session->input, engine_input(*session));
        }
    } catch (...) {
        report_caught(inst);
    }
}

int32_t slot_command(NdInstance* handle, uint32_t command, int32_t arg) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        // Mute changes only an atomic, so it is handled before the lock and takes effect while a
        // step is running.
        if (command == input::kCommandMute) {
            inst->muted.store(arg != 0);
            return 0;
        }
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        input::CommandOutcome outcome =
            input::command(inst->input, session ? &session->input : nullptr,
                           session ? engine_input(*session) : nullptr, inst->muted, command, arg);
        if (outcome.last_error && session) session->set_last_error(*outcome.last_error);
        return outcome.result;
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

int32_t slot_set_text_scale(NdInstance* handle, float scale) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        const std::optional<float> stored = options::set_text_scale_slot(scale);
        // No stored value means there is nothing to pass on to the session, which is not reported
        // as an error.
        if (!stored) return 0;
        InstanceLock lock(*inst);
        if (EngineSession* session = inst->session.get()) {
            options::set_text_scale(session->options, session->options_target(), *stored);
        }
        return 0;
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

// ---- translation: the mode switch, the published request and the host's submissions. The mode
// and submissions made before start are kept on the session and replayed by start; the ready event
// goes out after the instance lock is released.

// Runs `body` on the session under the instance lock; when it answers 0, reads the engine's
// request-ready flag and, after unlocking, sends "translation_request_ready" when it was set.
template <typename Body>
int32_t announcing_translation_requests(NdInstance* handle, Body body) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    const HostCallbacks callbacks = inst->callbacks;
    bool request_ready = false;
    try {
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;
        // A nonzero result from `body` goes back to the host unchanged. The ready flag is not read
        // in that case, so it stays for a later call.
        if (const int32_t result = body(*session); result != 0) return result;
        request_ready = session->take_translation_request_ready();
    } catch (...) {
        report_caught(inst);
        return -1;
    }
    if (request_ready) send_event(callbacks, "translation_request_ready");
    return 0;
}

int32_t slot_set_translation_mode(NdInstance* handle, int32_t enabled, int32_t shown, int64_t generation) {
    return announcing_translation_requests(handle, [&](EngineSession& session) {
        // Any nonzero int counts as true. The cast of the generation keeps its bits, so -1 becomes
        // the largest uint64_t.
        const options::TranslationMode mode{enabled != 0, shown != 0, static_cast<uint64_t>(generation)};
        options::set_translation_mode(session.options, session.options_target(), mode);
        return 0;
    });
}

int32_t slot_poll_translation_request(NdInstance* handle, char* out, uint64_t out_cap) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        // Cleared before anything can return, so the host never reads old text from its buffer
        // when the result is 0 or -1.
        if (out != nullptr && out_cap > 0) out[0] = '\0';
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;
        if (!session->engine_present()) return 0;
        std::optional<std::string> request;
        try {
            request = session->host->take_translation_request();
        } catch (...) {
            return 0;  // a failure inside the engine counts as nothing there
        }
        if (!request) return 0;
        // The terminating NUL needs room too: a request of 10 bytes takes a buffer of at least 11.
        if (out == nullptr || out_cap <= request->size()) return -2;
        std::memcpy(out, request->data(), request->size());
        out[request->size()] = '\0';
        return 1;
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

int32_t slot_submit_translation(NdInstance* handle, const char* json) {
    if (json == nullptr) return -1;
    return announcing_translation_requests(handle, [&](EngineSession& session) {
        const options::Outcome outcome = options::submit_translation(&session.options, session.options_target(), json);
        if (outcome.last_error) session.set_last_error(*outcome.last_error);
        // The different failure codes of the submission are reduced to -1 here; the detail is in
        // the last error.
        return outcome.result != 0 ? -1 : 0;
    });
}

// The text a host buffer holds up to its first NUL, as UTF-8 (empty for no buffer).
std::string read_back(const char* buffer, uint64_t cap) {
    if (buffer == nullptr || cap == 0) return {};
    const size_t n = strnlen(buffer, static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX)));
    return lumo::utils::utf8_lossy(std::string_view(buffer, n));
}

// The newest message of the engine, none without one or when reading it failed.
std::optional<lumo::app::nodwell_host::CurrentMessage> engine_message(EngineSession* session) {
    if (session == nullptr || !session->engine_present()) return std::nullopt;
    try {
        return session->host->current_message();
    } catch (...) {
        return std::nullopt;
    }
}

// Hands out the engine's newest message once: 1 for a new line, 0 for none or an unchanged one, -2
// for a buffer that is too small. The accepted text is also kept on the instance, where
// `copy_recent_line_source` reads it. Either buffer may be null, and its part then counts as empty
// in the comparison.
int32_t slot_copy_current_message(NdInstance* handle, uint64_t* out_line_id, char* speaker, uint64_t speaker_cap,
                                  char* text, uint64_t text_cap) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        auto clear = [&] {
            if (speaker != nullptr && speaker_cap > 0) speaker[0] = '\0';
            if (text != nullptr && text_cap > 0) text[0] = '\0';
        };
        clear();
        const auto message = engine_message(inst->session.get());
        if (!message || message->text.empty()) return 0;
        // Tested before anything is written or remembered, so after -2 the same line still counts
        // as new and can be fetched with larger buffers.
        if ((speaker != nullptr && speaker_cap <= message->speaker.size()) ||
            (text != nullptr && text_cap <= message->text.size()))
            return -2;
        if (speaker != nullptr) std::memcpy(speaker, message->speaker.c_str(), message->speaker.size() + 1);
        if (text != nullptr) std::memcpy(text, message->text.c_str(), message->text.size() + 1);
        // The comparison uses the text as the host sees it, cut at the first NUL and made valid
        // UTF-8, and not the engine's raw string.
        std::string speaker_copy = read_back(speaker, speaker_cap);
        std::string line_copy = read_back(text, text_cap);
        // All three must match. The same words under another engine id are a new line, and so is
        // changed text under the same id. For an unchanged line the host still gets the current
        // id, but its buffers are emptied again.
        if (message->line_id == inst->current_message_key && line_copy == inst->current_line &&
            speaker_copy == inst->current_speaker) {
            if (out_line_id != nullptr) *out_line_id = inst->current_line_id;
            clear();
            return 0;
        }
        inst->current_message_key = message->line_id;
        inst->current_speaker = std::move(speaker_copy);
        inst->current_line = std::move(line_copy);
        // The host sees this counter and not the engine's own id: if it stands at 4, the next new
        // line becomes 5, even when the engine reuses an id. It stops at the maximum, so it never
        // wraps back to 0, which `copy_recent_line_source` takes to mean the current line.
        if (inst->current_line_id != std::numeric_limits<uint64_t>::max()) ++inst->current_line_id;
        if (out_line_id != nullptr) *out_line_id = inst->current_line_id;
        return 1;
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

int32_t slot_session_report(NdInstance* handle, char* out, uint64_t out_cap) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        return session_report_body(*inst, out, out_cap);
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

const char* slot_last_error(NdInstance* handle) {
    static const char kEmpty[] = "";
    try {
        PluginInstance* inst = resolve_instance(handle);
        // With no instance the thread's own text is returned directly, since other threads cannot
        // change it. Session text is copied under the lock instead, because another slot may
        // replace it as soon as the lock is released.
        if (inst == nullptr) return thread_last_error().c_str();
        InstanceLock lock(*inst);
        if (inst->session) return hand_out(inst->session->last_error);
        return hand_out(thread_last_error());
    } catch (...) {
        return kEmpty;
    }
}

int32_t slot_set_option(NdInstance* handle, const char* key, const char* value) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        return set_option_body(*inst, key, value);
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

PluginDescriptor g_descriptor{};
std::once_flag g_descriptor_once;

// Runs once, under the once flag in `descriptor()`. The table is static, so the pointer given to
// the host stays valid while the library is loaded. A new slot has to be assigned here as well, or
// the host finds a null pointer in its place.
void fill_descriptor() {
    PluginDescriptor& d = g_descriptor;
    d.abi_version = NDLUMO_ABI_VERSION;
    d.reserved4 = 0;
    d.engine_id = kEngineId;
    d.version = kVersionText;
    d.flags_a = 1;
    d.flags_b = 1;
    d.probe_game = slot_probe_game;
    d.describe_save = slot_describe_save;
    d.create = slot_create;
    d.start = slot_start;
    d.step = slot_step;
    d.lifecycle = slot_lifecycle;
    d.save_global_data = slot_save_global_data;
    d.request_stop = slot_request_stop;
    d.destroy = slot_destroy;
    d.frame_buffer_info = slot_frame_buffer_info;
    d.render_audio = slot_render_audio;
    d.input_event = slot_input_event;
    d.send_text = slot_send_text;
    d.release_inputs = slot_release_inputs;
    d.command = slot_command;
    d.set_text_scale = slot_set_text_scale;
    d.set_translation_mode = slot_set_translation_mode;
    d.poll_translation_request = slot_poll_translation_request;
    d.submit_translation = slot_submit_translation;
    d.copy_current_message = slot_copy_current_message;
    d.surface_info = slot_surface_info;
    d.session_report = slot_session_report;
    d.copy_frame_rgba = slot_copy_frame_rgba;
    d.last_error = slot_last_error;
    d.set_option = slot_set_option;
}

}  // namespace

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus 1
// gives 0, which is below `a`, so the maximum is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// Turns a frame time into whole milliseconds and carries the rest over, so that rounding does not
// slow the game down. With 16.6 ms per frame and no carry, the first step is 16 with 0.6 carried,
// and the next is 17.2, which gives 17 and carries 0.2.
uint32_t quantise_step(double dt_seconds, double& carry_ms) {
    // A step is limited to 100 ms, so a long stall does not make the game leap ahead. Negative,
    // infinite and NaN times count as 0.
    double ms = std::isfinite(dt_seconds) ? std::clamp(dt_seconds, 0.0, 0.1) * 1000.0 : 0.0;
    if (!std::isfinite(carry_ms)) carry_ms = 0.0;
    ms += std::clamp(carry_ms, -1.0, 1.0);
    // The engine always gets at least 1 ms. The surplus is owed as a negative carry: 0.5 ms gives
    // a step of 1 and a carry of -0.5. The carry stops at -1, so a run of very short frames cannot
    // build up a debt that slows later ones.
    const double whole = std::max(std::floor(ms), 1.0);
    carry_ms = std::clamp(ms - whole, -1.0, 1.0);
    return static_cast<uint32_t>(std::min(whole, 4294967295.0));
}

const PluginDescriptor* descriptor() {
    std::call_once(g_descriptor_once, fill_descriptor);
    return &g_descriptor;
}

// Before the engine exists the answer is an empty layout with sequence 0 and the result 0, so a
// host can poll from the beginning. Afterwards the engine's own result is passed through.
int32_t copy_text_layout(NdInstance* handle, uint64_t* out_sequence, char* out, uint64_t out_cap) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        EngineSession* session = inst->session.get();
        if (session == nullptr) return -1;
        if (!session->engine_present()) {
            if (out_sequence != nullptr) *out_sequence = 0;
            if (out != nullptr && out_cap > 0) out[0] = '\0';
            return 0;
        }
        return session->host->copy_text_layout(out_sequence, out, out_cap);
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

// Returns the line last accepted by `slot_copy_current_message`, with its length in bytes without
// the NUL.
int32_t copy_recent_line_source(NdInstance* handle, uint64_t line_id, char* out, uint64_t out_cap) {
    PluginInstance* inst = resolve_instance(handle);
    if (inst == nullptr) return -1;
    try {
        InstanceLock lock(*inst);
        const std::string& line = inst->current_line;
        // An id of 0 asks for the current line. Only one line is kept, so with the counter at 5
        // the ids 0 and 5 work, while 4 gives -1.
        if (line.empty() || (line_id != 0 && line_id != inst->current_line_id)) return -1;
        if (out == nullptr || out_cap <= line.size()) return -2;
        if (line.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
        std::memcpy(out, line.c_str(), line.size() + 1);
        return static_cast<int32_t>(line.size());
    } catch (...) {
        report_caught(inst);
        return -1;
    }
}

}  // namespace ndlumo::android_plugin

#if !defined(NDLUMO_STATIC)
extern "C" {

// Exceptions must not cross the C boundary into the host, so the exported functions turn them into
// a null pointer or -1. The two text functions below are separate exports because the descriptor
// has no entry for them.
NDLUMO_EXPORT const PluginDescriptor* nd_android_engine_plugin_v1(void) {
    try {
        return ndlumo::android_plugin::descriptor();
    } catch (...) {
        return nullptr;
    }
}

NDLUMO_EXPORT int32_t nd_android_copy_text_layout_v1(NdInstance* inst, uint64_t* out_sequence, char* out,
                                                     uint64_t out_cap) {
    try {
        return ndlumo::android_plugin::copy_text_layout(inst, out_sequence, out, out_cap);
    } catch (...) {
        return -1;
    }
}

NDLUMO_EXPORT int32_t nd_android_copy_recent_line_source_v1(NdInstance* inst, uint64_t line_id, char* out,
                                                            uint64_t out_cap) {
    try {
        return ndlumo::android_plugin::copy_recent_line_source(inst, line_id, out, out_cap);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
#endif
