// How many threads the tools may run, on Linux.

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/memory_and_cpus/control_group_folders.h"
#include "platform/memory_and_cpus/cpu_quota.h"
#include "tool_runner/host_thread_setting.h"
#include "tool_runner/tool_runner.h"

unsigned tool_thread_count() {
    unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
    // The CPUs the program may run on (taskset, a scheduler's CPU set), which its tools inherit.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        threads = std::min(threads, static_cast<unsigned>(CPU_COUNT(&allowed)));
    }
    // The least CPU quota of the groups the program is in.
    visit_own_control_group_folders(
        "cpu", [&threads](const std::string& folder, ControlGroupVersion version) {
            const std::optional<unsigned> cpus =
                version == ControlGroupVersion::v1
                    ? cpus_of_v1_quota(control_group_file_text(folder + "/cpu.cfs_quota_us"),
                                       control_group_file_text(folder + "/cpu.cfs_period_us"))
                    : cpus_of_v2_quota(control_group_file_text(folder + "/cpu.max"));
            if (cpus) {
                threads = std::min(threads, *cpus);
            }
        });
    // The host's own OMP_NUM_THREADS, where it asks for fewer.
    if (const std::optional<unsigned> host = host_thread_setting()) {
        threads = std::min(threads, *host);
    }
    return std::max(threads, 1u);
}
