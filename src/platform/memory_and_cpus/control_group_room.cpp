// What a memory control group leaves the tools, from its files' texts.

#include "platform/memory_and_cpus/control_group_room.h"

#include <sstream>

namespace {

// A limit this large is none (cgroup v1 writes its "no limit" as a number near 2^63).
constexpr std::uint64_t no_limit = std::uint64_t{1} << 60;

std::optional<std::uint64_t> number_in(const std::string& text) {
    std::istringstream stream(text);
    std::uint64_t value = 0;
    if (!(stream >> value)) {
        return std::nullopt;
    }
    return value;
}

// The value of "key value" on a line of its own; nothing when there is none.
std::optional<std::uint64_t> stat_value(const std::string& stat_text, const std::string& key) {
    std::istringstream lines(stat_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + " ") == 0) {
            return number_in(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> control_group_room(ControlGroupVersion version,
                                                const std::string& limit_text,
                                                const std::string& usage_text,
                                                const std::string& stat_text) {
    const std::optional<std::uint64_t> limit = number_in(limit_text);
    const std::optional<std::uint64_t> usage = number_in(usage_text);
    if (!limit || !usage || *limit >= no_limit) {
        return std::nullopt;
    }
    // File pages on either list go back on demand (the active ones after a step to the inactive
    // list); those still to be written out do not until they are.
    const bool v1 = version == ControlGroupVersion::v1;
    const std::string prefix = v1 ? "total_" : "";
    const std::uint64_t file = stat_value(stat_text, prefix + "active_file").value_or(0) +
                               stat_value(stat_text, prefix + "inactive_file").value_or(0);
    const std::uint64_t unwritten = control_group_unwritten(version, stat_text);
    const std::uint64_t reclaimable = file > unwritten ? file - unwritten : 0;
    const std::uint64_t used = *usage > reclaimable ? *usage - reclaimable : 0;
    return *limit > used ? *limit - used : 0;
}

std::uint64_t control_group_unwritten(ControlGroupVersion version, const std::string& stat_text) {
    const bool v1 = version == ControlGroupVersion::v1;
    return stat_value(stat_text, v1 ? "total_dirty" : "file_dirty").value_or(0) +
           stat_value(stat_text, v1 ? "total_writeback" : "file_writeback").value_or(0);
}
