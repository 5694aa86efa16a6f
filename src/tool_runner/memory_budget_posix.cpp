// The memory the tools may use, on Linux.

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tool_runner/control_group_room.h"
#include "tool_runner/memory_budget.h"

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

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What is left under the limits of the group and of every group above it, up to the mount; the
// first group with a limit is the one that holds the run.
void keep_group_room(MemoryBudget& budget, const std::string& mount, std::string group,
                     ControlGroupVersion version) {
    const bool v1 = version == ControlGroupVersion::v1;
    while (true) {
        const std::string folder = mount + group;
        const std::optional<std::uint64_t> room = control_group_room(
            version, file_text(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max")),
            file_text(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current")),
            file_text(folder + "/memory.stat"));
        if (room) {
            keep_least(budget.resident, *room);
            if (budget.limiting_group.empty()) {
                budget.limiting_group = folder;
            }
        }
        if (group.empty() || group == "/") {
            return;
        }
        group = group.substr(0, group.rfind('/'));
    }
}

// The control groups the program is in (/proc/self/cgroup): "0::/path" (v2), or
// "N:memory:/path" (v1, where the memory controller may share its line with others).
void keep_control_group_room(MemoryBudget& budget) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string group = line.substr(second + 1);
        if (controllers == ",,") {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                keep_group_room(budget, mount, group, ControlGroupVersion::v2);
            }
        } else if (controllers.find(",memory,") != std::string::npos) {
            keep_group_room(budget, "/sys/fs/cgroup/memory", group, ControlGroupVersion::v1);
        }
    }
}

}  // namespace

MemoryBudget memory_budget() {
    MemoryBudget budget;
    if (const std::optional<std::uint64_t> available = meminfo_bytes("MemAvailable")) {
        keep_least(budget.resident, *available);
    }
    keep_control_group_room(budget);
    // The data limit (ulimit -d) holds the fuser's heap as the address-space limit holds all.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            keep_least(budget.address_space, static_cast<std::uint64_t>(limit.rlim_cur));
        }
    }
    return budget;
}
