/*
 * Starts a game from a StartConfig as an App without a window and lets a host drive it: steps,
 * input, text and translation settings, and reports. start builds the App; step then advances the
 * game, collects the prims it hit-tested and takes the picture into frame_, whose sequence number
 * moves when the size or hash changes. Game state is reached through the World's read or write
 * lock, which is shared with the VM worker, so helpers that take the lock themselves must be
 * called without it. Pointer and key events meet the engine's dialogs before they can reach the
 * game's input.
 */
#include "engine/app/nodwell_host.h"

#include "engine/app.h"
#include "engine/app/headless_build.h"
#include "engine/app/process.h"
#include "engine/audio_player/host_audio.h"
#include "engine/perf.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/global_savedata.h"
#include "engine/subsystem/resources/prim.h"
#include "engine/subsystem/resources/text_manager/layout/markup.h"
#include "engine/subsystem/resources/text_manager/layout/frame.h"
#include "engine/subsystem/resources/text_manager/layout_export/layout_capture.h"
#include "engine/subsystem/resources/text_manager/fonts/registry_glyphs.h"
#include "engine/subsystem/resources/text_manager/translation/translation.h"
#include "engine/subsystem/resources/text_manager/translation/filters.h"
#include "engine/subsystem/tasmo_scene.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "engine/utils/saturate.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::app::nodwell_host {

void set_text_substitution_rules(std::unordered_map<char32_t, char32_t> rules) {
    subsystem::resources::text_manager::set_text_processor_rules(std::move(rules));
}

namespace {

constexpr std::string_view kTarget = "lumo::app::nodwell_host";

using namespace utils::input_codes;

// Engine keys released by release_all_inputs after the two pointer buttons (F1..F12 are not).
constexpr uint32_t kReleasedKeys[] = {kKeyShift, kKeyCtrl, kKeyEsc,  kKeyEnter, kKeySpace,
                                      kKeyUp,    kKeyDown, kKeyLeft, kKeyRight, kKeyTab};

// Every text slot is laid out again with the translation state in force (a refresh error is dropped).
void refresh_translated_slots(subsystem::World& w) {
    namespace tm = subsystem::resources::text_manager;
    auto& mm = w.motion_manager;
    tm::RegistryGlyphProvider glyphs(w.fonts);
    tm::refresh_all_text_slots(mm, &glyphs, true);
}

// A mode change or submission: its font settings go to the text manager, and the slots are laid out
// again when the displayed text may differ.
void apply_translation_update(subsystem::World& w, const subsystem::resources::text_manager::TranslationUpdate& update) {
    // The font settings go in first so that a new layout already uses them, and they are applied
    // even when the text did not change.
    w.motion_manager.text_manager.apply_font_config(update);
    if (update.changed) refresh_translated_slots(w);
}

std::string_view prim_kind(subsystem::resources::PrimType type) {
    switch (type) {
        case subsystem::resources::PrimTypeGroup: return "group";
        case subsystem::resources::PrimTypeTile: return "tile";
        case subsystem::resources::PrimTypeSprt: return "sprt";
        case subsystem::resources::PrimTypeText: return "text";
        case subsystem::resources::PrimTypeSnow: return "snow";
        default: return "";
    }
}

// Picks the most telling label available: the syscall's name, then the opcode's name, then the raw
// byte. An unknown opcode of 10 reads "op_0x0a".
std::string op_text(const subsystem::RecentOp& op) {
    if (op.name) return "syscall:" + *op.name;
    if (const auto code = script::opcode_from_byte(op.opcode)) return std::string(script::opcode_name(*code));
    return fmt::format("op_0x{:02x}", op.opcode);
}

}  // namespace

// ---- what the reports read of the game

std::vector<ChannelSummary> channel_summaries(const std::vector<audio_player::SoundSlot>& slots,
                                              const audio_player::AudioBackend* backend, int32_t id_base) {
    std::vector<ChannelSummary> out;
    for (size_t i = 0; i < slots.size(); ++i) {
        const auto& slot = slots[i];
        ChannelSummary c;
        // Idle slots are left out of the result, so the position in the list is not the slot
        // number; the index is kept here for that reason.
        c.slot = i;
        c.path = slot.path;
        if (slot.sound_type) c.kind = static_cast<int32_t>(*slot.sound_type);
        c.volume = static_cast<double>(slot.volume);
        c.loaded = slot.source.has_value();
        // A backend sound id is the player's base plus the slot index: slot 3 is asked for as
        // id_base + 3. Without a backend nothing counts as playing.
        c.playing = backend != nullptr && backend->is_playing(id_base + static_cast<int32_t>(i));
        // A slot that has a path but no source is still reported, with loaded false.
        if (c.loaded || c.playing || c.path) out.push_back(std::move(c));
    }
    return out;
}

// Takes no lock itself: the caller holds one over the whole call, so that threads, prims and sound
// slots describe the same moment.
WorldFacts world_facts(const subsystem::World& world) {
    WorldFacts f;
    f.threads = world.thread_summaries.threads;
    for (const auto& op : world.recent_ops) f.recent_ops.push_back(OpFacts{op.name, op_text(op), op.cursor, op.thread, op.opcode});
    for (const auto& [name, count] : world.missing_syscalls) f.missing_syscalls.emplace_back(name, count);
    f.flags = world.flag_summary();

    const auto& mm = world.motion_manager;
    const auto& prims = mm.prims;
    for (size_t i = 0; i < subsystem::resources::kPrimCount; ++i) {
        const int16_t id = static_cast<int16_t>(i);
        const subsystem::resources::PrimRef prim = prims.borrow(id);
        // Only the prim's own type, alpha and draw flag are tested; the state of other prims is
        // not considered here.
        if (prim->type == subsystem::resources::PrimTypeNone || prim->alpha == 0 || !prim->draw) continue;
        PrimFacts p;
        p.id = id;
        p.kind = prim_kind(prim->type);
        p.graph_id = prim->graph_id;
        p.x = prim->x;
        p.y = prim->y;
        p.z = prim->z;
        p.w = prim->w;
        p.h = prim->h;
        p.alpha = prim->alpha;
        // The graph id -2 stands for the movie picture. Other negative ids, ids past the end of
        // graphs and graphs without a path leave texture_name unset. The sign is tested before the
        // cast to size_t, which would turn a negative id into a huge index.
        if (p.graph_id == -2) {
            p.texture_name = "<movie>";
        } else if (p.graph_id >= 0 && static_cast<size_t>(p.graph_id) < mm.graphs.size() &&
                   !mm.graphs[static_cast<size_t>(p.graph_id)].path.empty()) {
            p.texture_name = mm.graphs[static_cast<size_t>(p.graph_id)].path;
        }
        f.visible_prims.push_back(std::move(p));
    }
    for (const auto& graph : mm.graphs) {
        if (graph.image.has_value() || graph.loaded) ++f.loaded_textures;
    }

    f.bgm = channel_summaries(world.bgm_player.slots, world.bgm_player.backend.get(),
                              audio_player::BgmPlayer::sound_id(0));
    f.se = channel_summaries(world.se_player.slots, world.se_player.backend.get(), audio_player::SePlayer::sound_id(0));

    f.packs = world.vfs.pack_names();
    f.missing_paths = world.vfs.recent_missing_paths();

    f.movie_playing = world.video_player.playing;
    f.movie_frame_ready = world.video_player.frame_shown;
    f.movie_loaded = world.video_player.has_stream();
    // The modal flag alone is not enough: it is reported only while the movie plays.
    f.movie_modal = world.video_player.playing && world.video_player.modal;

    f.vm_halt = world.vm_halt;
    f.main_thread_exited = world.exit_thread_done;
    f.current_thread = world.current_thread;
    f.root_prim = world.custom_root_request;
    // Prim 0 as the custom root is the root itself: no second root is drawn.
    f.custom_root = prims.custom_root <= 0 ? uint16_t{0xFFFF} : static_cast<uint16_t>(prims.custom_root);
    return f;
}

GlobalSummary globals_summary() {
    const script::LockedGlobals table = script::lock_globals();
    return table->summary();
}

// Fills the output through a fixed stack buffer, so no memory is allocated here for large
// requests. If the chunk size is N, a request for 2N + 5 samples renders N, N and then 5. An empty
// span renders nothing.
void pull_host_audio(std::span<int16_t> out) {
    std::array<float, audio_player::kHostAudioChunk> chunk{};
    for (size_t done = 0; done < out.size();) {
        const size_t n = std::min(out.size() - done, chunk.size());
        audio_player::render_host_audio(std::span<float>(chunk.data(), n));
        for (size_t i = 0; i < n; ++i) out[done + i] = audio_player::host_slot_pcm16(chunk[i]);
        done += n;
    }
}

// ---- starting a game

Result<std::unique_ptr<NodwellHost>> NodwellHost::start(StartConfig config) {
    // Title, screen size and encoding are read now because the parser is moved into the builder
    // further down.
    const std::string title = config.parser.get_title();
    const auto canvas = config.parser.get_screen_size();
    const utils::Nls nls = config.parser.nls();
    AppBuilder builder = App::builder(AppConfig::make(title, canvas.width, canvas.height));
    builder.scene = std::make_unique<subsystem::TasmoScene>();
    builder.thread_manager = subsystem::resources::ThreadManager();
    builder.parser = std::move(config.parser);
    builder.title = title;
    builder.canvas_size = {canvas.width, canvas.height};
    builder.game_folder = std::move(config.game_folder);
    // This step and with_file_system consume the builder and hand back a new one. A failure here
    // returns before any GPU work begins.
    auto encoded = std::move(builder).with_text_encoding(nls);
    if (!encoded) return encoded.release_error();
    AppBuilder ready = std::move(encoded.value()).with_file_system(std::move(config.save_storage));
    auto app = build_headless_app(std::move(ready), config.backing_scale);
    if (!app) return app.release_error();
    return std::make_unique<NodwellHost>(app.release_value());
}

float clamp_text_scale(float scale) {
    // NaN must be caught first, since std::clamp would hand it through. Finite values are limited,
    // so 3.0 becomes 2.0 and 0.1 becomes 0.5.
    if (!std::isfinite(scale)) return 1.0f;
    return std::clamp(scale, 0.5f, 2.0f);
}

PointerPoint pointer_point(double x, double y, uint32_t canvas_width, uint32_t canvas_height) {
    const uint32_t cw = std::max<uint32_t>(canvas_width, 1), ch = std::max<uint32_t>(canvas_height, 1);
    PointerPoint p{utils::floor_to_i32(x), utils::floor_to_i32(y), false};
    // Decided on the unrounded position with the far edges excluded. On a canvas 1280 wide, x =
    // 1279.9 is inside and floors to 1279, while 1280.0 is outside. An x of -0.5 is outside and
    // floors to -1. NaN fails the comparisons and counts as outside.
    p.inside = x >= 0.0 && y >= 0.0 && x < static_cast<double>(cw) && y < static_cast<double>(ch);
    if (p.inside) {
        // The bounds are computed in 64 bits because an unsigned canvas side can exceed the int32
        // range. Points outside keep their floored position and are not pulled to the edge.
        p.x = std::clamp<int64_t>(p.x, 0, int64_t{cw} - 1);
        p.y = std::clamp<int64_t>(p.y, 0, int64_t{ch} - 1);
    }
    return p;
}

NodwellHost::NodwellHost(std::unique_ptr<App> app)
    : app_(std::move(app)), layout_tracker_(std::make_unique<subsystem::resources::text_manager::TextLayoutTracker>()) {
    // The read-back mode depends on the device. Without one, the default-constructed readback_
    // stays in place.
    if (const auto& gpu = app_->gpu(); gpu && gpu->device) readback_ = rendering::FrameReadback(rendering::readback_mode_for(*gpu->device));
}
NodwellHost::~NodwellHost() = default;
NodwellHost::NodwellHost(NodwellHost&&) noexcept = default;
NodwellHost& NodwellHost::operator=(NodwellHost&&) noexcept = default;

// ---- frames

bool NodwellHost::step(uint32_t ms) {
    // Once the game has ended, further calls do no work and keep answering true.
    if (exited_) return true;
    // Emptied before the step so that the queries taken afterwards belong to this step alone.
    subsystem::components::syscalls::clear_prim_hit_queries();
    bool ended = app_->host_step(ms, [this] {
        // A step that ends the game reads nothing back.
        if (!app_->exit_requested()) read_back_before_draw();
    });
    // An exit request can be raised during a step that did not itself report an end; both count as
    // the end.
    if (app_->exit_requested()) ended = true;
    last_hit_queries_ = subsystem::components::syscalls::take_prim_hit_queries();
    // last_hit_queries_ describes this step exactly, while hit_prims_ keeps the last non-empty
    // set. hit_test therefore goes on working after a step in which the game queried nothing.
    if (!last_hit_queries_.empty()) hit_prims_ = last_hit_queries_;
    if (ended) {
        // The final step leaves before the counter and the read-back, so frame_ and its sequence
        // number are not updated by the code below.
        exited_ = true;
        return true;
    }
    ++steps_;
    // The read-back's time: here with a mapped buffer; before the draw the frame was read already,
    // and that read was counted then.
    std::optional<perf::PerfScope> scope;
    if (readback_.mode() == rendering::ReadbackMode::MappedBuffer) scope.emplace(perf::kReadbackCounter);
    // A failed read-back is logged and the game goes on. The error leaves read_back before
    // take_delivered, so the recorded size, hash and sequence number stay as they were.
    if (auto r = read_back(); r.is_error()) {
        LOG_ERROR(kTarget, "nodwell: frame readback failed: {}", r.error().to_string());
    }
    scope.reset();
    return false;
}

VoidResult NodwellHost::read_back() {
    auto delivered = TRY(app_->read_back_frame(readback_, frame_));
    // An empty result means that no picture was delivered by this call; the recorded frame data
    // then stays valid.
    if (delivered) take_delivered(*delivered);
    return {};
}

void NodwellHost::read_back_before_draw() {
    // In the other mode step does the reading after the draw, so this callback has nothing to do.
    if (readback_.mode() != rendering::ReadbackMode::BeforeNextDraw) return;
    perf::PerfScope scope(perf::kReadbackCounter);
    auto delivered = readback_.before_draw(*app_->gpu()->queue, frame_);
    if (delivered.is_error()) {
        LOG_ERROR(kTarget, "nodwell: frame readback failed: {}", delivered.error().to_string());
    } else if (*delivered) {
        take_delivered(**delivered);
    }
}

void NodwellHost::take_delivered(const rendering::DeliveredFrame& d) {
    // The sequence number lets a reader of frame_ notice a new picture. At number 7, the same size
    // and hash keep 7, while a new hash or size gives 8. The test for 0 makes the first delivery
    // count even if its size and hash equal the initial values.
    if (d.width != frame_width_ || d.height != frame_height_) {
        ++frame_sequence_;
    } else if (d.hash != frame_hash_ || frame_sequence_ == 0) {
        ++frame_sequence_;
    }
    frame_width_ = d.width;
    frame_height_ = d.height;
    frame_hash_ = d.hash;
}

// ---- input

bool NodwellHost::key_event(uint32_t code, bool pressed) {
    // False means only that the code is not accepted. A key swallowed by an open dialog still
    // answers true.
    if (!key_code_accepted(code)) return false;
    // The engine's dialogs have no keyboard operation, and the game sees no key while one is open:
    // neither presses nor releases.
    if (app_->engine_dialog_open()) return true;
    auto w = app_->world()->write();
    if (pressed) {
        w->input.key_down(code, false);
    } else {
        w->input.key_up(code);
    }
    return true;
}

void NodwellHost::act_on_quit_choice() {
    // Any answer other than Yes, including no answer yet, ends here before the World is locked.
    if (app_->exit_confirm_ui().take_choice() != exit_confirm_ui::ExitChoice::Yes) return;
    auto w = app_->world()->write();
    // If the engine handles quitting, the App is told to exit directly; otherwise the World only
    // records the request and the App's exit flag is left alone.
    if (w->engine_handles_quit) {
        app_->set_exit_requested();
    } else {
        w->quit_requested = true;
    }
}

// Answers true when the event must not go on to the game. The quit dialog is asked before the save
// and load list, so it has precedence when both are open.
bool NodwellHost::dialogs_take_pointer(uint32_t button, uint32_t phase, double x, double y) {
    const auto [cw0, ch0] = app_->canvas_size();
    const auto [sw0, sh0] = app_->output_size();
    const uint32_t cw = std::max<uint32_t>(cw0, 1), ch = std::max<uint32_t>(ch0, 1);
    const uint32_t sw = std::max<uint32_t>(sw0, 1), sh = std::max<uint32_t>(sh0, 1);
    // Positions arrive in canvas units, and the dialogs also get them in output pixels. With a
    // canvas 1280 wide and an output 2560 wide, x = 100 becomes 200. The sides were raised to at
    // least 1, so the division never meets zero.
    const double sx = x * static_cast<double>(sw) / static_cast<double>(cw);
    const double sy = y * static_cast<double>(sh) / static_cast<double>(ch);

    auto& quit = app_->exit_confirm_ui();
    if (quit.open) {
        // Other buttons do nothing in the dialog but are still withheld from the game.
        if (button != kPointerPrimary) return true;
        bool consumed = quit.handle_pointer(phase, sw, sh, cw, ch, sx, sy);
        // Called with no World lock held, because act_on_quit_choice takes the write lock itself.
        act_on_quit_choice();
        // The open flag is read again after the event. If the dialog has closed without consuming
        // the event, it passes on to the list and perhaps to the game.
        if (consumed || quit.open) return true;
    }

    auto& list = app_->save_load_ui();
    if (list.open) {
        if (button != kPointerPrimary) return true;
        bool consumed;
        {
            // The list works on the World directly and needs the write lock; the block releases it
            // as soon as the list is done.
            auto w = app_->world()->write();
            consumed = list.handle_pointer(phase, sw, sh, cw, ch, sx, sy, *w);
        }
        if (consumed || list.open) return true;
    }
    return false;
}

void NodwellHost::pointer_event(uint32_t button, uint32_t phase, double x, double y) {
    // Must come before the write lock below, as the dialogs' path can take the same lock.
    if (dialogs_take_pointer(button, phase, x, y)) return;
    const auto [cw, ch] = app_->canvas_size();
    const PointerPoint p = pointer_point(x, y, cw, ch);
    auto w = app_->world()->write();
    // The position is stored before the button changes, and also for events without a known
    // button, so a press is registered with the pointer already in its new place.
    w->input.set_pointer(p.x, p.y, p.inside);
    if (button != kPointerPrimary && button != kPointerSecondary) return;
    const uint32_t key = button == kPointerPrimary ? kKeyPointerPrimary : kKeyPointerSecondary;
    // A cancelled touch or click counts as a release; otherwise the button would stay held. Phases
    // other than press, release and cancel only move the pointer.
    if (phase == kPointerRelease || phase == kPointerCancel) {
        w->input.release(key);
    } else if (phase == kPointerPress) {
        w->input.press(key);
    }
}

void NodwellHost::wheel(int32_t steps) {
    if (steps == 0 || app_->engine_dialog_open()) return;
    auto w = app_->world()->write();
    w->input.add_wheel(steps);
}

// Reaches only the video player. step does not look at this state, so a caller that wants the game
// to stand still must also stop stepping.
void NodwellHost::set_paused(bool paused) { app_->world()->write()->video_player.set_paused(paused); }

// Works while an engine dialog is open, unlike key_event, so a key held when the dialog appeared
// can still be let go.
void NodwellHost::release_all_inputs() {
    auto w = app_->world()->write();
    w->input.release(kKeyPointerPrimary);
    w->input.release(kKeyPointerSecondary);
    for (uint32_t key : kReleasedKeys) w->input.key_up(key);
}

namespace {

// Refreshes every text slot (a slot whose prims fade out keeps its picture).
void refresh_text_slots(subsystem::World& w) {
    namespace tm = subsystem::resources::text_manager;
    auto& mm = w.motion_manager;
    tm::RegistryGlyphProvider glyphs(w.fonts);
    tm::refresh_all_text_slots(mm, &glyphs, false);
}

// Lays out again every slot that shows something, then refreshes all slots.
void redraw_text_slots(subsystem::World& w) {
    // Marking is limited to active slots with source text, so empty slots are not marked here. The
    // caller must hold the World's write lock, as for refresh_text_slots.
    for (auto& slot : w.motion_manager.text_manager.slots)
        if (slot.active && !slot.source_text.empty()) slot.mark_changed();
    refresh_text_slots(w);
}

}  // namespace

// ---- text and translation

void NodwellHost::set_text_scale(float scale) {
    const float s = clamp_text_scale(scale);
    auto w = app_->world()->write();
    auto& text = w->motion_manager.text_manager;
    // Differences up to 0.0001 count as no change: going from 1.0 to 1.00005 keeps the stored
    // scale and does not touch the slots' own scales.
    if (std::fabs(s - text.text_scale) > 0.0001f) {
        text.text_scale = s;
        for (auto& slot : text.slots) slot.set_text_scale(s);
    }
    // Every slot is refreshed, also when the scale stayed.
    refresh_text_slots(*w);
}

VoidResult NodwellHost::set_custom_font(std::string_view path) {
    auto w = app_->world()->write();
    // An empty path means no custom font, and both font holders below then receive nullopt.
    const std::optional<std::string> chosen = path.empty() ? std::nullopt : std::optional<std::string>(path);
    // The registry goes first because it can refuse the font. On an error the shaping fonts and
    // the slots are left untouched, so the two do not end up with different choices.
    TRY(w->fonts.set_dedicated_custom_font(chosen ? std::optional<std::string_view>(*chosen) : std::nullopt));
    w->motion_manager.text_manager.shaping_fonts.set_custom_font(chosen);
    redraw_text_slots(*w);
    return {};
}

void NodwellHost::add_font_path(std::string_view path) {
    auto w = app_->world()->write();
    auto& shaping = w->motion_manager.text_manager.shaping_fonts;
    std::error_code ec;
    const std::filesystem::path p{std::string(path)};
    // Symbolic links are followed, so a link to a folder counts as a folder. A path that cannot be
    // examined, or is neither a folder nor a regular file, is ignored without an error.
    const auto status = std::filesystem::status(p, ec);
    if (ec) return;
    if (std::filesystem::is_directory(status)) {
        shaping.add_font_dir(std::string(path));
    } else if (std::filesystem::is_regular_file(status)) {
        shaping.set_override_font(std::string(path), 0);
    }
    // Shaped text appears with the translation display, which this build does not have: the new
    // fonts are used by the next shaped layout.
}

VoidResult NodwellHost::set_prepared_overlay(std::string_view path) {
    // The file is read before the World is locked.
    auto text = subsystem::resources::text_manager::read_overlay_file(std::string(path));
    if (text.is_error()) return std::move(text).error();
    auto w = app_->world()->write();
    auto& manager = w->motion_manager.text_manager;
    // Loaded even while translation is inactive, when the slots need no new layout. On an error
    // the function returns before any slot is invalidated.
    auto loaded = manager.translation.load_overlay(text.value(), path);
    if (loaded.is_error()) return std::move(loaded).error();
    if (manager.translation.is_active()) {
        // Slots with content are invalidated first so that the refresh after it lays them out
        // against the new overlay.
        manager.invalidate_slots_with_content();
        refresh_translated_slots(*w);
    }
    return {};
}

VoidResult NodwellHost::submit_translation(std::string_view json) {
    auto w = app_->world()->write();
    auto& manager = w->motion_manager.text_manager;
    auto update = manager.translation.submit(json);
    // A rejected submission returns here, before fonts or slots are touched.
    if (update.is_error()) return std::move(update).error();
    apply_translation_update(*w, update.value());
    return {};
}

void NodwellHost::set_translation_mode(bool enabled, bool shown, uint64_t generation) {
    auto w = app_->world()->write();
    const auto update = w->motion_manager.text_manager.translation.set_mode(enabled, shown, generation);
    apply_translation_update(*w, update);
}

// Copies the pending request and leaves it in place, so repeated calls can return the same JSON
// and a read lock is enough. Disabled translation and an empty request both give nullopt.
std::optional<std::string> NodwellHost::take_translation_request() {
    auto w = app_->world()->read();
    const auto& translation = w->motion_manager.text_manager.translation;
    if (!translation.enabled || translation.request_json.empty()) return std::nullopt;
    return translation.request_json;
}

bool NodwellHost::take_translation_request_ready() {
    auto w = app_->world()->write();
    return w->motion_manager.text_manager.translation.take_request_ready();
}

int32_t NodwellHost::copy_text_layout(uint64_t* out_sequence, char* out, uint64_t out_cap) {
    const auto [cw, ch] = app_->canvas_size();
    {
        // Only the capture needs the World. The lock is released before the JSON is written, so
        // the VM worker is not held up by that work.
        auto w = app_->world()->read();
        layout_tracker_->store(subsystem::resources::text_manager::capture_text_layout(w->motion_manager, cw, ch));
    }
    return layout_tracker_->to_json(out_sequence, out, out_cap);
}

// ---- reports

std::optional<CurrentMessage> NodwellHost::current_message() {
    namespace tm = subsystem::resources::text_manager;
    // The script's traits decide the source: the legacy line record, which yields no speaker, or
    // the World's history, whose newest entry is at the front.
    if (!process::SCRIPT_USES_HISTORY_SET.load()) {
        // Scripts without HistorySet: the line the legacy text tables saw last.
        auto recent = subsystem::components::syscalls::recent_line_source();
        if (!recent) return std::nullopt;
        CurrentMessage m;
        m.text = tm::plain_trimmed_text(recent->second);
        m.line_id = recent->first;
        return m;
    }
    auto w = app_->world()->read();
    const auto& history = w->history;
    if (history.entries.empty()) return std::nullopt;
    const auto& newest = history.entries.front();
    CurrentMessage m;
    if (newest.name) m.speaker = tm::plain_normalized_text(*newest.name);
    if (newest.text) m.text = tm::plain_trimmed_text(*newest.text);
    // A line id from the history is never 0: a counter of 0 gives 1, and a counter of 12 gives 12.
    m.line_id = history.text_counter == 0 ? 1 : history.text_counter;
    return m;
}

HostStatus NodwellHost::status() {
    HostStatus s;
    s.title = app_->title();
    const auto [cw, ch] = app_->canvas_size();
    s.canvas_size = {std::max<uint32_t>(cw, 1), std::max<uint32_t>(ch, 1)};
    s.surface_size = app_->output_size();
    s.engine_dialog_open = app_->engine_dialog_open();
    // The fields taken from the World are read under one lock, so the pointer position and its
    // inside flag belong together.
    auto w = app_->world()->read();
    s.scene_title = w->save_manager.scene_title;
    s.extra_text = w->save_manager.extra_text;
    s.pointer = {w->input.cursor_x, w->input.cursor_y};
    s.pointer_inside = w->input.cursor_in;
    s.vm_halted = w->vm_halt;
    s.main_thread_exited = w->exit_thread_done;
    return s;
}

WorldFacts NodwellHost::world_facts() {
    auto w = app_->world()->read();
    // The namespace is spelled out because the plain name would find this member function instead
    // of the free one.
    return nodwell_host::world_facts(*w);
}

std::string NodwellHost::fault_context() {
    auto world = app_->world()->read();
    const uint32_t current = world->current_thread;
    // Stays in the text when the current thread has no summary, so the report still carries the
    // thread number and the recent operations.
    std::string context = "context=unavailable";
    if (const auto* thread = world->thread_summaries.find(current)) {
        context = fmt::format("cursor={:#x} start_addr={:#x} state={:#x} cur_stack_pos={} cur_stack_base={}",
                              thread->cursor, thread->start_addr, thread->state, thread->cur_stack_pos,
                              thread->cur_stack_base);
    }
    return fmt::format("current_thread={} {} recent_ops=[{}]", current, context, world->format_recent_ops(8));
}

std::optional<gpu::Backend> NodwellHost::gpu_backend() const {
    const auto& gpu = app_->gpu();
    // Both the GPU context and its adapter may be missing; either case gives nullopt.
    if (gpu && gpu->adapter) return gpu->adapter->info().backend;
    return std::nullopt;
}

void NodwellHost::set_text_hidpi(bool enabled) { app_->set_text_hidpi(enabled); }

void NodwellHost::enable_system_font_fallback(bool enabled) { app_->enable_system_font_fallback(enabled); }

VoidResult NodwellHost::save_global_data() { return app_->save_global_data(); }


// Tells whether the point lies on something the game itself tests for hits, leaving out prims that
// cover the screen. Such a prim, a full-screen click area for instance, would otherwise make every
// point count as a hit.
bool NodwellHost::hit_test(int32_t x, int32_t y) {
    if (hit_prims_.empty()) return false;
    const auto [cw, ch] = app_->canvas_size();
    // Limited to INT32_MAX so that a very large unsigned side does not turn negative in the cast.
    const int32_t w = static_cast<int32_t>(std::min<uint32_t>(std::max<uint32_t>(cw, 1), INT32_MAX));
    const int32_t h = static_cast<int32_t>(std::min<uint32_t>(std::max<uint32_t>(ch, 1), INT32_MAX));
    // The four probe points lie a tenth of the canvas in from its edges. For 1280 x 720, dx is 128
    // and dy is 72, which gives (128, 72), (1152, 72), (128, 648) and (1152, 648).
    const int32_t dx = w / 10, dy = h / 10;
    const std::pair<int32_t, int32_t> insets[4] = {{dx, dy}, {w - dx, dy}, {dx, h - dy}, {w - dx, h - dy}};

    auto world = app_->world()->read();
    const auto& mm = world->motion_manager;
    for (const HitQuery& q : hit_prims_) {
        // Larger ids are passed over before the narrowing to int16_t, which could turn them into
        // other ids.
        if (q.prim > 4095) continue;
        const auto id = static_cast<int16_t>(q.prim);
        auto on = [&](int32_t px, int32_t py) {
            return subsystem::resources::hit_test(mm.prims, mm.graphs, id, true, true, px, py);
        };
        if (!on(x, y)) continue;
        // One missed probe point is enough to show that the prim does not cover the screen, and
        // the answer is true at once. If all four are hit, the search moves on to the next queried
        // prim.
        for (const auto& [ix, iy] : insets)
            if (!on(ix, iy)) return true;
        // Contains the point and all four inset points: it covers the screen.
    }
    return false;
}

}  // namespace lumo::app::nodwell_host
