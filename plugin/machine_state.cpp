/*
 * Builds a JSON snapshot of a game session and copies its text into a caller's buffer.
 * `engine_state_json` flattens the session into `SnapshotInputs`, `build_engine_state` combines
 * these with the optional `WorldFacts` into one document, `cap_snapshot_size` trims that document
 * when its text is too long, and `to_json_text` writes it out. Log lines, fault messages and
 * resource paths are redacted against the session's root folders before they enter the document.
 * The list helpers share a cursor and a budget with their caller, which calls them again until
 * they return nothing.
 */
#include "plugin/machine_state.h"

#include "plugin/inspect.h"
#include "plugin/redact.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/utils/forbidden.h"

namespace ndlumo::machine_state {

namespace {

using json = nlohmann::json;
using lumo::app::nodwell_host::OpFacts;
using lumo::app::nodwell_host::PrimFacts;

// ---- JSON text

void write_value(std::string& out, const json& value) {
    // Recurses through objects and arrays by hand, instead of one dump() of the whole tree, so
    // that each float at any depth goes through `format_float`.
    switch (value.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // nlohmann::json keeps object keys sorted by default, so the order in which
            // `build_engine_state` assigns fields does not reach the text.
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                // Wrapping the key in a json value gives it quotes and escapes. With the replace
                // handler, invalid UTF-8 becomes the replacement character; the default handler
                // would throw.
                out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
                out.push_back(':');
                write_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const json& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::number_float: out += format_float(value.get<double>()); return;
        default: out += value.dump(-1, ' ', false, json::error_handler_t::replace); return;
    }
}

uint64_t count_loaded(const std::vector<ChannelSummary>& channels) {
    return static_cast<uint64_t>(std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.loaded; }));
}
uint64_t count_playing(const std::vector<ChannelSummary>& channels) {
    return static_cast<uint64_t>(std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.playing; }));
}

// ---- document sections

std::optional<std::string_view> wait_reason(uint32_t state) {
    // Several bits can be set at once, so the order of the tests is the priority: state 0x12
    // reports "dissolve_wait", not "thread_wait". A state with none of the four bits, such as
    // 0x01, is not waiting.
    if (state & 0x10) return "dissolve_wait";
    if (state & 0x08) return "text_wait";
    if (state & 0x02) return "thread_wait";
    if (state & 0x04) return "thread_sleep";
    return std::nullopt;
}

std::string hex(uint64_t value) { return fmt::format("0x{:x}", value); }

uint64_t timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json channel_fields(const ChannelSummary& c, const RedactionRoots& roots) {
    json o = json::object();
    o["slot"] = c.slot;
    o["name"] = c.path ? json(redact_value(*c.path, roots)) : json(nullptr);
    // JSON has no NaN or infinity, so such a volume is stored as null in the document itself.
    o["volume"] = std::isfinite(c.volume) ? json(c.volume) : json(nullptr);
    o["kind"] = c.kind ? json(*c.kind) : json(nullptr);
    o["playing"] = c.playing;
    return o;
}

// Drops elements from the end until `n` are left. A shorter array or a value that is not an array
// stays as it is.
void keep_first(json& array, size_t n) {
    if (array.is_array() && array.size() > n) array.erase(array.begin() + static_cast<std::ptrdiff_t>(n), array.end());
}

// The counterpart of `keep_first`: with 5 elements and n = 2 the first 3 are erased.
void keep_last(json& array, size_t n) {
    if (array.is_array() && array.size() > n)
        array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(array.size() - n));
}

json* find_pointer(json& document, const char* pointer) {
    const json::json_pointer ptr(pointer);
    // at() throws on a path that does not exist, so the test comes first and callers get a null
    // pointer instead. The returned pointer refers into `document` and lasts only while the
    // element it points to stays in place.
    if (!document.contains(ptr)) return nullptr;
    return &document.at(ptr);
}

}  // namespace

// ---- JSON text -------------------------------------------------------------------------------

std::string format_float(double value) {
    // NaN and the infinities have no JSON number form. Returning here also lets the digit parsing
    // below rely on an exponent being present.
    if (!std::isfinite(value)) return "null";
    // The shortest round-trip digits in exponent form: d[.ddd]e±XX.
    char buf[64];
    // Without a precision, to_chars yields the shortest digits that read back as the same double,
    // at most 24 characters here, so the buffer cannot run out.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
    std::string out;
    size_t pos = 0;
    // The sign is written at once and skipped, so the layout below deals with the magnitude only.
    // Negative zero keeps its sign and becomes "-0.0".
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const size_t e = sci.find('e');
    std::string digits;
    // Takes the mantissa without its point: "1.2345e+03" gives the digits "12345".
    for (size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus has to be stepped over;
    // otherwise the parse would fail and leave the exponent at 0.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;       // value = 0.digits * 10^kk
    const int k = kk - length;         // value = digits * 10^k
    // Whole numbers of up to 16 digits. 100 arrives as digits "1" with exponent 2, so kk = 3 and k
    // = 2, and the result is "100.0". The ".0" keeps the value recognisable as a float.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 1234.5 has 5 digits and kk = 4, which splits them
        // into "1234" and "5".
        out.append(digits, 0, static_cast<size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(kk), std::string::npos);
    } else if (kk > -5 && kk <= 0) {
        // Small fractions get -kk zeros after the point: 0.05 has digit "5" and kk = -1, giving
        // "0.05". The smallest decade written this way is kk = -4, so 0.00001 is still plain.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        // Everything else uses an exponent without a plus sign or padding: 1e16 has kk = 17 and
        // gives "1e16", and 0.000001 has kk = -5 and gives "1e-6". A single digit gets no point.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string to_json_text(const json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

// ---- Redaction and the size cap -----------------------------------------------------------------

void normalize_separators(std::vector<RedactionRoot>& list, std::string_view root, std::string_view marker) {
    // Registers `root` together with the marker that stands for it in redacted text. The
    // replacement itself happens later, in redact::redact.
    redact::add_root(list, root, marker);
}

std::string redact_path(std::string_view text, const RedactionRoots& roots) {
    // The list is built afresh on each call. The cache folder is optional and is left out when the
    // session has none.
    std::vector<RedactionRoot> list;
    normalize_separators(list, roots.game_folder, "<game>");
    normalize_separators(list, roots.save_folder, "<save>");
    if (roots.cache_folder) normalize_separators(list, *roots.cache_folder, "<cache>");
    return redact::redact(text, std::move(list));
}

// For values known to name a resource, unlike `redact_path`, which takes free text. The result is
// empty or begins with '<': "./bgm/a.ogg" and "/bgm/a.ogg" both become "<game>/bgm/a.ogg".
std::string redact_value(std::string_view text, const RedactionRoots& roots) {
    const std::string redacted = redact_path(text, roots);
    std::string_view rest = inspect::trim_white_space(redacted);
    while (rest.starts_with("./")) rest.remove_prefix(2);
    if (rest.empty()) return {};
    // Text that already starts with a marker such as "<save>" must not get a second one in front.
    if (rest.front() == '<') return std::string(rest);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "<game>/" + std::string(rest);
}

// Returns a view into `text`, so the caller has to keep that string alive until it has copied the
// result.
std::string_view cut_text(std::string_view text) {
    if (text.size() <= kTextCutBytes) return text;
    // text[n] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx)
    // the cut lies inside a character, so n moves back to that character's lead byte and the whole
    // character goes.
    size_t n = kTextCutBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// Trims in two stages and measures the real output text before each, so a document that fits is
// left untouched. The counts elsewhere in the document are not adjusted; they still describe the
// untrimmed data.
void cap_snapshot_size(json& document) {
    if (to_json_text(document).size() <= kSnapshotMaxBytes) return;
    if (document.is_object()) {
        // The mark is set as soon as the first measurement is over the limit, even if the first
        // stage turns out to be enough.
        if (const auto capture = document.find("capture"); capture != document.end() && capture->is_object())
            (*capture)["truncated"] = true;
    }
    if (json* top = find_pointer(document, "/engineSpecific/motionSummary/topPrims"); top && top->is_array())
        keep_first(*top, kTrimmedTopPrims);
    // Serialising again costs a full pass but spares the operations, logs and samples when
    // shortening topPrims was enough.
    if (to_json_text(document).size() <= kSnapshotMaxBytes) return;
    // Operations and log lines keep their tail. The samples are emptied rather than removed, so a
    // reader still finds both objects.
    if (json* ops = find_pointer(document, "/execution/recentOps"); ops && ops->is_array()) keep_last(*ops, kTrimmedTail);
    if (json* logs = find_pointer(document, "/faultContext/recentLogs"); logs && logs->is_array())
        keep_last(*logs, kTrimmedTail);
    if (json* numbers = find_pointer(document, "/data/sampleNumbers"); numbers && numbers->is_object()) numbers->clear();
    if (json* switches = find_pointer(document, "/data/sampleSwitches"); switches && switches->is_object())
        switches->clear();
}

// ---- The document --------------------------------------------------------------------------------

std::string_view encoding_name(lumo::utils::Nls nls) {
    switch (nls) {
        case lumo::utils::Nls::ShiftJIS: return "sjis";
        case lumo::utils::Nls::GBK: return "gbk";
        case lumo::utils::Nls::UTF8: return "utf8";
        case lumo::utils::Nls::Cp949: return "cp949";
        case lumo::utils::Nls::Cp1251: return "cp1251";
    }
    // Reached only when the value matches no enumerator, which a cast from an integer can produce.
    return "sjis";
}

std::string_view renderer_name(std::optional<lumo::gpu::Backend> backend) {
    // This build renders through OpenGL ES only (engine/gpu/gles); a Vulkan device is never made.
    if (backend == lumo::gpu::Backend::Vulkan) return "vulkan";
    // An empty optional compares unequal to Vulkan, so a session without a known backend also
    // reports "gl".
    return "gl";
}

// Produces one list element per call. `next` is the position to resume from and `remaining` the
// number of elements still allowed; both belong to the caller and must be carried unchanged from
// call to call. nullopt means that the budget is spent or the threads have run out.
std::optional<json> thread_state_json(std::span<const ThreadSummary> threads, size_t& next, uint32_t& remaining) {
    static constexpr std::array<std::pair<uint32_t, std::string_view>, 5> kFlags = {{
        {0x01, "running"}, {0x02, "wait"}, {0x04, "sleep"}, {0x08, "text"}, {0x10, "dissolve_wait"},
    }};
    if (remaining == 0) return std::nullopt;
    while (next < threads.size() && threads[next].state == 0) ++next;
    if (next >= threads.size()) return std::nullopt;
    // The cursor moves past the element before returning, otherwise the caller's loop would repeat
    // it. Threads skipped for state 0 use none of the budget.
    const ThreadSummary& t = threads[next++];
    --remaining;
    // All set bits are listed, unlike `wait_reason`, which picks one: state 0x03 gives "running"
    // and "wait".
    json flags = json::array();
    for (const auto& [bit, name] : kFlags)
        if (t.state & bit) flags.push_back(name);
    json stack = json::array();
    for (size_t i = 0; i < t.return_addrs.size() && i < kMaxCallStack; ++i) stack.push_back(hex(t.return_addrs[i]));
    json o = json::object();
    o["id"] = t.index;
    o["cursor"] = t.cursor;
    o["cursorHex"] = hex(t.cursor);
    o["startAddr"] = t.start_addr;
    o["startAddrHex"] = hex(t.start_addr);
    o["stateBits"] = t.state;
    o["stateFlags"] = std::move(flags);
    o["waitMs"] = t.wait_ms;
    o["sleepMs"] = t.sleep_ms;
    o["curStackPos"] = t.cur_stack_pos;
    o["curStackBase"] = t.cur_stack_base;
    o["callStack"] = std::move(stack);
    return o;
}

// Works like `thread_state_json`, with the same cursor and budget. A channel counts when it is
// playing or merely loaded, which is why "loaded" is part of the element.
std::optional<json> audio_track_json(std::span<const ChannelSummary> channels, size_t& next, uint32_t& remaining,
                                     const RedactionRoots& roots) {
    if (remaining == 0) return std::nullopt;
    while (next < channels.size() && !channels[next].playing && !channels[next].loaded) ++next;
    if (next >= channels.size()) return std::nullopt;
    const ChannelSummary& c = channels[next++];
    --remaining;
    json o = channel_fields(c, roots);
    o["loaded"] = c.loaded;
    return o;
}

// The stricter variant: channels that are loaded but silent are passed over, so the list can be
// shorter than the loaded count reported beside it.
std::optional<json> audio_voice_json(std::span<const ChannelSummary> channels, size_t& next, uint32_t& remaining,
                                     const RedactionRoots& roots) {
    if (remaining == 0) return std::nullopt;
    while (next < channels.size() && !channels[next].playing) ++next;
    if (next >= channels.size()) return std::nullopt;
    const ChannelSummary& c = channels[next++];
    --remaining;
    json o = channel_fields(c, roots);
    o["playing"] = true;
    return o;
}

namespace {

// The execution phase, the capture status and the safepoint of the document.
struct PhaseFields {
    std::string_view phase = "booting";
    std::string_view status = "offline";
    std::string_view safepoint = "frame_boundary";
};

// The first matching case wins: a fault hides a halt, a halt hides a pause, and a pause hides a
// wait. For example, a paused session whose VM has halted has phase "halted" with status "paused".
// Without a host and without any of the first three conditions, the defaults "booting" and
// "offline" stand.
PhaseFields phase_fields(const SnapshotInputs& in, const WorldFacts& w, bool waiting) {
    PhaseFields p;
    if (in.fault) {
        p.phase = "faulted";
        p.status = "fault_cached";
        p.safepoint = "fault_handler";
    } else if (w.vm_halt || in.game_exited || w.main_thread_exited) {
        p.phase = "halted";
        p.status = in.paused ? "paused" : in.host_present ? "ok" : "offline";
    } else if (in.paused) {
        p.phase = "paused";
        p.status = "paused";
    } else if (in.host_present && waiting) {
        p.phase = "waiting";
        p.status = "ok";
    } else if (in.host_present) {
        p.phase = "running";
        p.status = "ok";
    }
    return p;
}

// The last 64 log lines, redacted and cut.
json recent_log_lines(const SnapshotInputs& in) {
    json recent_logs = json::array();
    // Skips the oldest lines when there are too many. The test comes before the subtraction
    // because the sizes are unsigned and would wrap.
    const size_t first_line = in.log_lines.size() > kMaxLogLines ? in.log_lines.size() - kMaxLogLines : 0;
    for (size_t i = first_line; i < in.log_lines.size(); ++i) {
        // Redaction comes before the cut: a folder path split by the cut might no longer be
        // recognised, and markers change the length that the cut has to limit.
        const std::string redacted = redact_path(in.log_lines[i], in.roots);
        recent_logs.push_back(std::string(cut_text(redacted)));
    }
    return recent_logs;
}

}  // namespace

json build_engine_state(const SnapshotInputs& in, const WorldFacts* world) {
    // The globals are process-wide: they are reported with or without a world.
    const lumo::app::nodwell_host::GlobalSummary globals = lumo::app::nodwell_host::globals_summary();
    // Stands in for a missing world, so the code below can read `w` without null checks and the
    // document keeps the same sections.
    static const WorldFacts kNoWorld{};
    const WorldFacts& w = world ? *world : kNoWorld;

    const json script_value = in.script.empty() ? json(nullptr) : json(redact_value(in.script, in.roots));
    // `current_thread` is matched against each thread's own index, not used as a position in the
    // list. When nothing matches, the program counter is 0, the wait state null and the call stack
    // empty.
    const ThreadSummary* current = nullptr;
    for (const ThreadSummary& t : w.threads) {
        if (t.index == w.current_thread) {
            current = &t;
            break;
        }
    }
    const std::optional<std::string_view> current_wait = current ? wait_reason(current->state) : std::nullopt;
    json recent_logs = recent_log_lines(in);

    json last_error_code = nullptr;
    json last_error_message = nullptr;
    // Only one cause is reported, in the order fault, VM halt, stopped script. A VM halt has a
    // code but no text, so its message stays null.
    if (in.fault) {
        last_error_code = "runtime_fault";
        const std::string redacted = redact_path(*in.fault, in.roots);
        last_error_message = std::string(cut_text(redacted));
    } else if (w.vm_halt) {
        last_error_code = "vm_halted";
    } else if (in.script_stop) {
        last_error_code = "script_thread_stopped";
        last_error_message = std::string(cut_text(redact_path(*in.script_stop, in.roots)));
    }

    const PhaseFields phase_info = phase_fields(in, w, current_wait.has_value());
    const std::string_view phase = phase_info.phase, status = phase_info.status, safepoint = phase_info.safepoint;

    json capture = json::object();
    capture["status"] = status;
    capture["timestampMs"] = timestamp_ms();
    capture["safepoint"] = safepoint;
    capture["truncated"] = false;

    json call_stack = json::array();
    if (current) {
        for (size_t i = 0; i < current->return_addrs.size() && i < kMaxCallStack; ++i) {
            // Each inner pair begins with a string, so nlohmann::json reads the braces as an
            // object rather than an array of arrays.
            call_stack.push_back(
                {{"script", script_value}, {"label", nullptr}, {"pc", current->return_addrs[i]}, {"line", 0}});
        }
    }
    json recent_ops = json::array();
    for (size_t i = 0; i < w.recent_ops.size() && i < kMaxRecentOps; ++i) {
        const OpFacts& op = w.recent_ops[i];
        json o = json::object();
        o["script"] = script_value;
        o["pc"] = op.cursor;
        o["line"] = 0;
        o["op"] = op.text;
        o["threadId"] = op.thread;
        o["opcode"] = op.opcode;
        o["syscall"] = optional_text(op.syscall);
        recent_ops.push_back(std::move(o));
    }
    json execution = json::object();
    execution["phase"] = phase;
    execution["frameCount"] = in.frame_count;
    execution["stepCount"] = in.step_count;
    execution["activeScript"] = script_value;
    execution["activeLabel"] = fmt::format("thread_{}", w.current_thread);
    execution["programCounter"] = current ? current->cursor : 0;
    execution["lineNumber"] = 0;
    execution["waitState"] = current_wait ? json(*current_wait) : json(nullptr);
    execution["callStack"] = std::move(call_stack);
    execution["recentOps"] = std::move(recent_ops);

    json switches = json::object();
    {
        // The names are copied and sorted so that the ones chosen under the limit do not depend on
        // the order in which they were collected.
        std::vector<std::string> global_names = globals.switches;
        std::vector<std::string> flag_names = w.flags.items;
        std::sort(global_names.begin(), global_names.end());
        std::sort(flag_names.begin(), flag_names.end());
        for (const auto* names : {&global_names, &flag_names}) {
            for (const std::string& name : *names) {
                // The limit covers both lists together, and global names go first, so flag names
                // only fill what is left. The break leaves the inner loop only; for a full map the
                // second list then stops at its first name. A name found in both lists takes a
                // single slot.
                if (switches.size() >= kMaxSamples) break;
                switches[name] = true;
            }
        }
    }
    json numbers = json::object();
    for (const auto& [name, value] : globals.numbers) {
        if (numbers.size() >= kMaxSamples) break;
        numbers[name] = value;
    }
    json data = json::object();
    data["redactionPolicy"] = "safe_primitives_only";
    data["flagCount"] = w.flags.bit_count;
    data["nonZeroFlagCount"] = w.flags.set_count;
    // True booleans count as numeric variables here, alongside integers and floats.
    data["numericVarCount"] = globals.int_count + globals.float_count + globals.true_count;
    data["stringVarCount"] = globals.string_count;
    data["bankDigests"] = {{"globalsNumericBool", globals.digest}, {"flags", w.flags.digest}};
    data["sampleSwitches"] = std::move(switches);
    data["sampleNumbers"] = std::move(numbers);

    const uint64_t bgm_loaded = count_loaded(w.bgm), bgm_playing = count_playing(w.bgm);
    const uint64_t se_loaded = count_loaded(w.se), se_playing = count_playing(w.se);
    json media = json::object();
    media["logicalWidth"] = in.canvas_width;
    media["logicalHeight"] = in.canvas_height;
    media["renderer"] = renderer_name(in.gpu_backend);
    // The full number of visible prims, while topPrims below lists at most `kMaxTopPrims` of them.
    media["activeLayers"] = w.visible_prims.size();
    media["loadedTextures"] = w.loaded_textures;
    media["audioVoicesLoaded"] = bgm_loaded + se_loaded;
    media["audioVoicesPlaying"] = bgm_playing + se_playing;
    media["moviePlaying"] = w.movie_playing;
    media["choiceCount"] = 0;

    json io = json::object();
    io["mountedArchives"] = w.packs;
    io["encoding"] = optional_text(in.encoding_name);
    io["compatibilityProfile"] = in.text_history_script ? json("early_engine") : json(nullptr);
    json missing = json::array();
    for (size_t i = 0; i < w.missing_paths.size() && i < kMaxMissingPaths; ++i)
        missing.push_back(redact_value(w.missing_paths[i], in.roots));
    io["missingResources"] = std::move(missing);

    json unimplemented = json::object();
    for (size_t i = 0; i < w.missing_syscalls.size() && i < kMaxMissingSyscalls; ++i)
        unimplemented[w.missing_syscalls[i].first] = w.missing_syscalls[i].second;
    json fault_context = json::object();
    fault_context["lastErrorCode"] = std::move(last_error_code);
    fault_context["lastErrorMessage"] = std::move(last_error_message);
    fault_context["unimplementedOps"] = std::move(unimplemented);
    fault_context["recentLogs"] = std::move(recent_logs);

    // engineSpecific
    json fibers = json::array();
    {
        size_t next = 0;
        // The budget bounds the list even when the world has far more active threads.
        uint32_t remaining = kMaxListElements;
        while (auto element = thread_state_json(w.threads, next, remaining)) fibers.push_back(std::move(*element));
    }
    json global_summary = json::object();
    global_summary["noneVolatileCount"] = globals.non_volatile;
    global_summary["volatileCount"] = globals.volatile_count;
    global_summary["nonNilCount"] = globals.non_nil_count;
    global_summary["intCount"] = globals.int_count;
    global_summary["floatCount"] = globals.float_count;
    global_summary["boolTrueCount"] = globals.true_count;
    global_summary["stringCount"] = globals.string_count;
    global_summary["tableCount"] = globals.table_count;
    global_summary["numericBoolDigest"] = globals.digest;

    json flag_summary = json::object();
    flag_summary["slotCount"] = w.flags.bit_count;
    flag_summary["activeCount"] = w.flags.set_count;
    flag_summary["digest"] = w.flags.digest;

    json top_prims = json::array();
    for (size_t i = 0; i < w.visible_prims.size() && i < kMaxTopPrims; ++i) {
        const PrimFacts& p = w.visible_prims[i];
        json o = json::object();
        o["id"] = p.id;
        o["kind"] = p.kind;
        o["textureId"] = p.graph_id;
        o["textureName"] = p.texture_name ? json(redact_value(*p.texture_name, in.roots)) : json(nullptr);
        o["x"] = p.x;
        o["y"] = p.y;
        o["z"] = p.z;
        o["w"] = p.w;
        o["h"] = p.h;
        o["alpha"] = p.alpha;
        o["draw"] = true;
        top_prims.push_back(std::move(o));
    }
    json motion = json::object();
    motion["rootPrim"] = w.root_prim ? json(*w.root_prim) : json(nullptr);
    motion["customRootPrimId"] = w.custom_root;
    motion["activeVisiblePrimCount"] = w.visible_prims.size();
    motion["topPrims"] = std::move(top_prims);

    json bgm_tracks = json::array();
    json se_tracks = json::array();
    {
        size_t next = 0;
        uint32_t remaining = kMaxListElements;
        while (auto e = audio_track_json(w.bgm, next, remaining, in.roots)) bgm_tracks.push_back(std::move(*e));
        // The second list starts over with its own cursor and budget. Keeping the old cursor would
        // skip the first sound effect channels.
        next = 0;
        remaining = kMaxListElements;
        while (auto e = audio_voice_json(w.se, next, remaining, in.roots)) se_tracks.push_back(std::move(*e));
    }
    json audio = json::object();
    audio["bgm"] = {{"loaded", bgm_loaded}, {"playing", bgm_playing}, {"activeTracks", std::move(bgm_tracks)}};
    audio["se"] = {{"loaded", se_loaded}, {"playing", se_playing}, {"activeTracks", std::move(se_tracks)}};

    json video = json::object();
    video["playing"] = w.movie_playing;
    video["loaded"] = w.movie_loaded;
    video["frameReady"] = w.movie_frame_ready;
    // A movie flagged modal is reported as such only while it is playing.
    video["modal"] = w.movie_playing && w.movie_modal;

    json specific = json::object();
    specific["currentThread"] = w.current_thread;
    specific["fibers"] = std::move(fibers);
    specific["globalSummary"] = std::move(global_summary);
    specific["flagSummary"] = std::move(flag_summary);
    specific["motionSummary"] = std::move(motion);
    specific["audio"] = std::move(audio);
    specific["video"] = std::move(video);
    specific["save"] = in.saves;
    specific["globalSaves"] = in.global_saves;
    specific["warnings"] = in.warnings;
    specific["errors"] = in.errors;
    specific["mainThreadExited"] = w.main_thread_exited;
    specific["halted"] = w.vm_halt;
    specific["engineDialogOpen"] = in.engine_dialog_open;

    json root = json::object();
    root["schema"] = kSchema;
    root["engineId"] = kEngineId;
    root["engineVariant"] = kEngineVariant;
    root["engineVersion"] = in.engine_version;
    root["abiVersion"] = 1;
    root["capture"] = std::move(capture);
    root["execution"] = std::move(execution);
    root["data"] = std::move(data);
    root["media"] = std::move(media);
    root["io"] = std::move(io);
    root["faultContext"] = std::move(fault_context);
    root["engineSpecific"] = std::move(specific);
    // Has to come last: it finds the sections by their path from the root and measures the
    // complete text.
    cap_snapshot_size(root);
    return root;
}

// ---- The entry ------------------------------------------------------------------------------------

SnapshotInputs snapshot_inputs(const EngineStateInputs& session) {
    SnapshotInputs in;
    // The three reads are separate, so a warning logged by another thread in between can appear in
    // the counters but not in the copied lines. Without a log the fields keep their defaults.
    if (session.session_log) {
        in.log_lines = session.session_log->lines();
        in.warnings = session.session_log->warnings();
        in.errors = session.session_log->errors();
    }
    in.engine_version = session.engine_version;
    in.script = session.script;
    in.roots = session.roots;
    // Left unset when no encoding was detected, which makes io.encoding null instead of a guessed
    // name.
    if (session.detected_encoding) in.encoding_name = std::string(encoding_name(*session.detected_encoding));
    in.saves = session.saves;
    in.global_saves = session.global_saves;
    in.fault = session.fault;
    in.script_stop = session.script_stop;
    in.paused = session.paused;
    in.game_exited = session.game_exited;
    in.text_history_script = session.text_history_script;
    // A session without engine facts keeps `host_present` at its default, and `phase_fields`
    // chooses between "offline" and "ok" on that flag.
    if (session.engine) {
        const EngineFacts& e = *session.engine;
        in.host_present = true;
        in.canvas_width = e.canvas_width;
        in.canvas_height = e.canvas_height;
        in.step_count = e.steps;
        in.frame_count = e.frame_sequence;
        in.engine_dialog_open = e.engine_dialog_open;
        in.gpu_backend = e.gpu_backend;
    }
    return in;
}

json engine_state_document(const EngineStateInputs& session) {
    const SnapshotInputs inputs = snapshot_inputs(session);
    // World facts are used only together with engine facts; a world without an engine is treated
    // as absent.
    if (session.engine && session.world) return build_engine_state(inputs, &*session.world);
    return build_engine_state(inputs, nullptr);
}

// Returns the text length without the terminator, -1 for a null session, or -2 when `buffer` is
// null or too small. `needed` includes the terminator and is set in the -2 case too, so a caller
// can ask for the size first. Each call builds a new document, whose length may differ from the
// last one, so a caller should be ready for -2 again.
int32_t engine_state_json(const EngineStateInputs* session, char* buffer, size_t capacity, uint64_t& needed) {
    needed = 0;
    if (!session) return -1;
    const std::string text = to_json_text(engine_state_document(*session));
    needed = static_cast<uint64_t>(text.size()) + 1;
    // Equality fails as well, because the terminator needs a byte: a text of 10 bytes needs a
    // capacity of 11. Nothing is written to the buffer in this case.
    if (!buffer || text.size() >= capacity) return -2;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // Clamped because the return type cannot hold a larger length; `needed` still carries the
    // exact size.
    return text.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(text.size());
}

}  // namespace ndlumo::machine_state
