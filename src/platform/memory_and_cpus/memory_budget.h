#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
    // The memory control group whose limit holds the run: the nearest one with a limit, from the
    // run's own group up ("<its folder under /sys/fs/cgroup>"), which every process in it draws
    // on; empty where none does (and on Windows).
    std::string limiting_group = "";
    // What a tool could fill once the files written so far are on disk: a memory group's pages
    // still to be written out count as used until then (Linux; nothing elsewhere).
    std::optional<std::uint64_t> resident_once_written_out = std::nullopt;
};

MemoryBudget memory_budget();

// The least of the address-space and data limits the tools inherit (RLIMIT_AS, RLIMIT_DATA);
// nothing where neither is set (and on Windows, which has neither).
std::optional<std::uint64_t> inherited_address_space_limit();

// The largest block that a tool's heap keeps for reuse once it is freed; larger ones are mapped
// afresh, their pages zeroed by the system, each time they are taken. glibc: its highest
// threshold for mapping a block on its own, 32 MiB on a 64-bit machine, which it rises to once a
// block that size is freed. Windows' heap: about 1 MiB, above which it takes each block from
// VirtualAlloc and gives it back when freed.
// With keeps_freed_memory, the same for a tool told to keep what it frees (glibc: its thresholds
// at kept_heap_threshold; Windows' heap has no such setting).
std::uint64_t largest_block_a_tool_heap_reuses(bool keeps_freed_memory = false);
constexpr std::uint64_t kept_heap_threshold = std::uint64_t{4} << 30;
