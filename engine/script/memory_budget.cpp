#include "engine/script/memory_budget.h"

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::script {

void set_script_memory_budget(uint64_t bytes) noexcept {
    memory_detail::g_script_budget.store(bytes == 0 ? kDefaultScriptMemoryBudget : bytes, std::memory_order_relaxed);
}

std::string memory_budget_message(uint64_t more) {
    const uint64_t budget = script_memory_budget();
    // Budgets below a mebibyte (tests) are given in bytes.
    const std::string size = budget % (uint64_t{1} << 20) == 0 ? fmt::format("{} MiB", budget >> 20)
                                                                : fmt::format("{} bytes", budget);
    return fmt::format("script memory budget of {} exceeded: the script holds {} bytes and needs {} more", size,
                       script_memory_in_use(), more);
}

}  // namespace lumo::script
