// How many threads the tools may run, on Windows.

#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

#include "tool_runner/host_thread_setting.h"
#include "tool_runner/tool_runner.h"

unsigned tool_thread_count() {
    const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    unsigned threads = hardware;
    // The processors the program may run on (start /affinity, a host's mask), which its tools
    // inherit.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        threads = std::min(threads, static_cast<unsigned>(
                                        std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count()));
    }
    // A hard CPU rate limit of a job the program is in: a share of every processor's time, in
    // hundredths of a percent.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                  nullptr) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0 && rate.CpuRate > 0) {
        const unsigned long long share = std::min<unsigned long long>(rate.CpuRate, 10000);
        threads = std::min(threads, static_cast<unsigned>((share * hardware + 9999) / 10000));
    }
    // The host's own OMP_NUM_THREADS, where it asks for fewer.
    if (const std::optional<unsigned> host = host_thread_setting()) {
        threads = std::min(threads, *host);
    }
    return std::max(threads, 1u);
}
