// How many threads the tools may run, on Linux.

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tool_runner/cpu_quota.h"
#include "tool_runner/tool_runner.h"

namespace {

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The least quota of the group and of every group above it, up to the mount.
void keep_least_quota(unsigned& threads, const std::string& mount, std::string group, bool v1) {
    while (true) {
        const std::string folder = mount + group;
        const std::optional<unsigned> cpus =
            v1 ? cpus_of_v1_quota(file_text(folder + "/cpu.cfs_quota_us"),
                                  file_text(folder + "/cpu.cfs_period_us"))
               : cpus_of_v2_quota(file_text(folder + "/cpu.max"));
        if (cpus) {
            threads = std::min(threads, *cpus);
        }
        if (group.empty() || group == "/") {
            return;
        }
        group = group.substr(0, group.rfind('/'));
    }
}

// The CPU quotas of the control groups the program is in (/proc/self/cgroup): "0::/path" (v2),
// or "N:cpu,cpuacct:/path" (v1, mounted under the controllers' names or under "cpu").
void keep_control_group_quota(unsigned& threads) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string listed = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (listed.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                keep_least_quota(threads, mount, group, false);
            }
        } else if (("," + listed + ",").find(",cpu,") != std::string::npos) {
            keep_least_quota(threads, "/sys/fs/cgroup/" + listed, group, true);
            if (listed != "cpu") {
                keep_least_quota(threads, "/sys/fs/cgroup/cpu", group, true);
            }
        }
    }
}

}  // namespace

unsigned tool_thread_count() {
    unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
    // The CPUs the program may run on (taskset, a scheduler's CPU set), which its tools inherit.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        threads = std::min(threads, static_cast<unsigned>(CPU_COUNT(&allowed)));
    }
    keep_control_group_quota(threads);
    return std::max(threads, 1u);
}
