// The memory the tools may use, on Windows.

#include <windows.h>

#include "tool_runner/memory_budget.h"

namespace {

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
        keep_least(budget.resident, status.ullAvailPhys);
    }
    // The limits of the job we are in (a host's), which hold our tools as well: the whole job's
    // memory (the safety margin covers what we and the host use of it), and each process's.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits, nullptr)) {
        const DWORD flags = limits.BasicLimitInformation.LimitFlags;
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
            keep_least(budget.resident, limits.JobMemoryLimit);
        }
        if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
            keep_least(budget.resident, limits.ProcessMemoryLimit);
        }
    }
    return budget;
}
