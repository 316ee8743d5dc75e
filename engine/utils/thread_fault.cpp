#include "engine/utils/thread_fault.h"

#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::utils {

void log_thread_fault(std::string_view target, std::string_view message) noexcept {
    try {
        Logger::instance().write(LogLevel::Error, target, message);
    } catch (...) {
        // The report itself failed (no memory for a sink's line): the thread's own error state is all
        // that is left, and its caller keeps it.
    }
}

}  // namespace lumo::utils
