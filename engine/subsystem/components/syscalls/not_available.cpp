#include "engine/subsystem/components/syscalls/not_available.h"

#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::not_available";

constexpr std::string_view kNames[] = {
    // text
    "TextBuff", "TextClear", "TextColor", "TextFont", "TextFontCount", "TextFontGet", "TextFontName",
    "TextFontSet", "TextFormat", "TextFunction", "TextOutSize", "TextPause", "TextPos", "TextPrint",
    "TextReprint", "TextRepaint", "TextShadowDist", "TextSize", "TextSkip", "TextSpace", "TextSpeed",
    "TextSuspendChr", "TextTest", "TextHyphenation",
};

}  // namespace

std::span<const std::string_view> not_available_syscall_names() { return kNames; }

Result<Variant> NotAvailableSyscall::call(World&, const SyscallArgs&) const {
    LOG_DEBUG(kTarget, "{}: not available yet", name_);
    return Variant();
}

}  // namespace lumo::subsystem::components::syscalls
