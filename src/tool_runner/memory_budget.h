#pragma once

#include <cstdint>
#include <optional>

// The memory the tools may use now, as the system limits it; nothing where no limit is known.
struct MemoryBudget {
    // What a tool may fill: the physical memory available (Linux: MemAvailable; Windows:
    // GlobalMemoryStatusEx), within what is left of the control group's limit (cgroup v2 or v1,
    // the page cache the kernel takes back on demand counted as free) and of the memory limits
    // of any job the program is in (Windows).
    std::optional<std::uint64_t> resident;
    // What each tool may reserve: the address-space and data limits it inherits (RLIMIT_AS,
    // RLIMIT_DATA).
    std::optional<std::uint64_t> address_space;
};

MemoryBudget memory_budget();
