#include "engine/subsystem/components/syscalls/not_available.h"

#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::not_available";

constexpr std::string_view kNames[] = {
    // sound and music
    "SoundPlay", "SoundStop", "SoundLoad", "SoundMasterVol", "SoundType", "SoundTypeVol", "SoundVol",
    "SoundPan", "AudioLoad", "AudioLoad2", "AudioPlay", "AudioStop", "AudioState", "AudioType", "AudioVol",
    // movie
    "Movie", "MoviePlay", "MovieState", "MovieStop",
    // save and load
    "SaveCreate", "SaveThumbSize", "SaveWrite", "SaveData", "Load", "LoadFile", "LoadQuick", "QuickCopy",
    "QuickState", "SaveFile", "SaveQuick",
    // legacy tables
    "ChrAdd", "ChrGetRGB", "ChrGetVol", "ConfigDisplay", "ConfigEtc", "ConfigSet", "ConfigSound", "SaveName",
    "TextDataGet", "TextDataSet", "TextHistory",
};

}  // namespace

std::span<const std::string_view> not_available_syscall_names() { return kNames; }

Result<Variant> NotAvailableSyscall::call(World&, const SyscallArgs&) const {
    LOG_DEBUG(kTarget, "{}: not available yet", name_);
    return Variant();
}

}  // namespace lumo::subsystem::components::syscalls
