// The memory the tools may use, on Linux.

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/memory_and_cpus/control_group_folders.h"
#include "platform/memory_and_cpus/memory_budget.h"

namespace {

// A limit this large is none (cgroup v1 writes its "no limit" as a number near 2^63).
constexpr std::uint64_t no_limit = std::uint64_t{1} << 60;

void keep_least(std::optional<std::uint64_t>& least, std::uint64_t bytes) {
    if (bytes < no_limit && (!least || bytes < *least)) {
        least = bytes;
    }
}

std::optional<std::uint64_t> meminfo_bytes(const std::string& field) {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            std::uint64_t kilobytes = 0;
            if (value >> kilobytes) {
                return kilobytes * 1024;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

MemoryBudget memory_budget() {
    MemoryBudget budget;
    if (const std::optional<std::uint64_t> available = meminfo_bytes("MemAvailable")) {
        keep_least(budget.resident, *available);
        keep_least(budget.resident_once_written_out, *available);
    }
    // Every group's limit holds the tools; the first one with a limit is the one the run draws on.
    visit_own_control_group_folders("memory", [&budget](const std::string& folder,
                                                        ControlGroupVersion version) {
        const bool v1 = version == ControlGroupVersion::v1;
        const std::string stat = control_group_file_text(folder + "/memory.stat");
        const std::optional<std::uint64_t> room = control_group_room(
            version,
            control_group_file_text(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max")),
            control_group_file_text(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current")),
            stat);
        if (room) {
            keep_least(budget.resident, *room);
            keep_least(budget.resident_once_written_out,
                       *room + control_group_unwritten(version, stat));
            if (budget.limiting_group.empty()) {
                budget.limiting_group = folder;
            }
        }
    });
    budget.address_space = inherited_address_space_limit();
    return budget;
}

std::optional<std::uint64_t> inherited_address_space_limit() {
    // The data limit (ulimit -d) holds the fuser's heap as the address-space limit holds all.
    std::optional<std::uint64_t> least;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            keep_least(least, static_cast<std::uint64_t>(limit.rlim_cur));
        }
    }
    return least;
}

std::uint64_t largest_block_a_tool_heap_reuses(bool keeps_freed_memory) {
    return keeps_freed_memory ? kept_heap_threshold : std::uint64_t{32} << 20;
}
