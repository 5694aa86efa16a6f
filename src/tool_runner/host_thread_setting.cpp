// The host's own OMP_NUM_THREADS, kept as the most threads the tools run.

#include "tool_runner/host_thread_setting.h"

#include <cstdlib>

std::optional<unsigned> thread_setting_of(const std::string& text) {
    const std::string first = text.substr(0, text.find(','));
    if (first.empty() || first.size() > 6 ||
        first.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto value = static_cast<unsigned>(std::stoul(first));
    return value > 0 ? std::optional<unsigned>(value) : std::nullopt;
}

std::optional<unsigned> host_thread_setting() {
    // Read once, at the first call, which comes before the program sets its own.
    static const std::optional<unsigned> setting = [] {
        const char* value = std::getenv("OMP_NUM_THREADS");
        return value != nullptr ? thread_setting_of(value) : std::nullopt;
    }();
    return setting;
}
