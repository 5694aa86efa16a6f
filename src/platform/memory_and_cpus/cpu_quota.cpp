// The CPUs that a control group's CPU quota amounts to, from its files' texts.

#include "platform/memory_and_cpus/cpu_quota.h"

#include <cstdint>
#include <sstream>

namespace {

std::optional<unsigned> cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return std::nullopt;
    }
    const long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<long long>(cpus, 1 << 20));
}

}  // namespace

std::optional<unsigned> cpus_of_v2_quota(const std::string& cpu_max_text) {
    std::istringstream fields(cpu_max_text);
    long long quota = 0;
    long long period = 0;
    if (!(fields >> quota >> period)) {
        return std::nullopt;  // "max", or nothing to read
    }
    return cpus_of(quota, period);
}

std::optional<unsigned> cpus_of_v1_quota(const std::string& quota_text,
                                         const std::string& period_text) {
    long long quota = 0;
    long long period = 0;
    if (!(std::istringstream(quota_text) >> quota) ||
        !(std::istringstream(period_text) >> period)) {
        return std::nullopt;
    }
    return cpus_of(quota, period);
}
