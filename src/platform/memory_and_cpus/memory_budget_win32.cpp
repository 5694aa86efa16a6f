// The memory the tools may use, on Windows.

#include <windows.h>

#include "platform/memory_and_cpus/memory_budget.h"

namespace {

// JOBOBJECT_MEMORY_USAGE_INFORMATION (Windows 10 and later), which the cross compiler's headers
// may lack.
constexpr auto job_memory_usage_information = static_cast<JOBOBJECTINFOCLASS>(28);
struct JobMemoryUsage {
    ULONG64 job_memory;
    ULONG64 peak_job_memory_used;
};

void keep_least(std::optional<std::uint64_t>& least, std::uint64_t bytes) {
    if (!least || bytes < *least) {
        least = bytes;
    }
}

}  // namespace

MemoryBudget memory_budget() {
    MemoryBudget budget;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        // What is free, and what the system can still commit (its page file's headroom): a
        // fusion needs both.
        keep_least(budget.resident, status.ullAvailPhys);
        keep_least(budget.resident, status.ullAvailPageFile);
    }
    // The limits of the job we are in (a host's), which hold our tools as well: the whole job's
    // memory less what the job has committed now (Windows 10 and later tell; earlier ones only
    // its peak, which is then taken), and each process's.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits, nullptr)) {
        const DWORD flags = limits.BasicLimitInformation.LimitFlags;
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
            std::uint64_t committed = limits.PeakJobMemoryUsed;
            JobMemoryUsage usage{};
            if (QueryInformationJobObject(nullptr, job_memory_usage_information, &usage,
                                          sizeof usage, nullptr)) {
                committed = usage.job_memory;
            }
            const std::uint64_t limit = limits.JobMemoryLimit;
            keep_least(budget.resident, limit > committed ? limit - committed : 0);
        }
        if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
            keep_least(budget.resident, limits.ProcessMemoryLimit);
        }
    }
    return budget;
}

std::optional<std::uint64_t> inherited_address_space_limit() {
    return std::nullopt;
}

std::uint64_t largest_block_a_tool_heap_reuses(bool /*keeps_freed_memory: glibc's alone*/) {
    return std::uint64_t{1016} << 10;
}
