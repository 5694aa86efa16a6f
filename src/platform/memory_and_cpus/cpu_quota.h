#pragma once

#include <optional>
#include <string>

// The CPUs a control group's CPU quota amounts to, rounded up (a quota of 1.5 CPUs runs two
// threads, each for part of the time), from the texts of its files: cgroup v2's cpu.max
// ("<quota> <period>", or "max <period>" for none), or v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us. Nothing where there is no quota or a text cannot be read.
std::optional<unsigned> cpus_of_v2_quota(const std::string& cpu_max_text);
std::optional<unsigned> cpus_of_v1_quota(const std::string& quota_text,
                                         const std::string& period_text);
