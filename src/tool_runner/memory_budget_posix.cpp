// The memory the tools may use, on Linux.

#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tool_runner/memory_budget.h"

namespace {

// A limit this large is none (cgroup v1 writes its "no limit" as a number near 2^63).
constexpr std::uint64_t no_limit = std::uint64_t{1} << 60;

void keep_least(std::optional<std::uint64_t>& least, std::uint64_t bytes) {
    if (bytes < no_limit && (!least || bytes < *least)) {
        least = bytes;
    }
}

// The number a control file holds; nothing for "max", a missing file or anything else.
std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (!(file >> value)) {
        return std::nullopt;
    }
    return value;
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

// What is left under the limits of the group and of every group above it, up to the mount.
void keep_group_room(std::optional<std::uint64_t>& least, const std::string& mount,
                     std::string group, const char* limit_file, const char* usage_file) {
    while (true) {
        const std::string folder = mount + group;
        const std::optional<std::uint64_t> limit = read_number(folder + "/" + limit_file);
        const std::optional<std::uint64_t> usage = read_number(folder + "/" + usage_file);
        if (limit && usage) {
            keep_least(least, *limit > *usage ? *limit - *usage : 0);
        }
        if (group.empty() || group == "/") {
            return;
        }
        group = group.substr(0, group.rfind('/'));
    }
}

// The control groups the program is in (/proc/self/cgroup): "0::/path" (v2), or
// "N:memory:/path" (v1, where the memory controller may share its line with others).
void keep_control_group_room(std::optional<std::uint64_t>& least) {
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
                keep_group_room(least, mount, group, "memory.max", "memory.current");
            }
        } else if (controllers.find(",memory,") != std::string::npos) {
            keep_group_room(least, "/sys/fs/cgroup/memory", group, "memory.limit_in_bytes",
                            "memory.usage_in_bytes");
        }
    }
}

}  // namespace

MemoryBudget memory_budget() {
    MemoryBudget budget;
    if (const std::optional<std::uint64_t> available = meminfo_bytes("MemAvailable")) {
        keep_least(budget.resident, *available);
    }
    keep_control_group_room(budget.resident);
    rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        keep_least(budget.address_space, static_cast<std::uint64_t>(address_space.rlim_cur));
    }
    return budget;
}
