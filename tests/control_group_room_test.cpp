#include "platform/memory_and_cpus/control_group_room.h"
#include "platform/memory_and_cpus/cpu_quota.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// memory.stat as the kernel writes it (cgroup v1, read on this project's machine; v2 from a
// 6.1 kernel), trimmed of the lines that do not matter here.
const std::string v1_stat =
    "cache 13225984\nrss 2207744\nshmem 13017088\nmapped_file 9928704\ninactive_anon 0\n"
    "active_anon 0\ninactive_file 8192\nactive_file 200704\nunevictable 15224832\n"
    "hierarchical_memory_limit 9223372036854771712\ntotal_cache 524468224\n"
    "total_rss 436080640\ntotal_inactive_anon 433684480\ntotal_active_anon 69632\n"
    "total_inactive_file 98590720\ntotal_active_file 379396096\ntotal_dirty 4096\n"
    "total_writeback 8192\n";
const std::string v2_stat =
    "anon 104857600\nfile 943718400\nkernel 8388608\nshmem 0\nfile_mapped 2097152\n"
    "inactive_anon 104857600\nactive_anon 0\ninactive_file 600000000\nactive_file 343718400\n"
    "unevictable 0\nslab 4194304\nfile_dirty 20000000\nfile_writeback 3718400\n";

TEST(ControlGroupRoom, PageCacheTheKernelTakesBackCountsAsRoom) {
    constexpr std::uint64_t gb = std::uint64_t{1} << 30;
    const struct {
        const char* what;
        ControlGroupVersion version;
        std::string limit;
        std::string usage;
        std::string stat;
        std::optional<std::uint64_t> room;
    } cases[] = {
        // Read twice, a file's pages are on the active list and go back all the same.
        {"v2, 1 GiB holding 920 MB of clean cache", ControlGroupVersion::v2, "1073741824\n",
         "1056964608\n", v2_stat, gb - (1056964608 - 920000000)},
        {"v2, cache still to be written out is used", ControlGroupVersion::v2, "1073741824\n",
         "1056964608\n", "active_file 500000000\nfile_dirty 400000000\nfile_writeback 200000000\n",
         gb - 1056964608},
        {"v2 without a limit", ControlGroupVersion::v2, "max\n", "1056964608\n", v2_stat,
         std::nullopt},
        {"v2, a stat that says nothing", ControlGroupVersion::v2, "1073741824\n", "536870912\n", "",
         gb - 536870912},
        {"v2, used past its limit", ControlGroupVersion::v2, "1073741824\n", "2147483648\n", "",
         std::uint64_t{0}},
        {"v1, the group and those below it", ControlGroupVersion::v1, "2147483648\n", "960499712\n",
         v1_stat, 2 * gb - (960499712 - (98590720 + 379396096 - 4096 - 8192))},
        {"v1 without a limit", ControlGroupVersion::v1, "9223372036854771712\n", "960499712\n",
         v1_stat, std::nullopt},
        {"v1, a group's own file pages are not the hierarchy's", ControlGroupVersion::v1,
         "1073741824\n", "8192\n", "inactive_file 8192\nactive_file 4096\n", gb - 8192},
        {"unreadable", ControlGroupVersion::v1, "", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_group_room(c.version, c.limit, c.usage, c.stat), c.room) << c.what;
    }
    // What writing the files out would give back: the hierarchy's in v1.
    EXPECT_EQ(control_group_unwritten(ControlGroupVersion::v2, v2_stat), 20000000u + 3718400u);
    EXPECT_EQ(control_group_unwritten(ControlGroupVersion::v1, v1_stat), 4096u + 8192u);
    EXPECT_EQ(control_group_unwritten(ControlGroupVersion::v2, ""), 0u);
}

// A quota of CPU time is as many CPUs as it needs, rounded up: a thread more than that only
// waits for its turn.
TEST(ControlGroupCpuQuota, ItsCpusAreRoundedUp) {
    const struct {
        const char* what;
        std::optional<unsigned> cpus;
        std::optional<unsigned> expected;
    } cases[] = {
        {"v2, none", cpus_of_v2_quota("max 100000\n"), std::nullopt},
        {"v2, one CPU", cpus_of_v2_quota("100000 100000\n"), 1u},
        {"v2, a CPU and a half", cpus_of_v2_quota("150000 100000\n"), 2u},
        {"v2, a tenth", cpus_of_v2_quota("10000 100000\n"), 1u},
        {"v2, unreadable", cpus_of_v2_quota(""), std::nullopt},
        {"v1, none", cpus_of_v1_quota("-1\n", "100000\n"), std::nullopt},
        {"v1, four CPUs", cpus_of_v1_quota("400000\n", "100000\n"), 4u},
        {"v1, no period", cpus_of_v1_quota("400000\n", "0\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cpus, c.expected) << c.what;
    }
}

}  // namespace
