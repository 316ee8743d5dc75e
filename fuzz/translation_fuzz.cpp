// The translation state's inputs from outside: the host's overlay and submission documents and the
// script's byte code read ahead for upcoming lines. The first byte picks the input; a few documents
// run against one record so that requests, replies and generations meet. Checks:
// - nothing crashes, and the queue, batches and upcoming lines stay within their bounds;
// - a published request is always valid JSON, and is published only while requests are live.
#include "engine/subsystem/resources/text_manager/translation/translation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = lumo::subsystem::resources::text_manager;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_bounds(const text::Translation& t) {
    check(t.queue.size() <= text::kTranslationQueueLimit);
    if (t.pending_batch) check(!t.pending_batch->items.empty() && t.pending_batch->items.size() <= text::kTranslationBatchLimit);
    if (t.pending_unit) check(t.pending_unit->next.size() <= text::kTranslationNextLimit);
    if (!t.request_json.empty()) {
        check(t.enabled && t.shown);
        check(nlohmann::json::accept(t.request_json));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    text::Translation t;
    t.set_mode(true, true, 0);
    switch (data[0] % 3) {
        case 0: (void)t.load_overlay(rest); break;
        case 1: {
            // Documents split at NUL bytes, between lines noted and texts queued.
            size_t start = 0;
            for (int n = 0; start <= rest.size() && n < 16; ++n) {
                size_t end = rest.find('\0', start);
                if (end == std::string_view::npos) end = rest.size();
                const std::string_view doc = rest.substr(start, end - start);
                t.note_line(doc.substr(0, 40), doc.size() > 40 ? std::optional(doc.substr(40, 8)) : std::nullopt, {});
                t.queue_text(doc.substr(0, 20), static_cast<uint8_t>(n % 4));
                (void)t.submit(doc);
                check_bounds(t);
                start = end + 1;
            }
            break;
        }
        default: {
            auto code = std::make_shared<std::vector<uint8_t>>(rest.begin(), rest.end());
            const uint32_t offset = size > 3 ? data[1] | (uint32_t{data[2]} << 8) : 0;
            const text::ScriptLookahead lookahead{code, code->size(), lumo::utils::Nls::ShiftJIS};
            const auto lines = text::Translation::upcoming_lines(lookahead, offset, "", 4);
            check(lines.size() <= 4);
            t.note_line("A printed line", std::nullopt, lines);
            break;
        }
    }
    check_bounds(t);
    (void)t.display_text(rest.substr(0, 64), true);
    return 0;
}
