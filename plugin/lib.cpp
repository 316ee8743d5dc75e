/*
 * Turns the host's parameters and a JSON options text into the one game instance of the process,
 * and runs that instance's session until it is destroyed. Creation checks the folders, claims the
 * process, publishes fonts and stores the options; a later start picks the script, parses it and
 * builds the engine, onto which the stored options are replayed. The engine is reached through the
 * session's host pointer, and much of the session code also answers when that pointer is null.
 * Creation failures go to a per-thread message, while later ones are kept in the session. Stopping
 * drops the engine before the process-wide state is reset, and the claim is given back last, by
 * the session's destructor.
 */
#include "plugin/lib.h"

#include "plugin/inspect.h"
#include "plugin/machine_state.h"
#include "plugin/probe.h"

#include "engine/app/nodwell_host.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace ndlumo {

namespace process = lumo::app::process;
using lumo::utils::Error;
using nlohmann::json;

namespace {

// Set at the end of create_instance, once the instance is complete, and cleared just before it is
// deleted. The release stores pair with the acquire loads, so a thread that sees the pointer also
// sees the finished instance.
std::atomic<PluginInstance*> g_live_instance{nullptr};

// Guards the folder string below, which one thread may replace while another copies it.
std::mutex g_system_fonts_mutex;
std::string g_system_fonts_folder = "/system/fonts/";

// One message per thread, so a failed create must be asked about on the thread that made the call.
thread_local std::string t_last_error;

// Non-NULL, valid UTF-8 and non-empty, else none.
std::optional<std::string> optional_path_arg(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text);
    if (view.empty() || !inspect::is_utf8(view)) return std::nullopt;
    return std::string(view);
}

// ---- option values

const json* member(const json& options, const char* key) {
    // The result points into `options` and lives only as long as it does. The null value that
    // read_options gives for bad text is not an object, so every lookup then finds nothing and the
    // defaults apply.
    if (!options.is_object()) return nullptr;
    auto it = options.find(key);
    if (it == options.end()) return nullptr;
    return &*it;
}

std::optional<std::string> path_option(const json& options, const char* key) {
    const json* value = member(options, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string_view trimmed = inspect::trim_white_space(value->get_ref<const std::string&>());
    // These paths are handed on through c_str(), where an inner NUL would silently cut them short,
    // so such a value counts as not given.
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(trimmed);
}

// Accepts a number or its text form and reduces it to 1 or 2: 0.3 rounds to 0 and is raised to 1,
// 1.4 gives 1, 1.5 gives 2, and 3 is lowered to 2. Unusable values give none, for which
// create_instance takes 2.
std::optional<double> backing_scale_option(const json& options) {
    const json* value = member(options, "backing_scale");
    if (value == nullptr) return std::nullopt;
    double number = 0;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const std::string text(inspect::trim_white_space(value->get_ref<const std::string&>()));
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        number = std::strtod(text.c_str(), &end);
        // The number must use up the whole trimmed text: "2" passes, "2x" does not. An inner NUL
        // is refused too, because strtod stops there, short of the string's size.
        if (end != text.c_str() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Catches text such as "inf" or "nan", which strtod accepts, as well as zero and negative
    // numbers. It has to come before the clamp, which would turn 0 or -3 into 1.
    if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
    return std::clamp(std::round(number), 1.0, 2.0);
}

// Reads the options text; any failure gives null (no options).
json read_options(const char* options_json) {
    if (options_json == nullptr) return json();
    // Scanning one byte past the limit tells a text of exactly the limit, which is accepted, from
    // a longer one, without running on through an unterminated or huge buffer.
    const size_t length = ::strnlen(options_json, kMaxOptionsJsonBytes + 1);
    if (length > kMaxOptionsJsonBytes) return json();
    std::string_view text(options_json, length);
    if (text.empty() || !inspect::is_utf8(text)) return json();
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // tests together with valid JSON that is not an object, such as an array.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return json();
    return parsed;
}

}  // namespace

// ---- last errors

std::string replace_nuls(std::string_view message) {
    std::string out(message);
    // Keeps the length and swaps each NUL for a space, so a reader that takes the message as a C
    // string gets all of it.
    for (char& c : out) {
        if (c == '\0') c = ' ';
    }
    return out;
}

void set_last_error(std::string_view message) { t_last_error = replace_nuls(message); }

const std::string& thread_last_error() { return t_last_error; }

std::string error_chain(const Error& error) { return error.to_string(); }

// Writes the session's own message, apart from the per-thread one that the free function of the
// same name sets.
void EngineSession::set_last_error(std::string_view message) { last_error = replace_nuls(message); }

// ---- files

std::optional<std::string> is_regular_file(std::string path, uint64_t max_bytes) {
    // stat would see only the part before a NUL and could approve a different file from the one
    // the returned string names.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return std::nullopt;
    return path;
}

// The order of `names` is the priority: the first one that is a regular file wins, even if later
// ones exist too.
std::optional<std::string> find_font_in_dir(std::string_view folder, const std::vector<std::string_view>& names) {
    for (std::string_view name : names) {
        if (auto found = is_regular_file(lumo::utils::join_path(folder, name))) return found;
    }
    return std::nullopt;
}

// Resolves a path whose tail may not exist yet, one component at a time. If /a/link points to
// /x/y, then "/a/link/../new" becomes /a, /x/y, /x and at last /x/new, where plain text editing
// would give /a/new. Relative paths start from the working directory.
std::string resolve_lenient(std::string_view path) {
    std::string current;
    if (path.empty() || path.front() != '/') {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) != nullptr) {
            current = lumo::utils::canonical_path(buffer).value_or(std::string(buffer));
        }
    }
    auto canonicalise = [&] {
        // A failure means that `current` does not exist yet; its text is then kept as it is and
        // the walk goes on.
        if (auto c = lumo::utils::canonical_path(current)) current = std::move(*c);
    };
    if (!path.empty() && path.front() == '/') current = "/";
    for (std::string_view part : lumo::utils::path_components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            canonicalise();
            const size_t slash = current.find_last_of('/');
            if (slash == std::string::npos) {
                current.clear();
            } else if (slash == 0) {
                // The parent of a top-level entry is the root, and the root is its own parent, so
                // extra ".." parts cannot climb above "/".
                current = "/";
            } else {
                current.resize(slash);
            }
            continue;
        }
        if (current.empty() || current.back() != '/') current += '/';
        current += part;
        canonicalise();
    }
    return current;
}

void set_system_fonts_folder(std::string folder) {
    std::lock_guard guard(g_system_fonts_mutex);
    g_system_fonts_folder = std::move(folder);
}

std::string system_fonts_folder() {
    // The string is copied out under the lock, so the caller's value is unaffected by a later
    // set_system_fonts_folder.
    std::lock_guard guard(g_system_fonts_mutex);
    return g_system_fonts_folder;
}

// ---- instances

PluginInstance* resolve_instance(NdInstance* handle) {
    if (handle == nullptr) return nullptr;
    PluginInstance* live = g_live_instance.load(std::memory_order_acquire);
    // The host's handle is only compared, not dereferenced, so a handle kept after its instance
    // was destroyed gives null here.
    if (live == nullptr || live->handle() != handle) return nullptr;
    return live;
}

bool game_running() { return process::claimed(); }

void send_event(const HostCallbacks& callbacks, const char* name) {
    if (callbacks.event == nullptr) return;
    // The event carries no data, so its payload is an empty JSON object.
    callbacks.event(callbacks.user, name, "{}");
}

// ---- the session

EngineSession::EngineSession()
    : session_log(std::make_shared<logging::SessionLog>()),
      log_ref(session_log),
      storage_counters(std::make_shared<StorageCounters>()) {}

EngineSession::~EngineSession() {
    // An exception leaving a destructor would end the process, so it is reported instead, and the
    // claim below is released either way.
    try {
        stop_engine();
    } catch (...) {
        logging::report_panic(logging::exception_payload(std::current_exception()));
    }
    process::release_claim();
}

void EngineSession::finish_stop() {
    // Cleared before the engine is torn down, so that the session no longer counts as started
    // while its parts disappear.
    started.store(false);
    stop_engine();
}

// ---- create

namespace {

// Publishes the host's built-in faces, the translation font and the fallbacks as the process's font
// configuration, when the fonts folder holds any of the faces. The fonts are optional for create: a
// folder without readable faces leaves the reason as the last error, and start reports their absence.
void publish_host_fonts(const char* fonts_folder_arg, const json& options) {
    auto fonts_folder = optional_path_arg(fonts_folder_arg);
    if (!fonts_folder) return;
    process::HostFontSources sources;
    sources.fonts_folder = *fonts_folder;
    sources.translation_font_path = path_option(options, "translation_font_path");
    sources.translation_fonts_dir = path_option(options, "translation_fonts_dir");
    // Copied at this moment: a system fonts folder set later has no effect on the fonts chosen
    // here.
    sources.system_fonts_folder = system_fonts_folder();
    process::HostFontSelection selection = process::select_host_fonts(sources);
    if (!selection.config) return;
    try {
        if (auto published = process::publish_host_font_config(std::move(*selection.config)); !published) {
            set_last_error(published.error().to_string());
        }
    } catch (...) {
        // Fonts that cannot be published are fonts not given.
    }
}

}  // namespace

// Returns null on failure, with the reason in the thread's last error, except for null `params`,
// which leaves no message. Bad options never fail the call; they fall back to defaults. The work
// that can be refused comes first, so nothing is claimed or published until the folders have
// passed.
PluginInstance* create_instance(const CreateParams* params, const HostCallbacks* callbacks) {
    if (params == nullptr) return nullptr;

    HostCallbacks table{};
    // The table is copied, so the host's struct need not outlive this call. With no callbacks
    // given it stays zeroed, and send_event then does nothing.
    if (callbacks != nullptr) std::memcpy(&table, callbacks, sizeof table);

    const json options = read_options(params->options_json);

    uint32_t encoding = 0;
    if (const json* value = member(options, "encoding")) encoding = static_cast<uint32_t>(probe::encoding_hint(*value));
    const double backing_scale = backing_scale_option(options).value_or(2.0);
    bool text_hidpi = true;
    // A value that cannot be read as true or false counts like a missing one and leaves the
    // setting on.
    if (const json* value = member(options, "text_hidpi")) text_hidpi = options::json_truthiness(*value).value_or(true);
    bool font_fallback = true;
    if (const json* value = member(options, "font_fallback")) font_fallback = options::json_truthiness(*value).value_or(true);
    const int32_t sample_rate = params->sample_rate > 0 ? params->sample_rate : 48000;

    logging::init();

    auto game_folder = options::required_path_arg(params->game_folder, "the game folder");
    if (!game_folder) {
        set_last_error(game_folder.error().to_string());
        return nullptr;
    }
    auto save_folder = options::required_path_arg(params->save_folder, "the save folder");
    if (!save_folder) {
        set_last_error(save_folder.error().to_string());
        return nullptr;
    }
    // Unlike the two folders above, an unusable cache folder or script name is dropped without an
    // error.
    auto cache_folder = optional_path_arg(params->cache_folder);
    auto script_name = optional_path_arg(params->script_name);

    struct stat st {};
    if (::stat(game_folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_last_error(fmt::format("the game folder {} does not exist", *game_folder));
        return nullptr;
    }
    auto canonical_game = lumo::utils::canonical_path(*game_folder);
    if (!canonical_game) {
        set_last_error(fmt::format("cannot resolve the game folder {}: {}", *game_folder, lumo::utils::os_error_text(errno)));
        return nullptr;
    }
    // Tested before anything is created, so a refused path such as /g/saves for the game /g leaves
    // no new folder inside the game. The folder may not exist yet, hence the lenient resolution.
    if (path_inside(resolve_lenient(*save_folder), *canonical_game)) {
        set_last_error("the save folder must be outside the game folder");
        return nullptr;
    }
    std::error_code ec;
    // An existing folder is not an error here, and the error-code form reports failures without
    // throwing.
    std::filesystem::create_directories(std::filesystem::path(*save_folder), ec);
    if (ec) {
        set_last_error(fmt::format("cannot create the save folder {}: {}", *save_folder,
                                   lumo::utils::os_error_text(ec.value())));
        return nullptr;
    }
    auto canonical_save = lumo::utils::canonical_path(*save_folder);
    if (!canonical_save) {
        set_last_error(fmt::format("cannot resolve the save folder {}: {}", *save_folder, lumo::utils::os_error_text(errno)));
        return nullptr;
    }
    // Repeated now that the folder exists and its real path, with symbolic links followed, is
    // known.
    if (path_inside(*canonical_save, *canonical_game)) {
        set_last_error("the save folder must be outside the game folder");
        return nullptr;
    }

    // Taken after all the folder checks, so the refusals above have no claim to give back. Once
    // the session exists, its destructor releases it.
    if (!process::try_claim()) {
        set_last_error("another ORVO game is still running in this process");
        return nullptr;
    }
    // Only a create that holds the process replaces the fonts: a failed one leaves the live instance's.
    publish_host_fonts(params->fonts_folder, options);

    auto inst = std::make_unique<PluginInstance>();
    inst->callbacks = table;
    inst->muted.store(params->start_muted != 0);
    auto session = std::make_unique<EngineSession>();
    session->game_folder = *game_folder;
    session->save_folder = *save_folder;
    session->cache_folder = std::move(cache_folder);
    session->script_name = std::move(script_name);
    session->backing_scale = backing_scale;
    session->encoding = encoding;
    session->sample_rate = sample_rate;
    session->options.text_hidpi = text_hidpi;
    session->options.font_fallback = font_fallback;
    logging::set_session_sink(session->session_log, logging::HostLog{table.log, table.user});

    if (auto fonts_folder = optional_path_arg(params->fonts_folder)) {
        const auto beside = process::translation_folder_beside(*fonts_folder);
        struct stat dir {};
        if (beside && inspect::is_utf8(*beside) && ::stat(beside->c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) {
            // The null argument stands where a running engine's target would go: nothing is
            // started yet, so this call and the ones below only store the option for build_engine
            // to replay.
            options::add_font_path(session->options, nullptr, beside->c_str());
        }
    }
    options::SessionOptions& stored = session->options;
    // NaN, infinity, zero and negative scales are passed over and leave the stored default.
    if (std::isfinite(params->text_scale) && params->text_scale > 0) {
        options::set_text_scale(stored, nullptr, params->text_scale);
    }
    if (auto path = path_option(options, "custom_font_path")) {
        if (auto outcome = options::set_custom_font(&stored, nullptr, path->c_str()); outcome.last_error) {
            // A font that cannot be used does not fail the creation; the reason waits in the
            // session's last error.
            session->set_last_error(*outcome.last_error);
        }
    }
    if (auto path = path_option(options, "translation_fonts_dir")) options::add_font_path(stored, nullptr, path->c_str());
    // "font_path" counts only when "translation_font_path" is absent (or of the wrong type).
    if (auto path = path_option(options, "translation_font_path")) {
        options::add_font_path(stored, nullptr, path->c_str());
    } else if (auto path = path_option(options, "font_path")) {
        // Also reached when "translation_font_path" is blank, since path_option trims that to
        // nothing.
        options::add_font_path(stored, nullptr, path->c_str());
    }
    if (auto path = path_option(options, "prepared_overlay_path")) {
        if (auto error = options::set_prepared_overlay_path(stored, nullptr, path->c_str())) session->set_last_error(*error);
    }

    inst->session = std::move(session);
    // Ownership passes to the raw pointer, which destroy_instance later deletes. It is published
    // only now, with the session attached, so resolve_instance cannot return a half-built
    // instance.
    PluginInstance* raw = inst.release();
    g_live_instance.store(raw, std::memory_order_release);
    return raw;
}

void destroy_instance(PluginInstance* inst) {
    // A null pointer or one that is not the live instance is ignored, so a second destroy of the
    // same pointer does nothing.
    if (inst == nullptr || g_live_instance.load(std::memory_order_acquire) != inst) return;
    // A script slice that is running ends at its next call, jump or syscall, so the engine's stop below
    // does not wait for it.
    lumo::app::process::request_script_stop();
    inst->audio_ready.store(false);
    std::shared_ptr<logging::SessionLog> log;
    if (inst->session) {
        // This extra reference keeps the log alive after the session is gone, so that it can still
        // identify the sink to be cleared.
        log = inst->session->session_log;
        try {
            if (!inst->finished) inst->session->finish_stop();
        } catch (...) {
            logging::report_panic(logging::exception_payload(std::current_exception()));
        }
        inst->session->started.store(false);
        // Runs the session's destructor, which calls stop_engine again. The host is already null
        // after a completed stop, so nothing is saved twice, and the process claim is released.
        inst->session.reset();
    }
    if (log) logging::clear_session_sink(log.get());
    // Cleared before the delete, so that lookups starting from here get null and not a freed
    // instance.
    g_live_instance.store(nullptr, std::memory_order_release);
    delete inst;
}

}  // namespace ndlumo

// ---- the engine side (the running engine is reached only through its host bridge)

namespace ndlumo {

void HostDeleter::operator()(NodwellHost* host) const noexcept { delete host; }

lumo::utils::VoidResult EngineSession::build_engine(lumo::script::Parser parser,
                                                    std::shared_ptr<storage::PluginStorage> storage) {
    lumo::app::nodwell_host::StartConfig config{std::move(parser), game_folder, std::move(storage), backing_scale};
    auto started_host = NodwellHost::start(std::move(config));
    // The session's members are assigned only after this point, so a failed start leaves it
    // without a host.
    if (!started_host) return started_host.release_error();

    HostPtr running(started_host.release_value().release());
    // The adapters are built on the host object itself, not on the pointer that owns it, so moving
    // `running` into the session below does not disturb them.
    auto options_adapter = std::make_unique<options::HostOptionsTarget>(*running);
    // Everything stored since creation reaches the engine here, before the session exposes it and
    // before its first step.
    options::replay_options(options, *options_adapter);
    engine_input = std::make_unique<input::HostInputTarget>(*running);
    engine_options = std::move(options_adapter);
    host = std::move(running);
    return {};
}

// Has no null check, unlike its neighbours: call it only while the engine is present.
bool EngineSession::engine_step(uint32_t ms) { return host->step(ms); }

// A failure becomes the session's last error and is remembered. The next successful save withdraws
// that message, but only if no other error has replaced it since. Without an engine there is
// nothing to save, and that counts as success.
lumo::utils::VoidResult EngineSession::save_global_data() {
    if (!host) return {};
    auto saved = host->save_global_data();
    if (saved.is_error()) {
        const std::string message = fmt::format("saving the game's global data failed: {}", error_chain(saved.error()));
        logging::record_line(logging::kPluginError, true, message);
        set_last_error(message);
        // Copied from `last_error` and not from `message`, because storing replaced any NULs and
        // the later comparison must match exactly.
        global_save_failure = last_error;
    } else if (!global_save_failure.empty()) {
        if (last_error == global_save_failure) last_error.clear();
        global_save_failure.clear();
    }
    return saved;
}

void EngineSession::set_engine_paused(bool paused) {
    if (host) host->set_paused(paused);
}

void EngineSession::release_engine_inputs() {
    if (host) host->release_all_inputs();
}

bool EngineSession::take_translation_request_ready() { return host ? host->take_translation_request_ready() : false; }

std::string EngineSession::fault_context() const {
    if (!host) return "current_thread=0";
    return host->fault_context();
}

EngineSession::FrameView EngineSession::frame() const {
    if (!host) return {};
    const std::vector<uint8_t>& pixels = host->frame();
    if (pixels.empty()) return {};
    // The view borrows the host's pixels without copying them, so it must not be used after the
    // engine is stopped.
    return FrameView{pixels.data(), pixels.size(), host->frame_width(), host->frame_height(), host->frame_sequence()};
}

// Input needs a running session, while options_target below asks only that the engine be present.
input::InputTarget* EngineSession::input_target() { return running() ? engine_input.get() : nullptr; }

options::OptionsTarget* EngineSession::options_target() { return engine_present() ? engine_options.get() : nullptr; }

void EngineSession::fill_engine_facts(machine_state::EngineStateInputs& out) {
    // Set even without an engine; the engine and world parts are then left as the caller passed
    // them.
    out.text_history_script = process::SCRIPT_USES_TEXT_HISTORY.load();
    if (!host) return;
    const lumo::app::nodwell_host::HostStatus status = host->status();
    machine_state::EngineFacts facts;
    facts.title = status.title;
    facts.scene_title = status.scene_title;
    facts.canvas_width = status.canvas_size.first;
    facts.canvas_height = status.canvas_size.second;
    facts.steps = host->steps();
    facts.frame_sequence = host->frame_sequence();
    facts.engine_dialog_open = status.engine_dialog_open;
    facts.vm_halted = status.vm_halted;
    facts.main_thread_exited = status.main_thread_exited;
    facts.gpu_backend = host->gpu_backend();
    out.engine = std::move(facts);
    out.world = host->world_facts();
}

// The counters and flags of the session are filled in at all times; sizes, pointer and step
// numbers stay zero while there is no engine.
SessionFrameInfo EngineSession::frame_info() const {
    SessionFrameInfo info{};
    info.sample_rate = static_cast<uint32_t>(sample_rate);
    info.step_paused = step_paused ? 1 : 0;
    info.skip_held = input.skip_held ? 1 : 0;
    info.storage_changes = storage_counters->changes.load();
    info.log_warnings = session_log->warnings();
    info.log_errors = session_log->errors();
    if (host) {
        const lumo::app::nodwell_host::HostStatus status = host->status();
        info.frame_width = host->frame_width();
        info.frame_height = host->frame_height();
        // Four bytes per pixel with no padding: a frame 1280 wide has a stride of 5120.
        info.frame_stride = host->frame_width() * 4;
        info.canvas_width = status.canvas_size.first;
        info.canvas_height = status.canvas_size.second;
        info.running = running() ? 1 : 0;
        info.engine_dialog_open = status.engine_dialog_open ? 1 : 0;
        info.pointer_x = status.pointer.first;
        info.pointer_y = status.pointer.second;
        info.pointer_inside = status.pointer_inside ? 1 : 0;
        info.steps = host->steps();
        info.frame_sequence = host->frame_sequence();
    }
    return info;
}

void EngineSession::fill_state_inputs(machine_state::EngineStateInputs& out) {
    out.script = script;
    out.roots.game_folder = game_folder;
    out.roots.save_folder = save_folder;
    out.roots.cache_folder = cache_folder;
    out.detected_encoding = detected_encoding;
    out.saves = storage_counters->saves.load();
    out.global_saves = storage_counters->global_saves.load();
    out.fault = fault;
    out.script_stop = script_stop;
    out.paused = step_paused;
    out.game_exited = halted;
    // A borrowed pointer: the session keeps owning the log, so `out` must not outlive it.
    out.session_log = session_log.get();
    fill_engine_facts(out);
}

lumo::utils::VoidResult EngineSession::start_engine() {
    // create_instance publishes the fonts but tolerates their absence; this is where their lack
    // becomes an error.
    if (!process::host_font_config()) return Error("the host did not configure the ORVO fonts");
    process::reset_fault();
    if (!inspect::is_utf8(game_folder)) return Error("the game path is not UTF-8");
    const inspect::GameConfig config = inspect::read_game_config(game_folder);
    std::optional<std::string_view> host_script;
    if (script_name) host_script = *script_name;
    auto script_path = inspect::inspect_game(game_folder, host_script, config);
    if (!script_path) return script_path.release_error();
    // The host's encoding comes first, then the game's configuration. If neither names a code
    // page, `hint` stays empty and detection tries the candidates.
    std::optional<lumo::utils::Nls> hint = probe::nls_from_hint(static_cast<int32_t>(encoding));
    if (!hint) hint = config.nls;
    auto parser = inspect::detect_script_encoding(*script_path, hint);
    if (!parser) return parser.release_error();
    lumo::app::nodwell_host::set_text_substitution_rules(inspect::substitution_rules(*script_path, config));

    const std::string& path = *script_path;
    const size_t slash = path.find_last_of('/');
    script = slash == std::string::npos ? path : path.substr(slash + 1);
    // The parser's facts are read here because it is moved into the engine at the end of this
    // method.
    detected_encoding = parser->nls();
    const auto canvas = parser->get_screen_size();
    if (lumo::utils::log_enabled(lumo::utils::LogLevel::Info, "ndlumo")) {
        LOG_INFO("ndlumo", "ndlumo: {} ({}, {}) {}x{}", parser->get_title(), script,
                 probe::encoding_name(parser->nls()), canvas.width, canvas.height);
    }

    process::Settings settings;
    settings.game_folder = game_folder;
    if (cache_folder && inspect::is_utf8(*cache_folder)) settings.cache_folder = *cache_folder;
    settings.output_sample_rate = sample_rate;
    // Published before build_engine, so the settings are in place when the host starts.
    process::publish_settings(settings);

    auto storage = std::make_shared<storage::PluginStorage>(save_folder, storage_counters);
    return build_engine(parser.release_value(), std::move(storage));
}

void EngineSession::stop_engine() {
    // A faulted session is not saved here: the drop of its engine writes the global data once. A failed
    // save is recorded and made the last error by save_global_data.
    if (host && !fault) {
        (void)save_global_data();
    }
    // Both adapters were built on the host, so they go before it. Every step here can be repeated,
    // which matters because finish_stop and the destructor may both come through.
    engine_input.reset();
    engine_options.reset();
    host.reset();
    // Undoes what start_engine set, so one script's character substitutions do not carry over to
    // the next game in the process.
    lumo::app::nodwell_host::set_text_substitution_rules({});
    process::reset();
    halted = true;
}

}  // namespace ndlumo
