#include "pipeline/memory_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/path_queries.h"
#include "platform/markers_and_locks/locked_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

const RunOwner own{"machine-a", 100, "s100", "boot-1", "pid:[1] time:[2]"};

RunOwner run_here(unsigned long process) {
    return RunOwner{own.machine, process, "s" + std::to_string(process), own.boot, own.namespaces};
}

// Processes 200 and up are gone.
bool alive(const RunOwner& owner) {
    return owner.process < 200;
}

constexpr std::uint64_t megabyte = 1 << 20;

std::uint64_t whole_peak(const LedgerEntry& entry) {
    return entry.planned_peak;
}

std::uint64_t tenth_of_peak(const LedgerEntry& entry) {
    return entry.planned_peak / 10;
}

std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(MemoryLedger, EntriesReadBackExactlyAndBrokenLinesAreLeftOut) {
    const std::vector<LedgerEntry> entries = {
        {run_here(101), 300 * megabyte, 0, "/sys/fs/cgroup/job_7"},
        {RunOwner{"m\tforged\n1", 7, "s\\x41", "", ""}, 1, 1765000000},
    };
    const std::vector<LedgerEntry> read = read_ledger(ledger_text(entries));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].memory_group, "/sys/fs/cgroup/job_7");
    EXPECT_EQ(read[1].memory_group, "");
    EXPECT_EQ(read[1].owner.machine, "m\tforged\n1");
    EXPECT_EQ(read[1].owner.started, "s\\x41");
    EXPECT_EQ(read[0].planned_peak, 300 * megabyte);
    EXPECT_EQ(read[1].waiting_since, 1765000000u);

    const std::string heading = ledger_text(entries).substr(0, ledger_text(entries).find('\n') + 1);
    const std::string broken[] = {
        "m\t1\ts\tb\tn\t12",              // a field short
        "m\tx\ts\tb\tn\t12\t0",           // a process that is no number
        "m\t1\ts\tb\tn\t-12\t0",          // a negative peak
        "\t1\ts\tb\tn\t12\t0",            // no machine
        "m\t1\ts\\q\tb\tn\t12\t0",        // an escape never written
        "m\t99999999999\ts\tb\tn\t12\t0"  // a process number too large
    };
    for (const std::string& line : broken) {
        EXPECT_TRUE(read_ledger(heading + line + "\n").empty()) << line;
    }
    EXPECT_TRUE(read_ledger("something else\nm\t1\ts\tb\tn\t12\t0\n").empty());
    // A line of the earlier kind, without a memory group, is a run that draws on none.
    const std::vector<LedgerEntry> earlier = read_ledger(heading + "m\t1\ts\tb\tn\t12\t0\n");
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0].memory_group, "");
    EXPECT_EQ(ledger_text({}), "");  // an empty ledger is removed
}

TEST(MemoryLedger, OnlyLiveOtherRunsHereThatDoNotWaitCount) {
    const std::vector<LedgerEntry> entries = {
        {own, 1000 * megabyte, 0},                    // ours
        {run_here(101), 300 * megabyte, 0},           // counts
        {run_here(102), 200 * megabyte, 0},           // counts
        {run_here(103), 400 * megabyte, 1765000000},  // waits
        {run_here(250), 800 * megabyte, 0},           // gone
        {RunOwner{"machine-b", 104, "s", own.boot, own.namespaces}, 50 * megabyte, 0},
        {RunOwner{own.machine, 105, "s", "boot-0", own.namespaces}, 60 * megabyte, 0},
        {RunOwner{own.machine, 106, "s", own.boot, "pid:[9] time:[2]"}, 70 * megabyte, 0},
    };
    EXPECT_EQ(planned_by_others(entries, own, "", alive, whole_peak), 500 * megabyte);
    EXPECT_EQ(planned_by_others(entries, own, "", alive, tenth_of_peak), 50 * megabyte);

    // Ours replaced, the gone run left out, other machines' and namespaces' kept.
    const LedgerEntry ours{own, 10 * megabyte, 0};
    const std::vector<LedgerEntry> kept = ledger_with(entries, own, &ours, alive);
    ASSERT_EQ(kept.size(), 7u);
    EXPECT_EQ(kept.back().planned_peak, 10 * megabyte);
    for (const LedgerEntry& entry : kept) {
        EXPECT_NE(entry.owner.process, 250u);
    }
    EXPECT_EQ(ledger_with(entries, own, nullptr, alive).size(), 6u);
    EXPECT_TRUE(ledger_with({{own, 1, 0}, {run_here(250), 1, 0}}, own, nullptr, alive).empty());
}

TEST(MemoryLedger, TheEarliestWaiterTriesAgainFirst) {
    const std::vector<LedgerEntry> entries = {
        {run_here(101), 1, 500}, {run_here(99), 1, 600}, {run_here(250), 1, 100},  // gone
    };
    EXPECT_TRUE(first_to_try_again(entries, own, "", 400, alive));
    EXPECT_FALSE(first_to_try_again(entries, own, "", 550, alive));
    // Between equals, the lower process number: ours (100) before 101, 101 before 150.
    EXPECT_TRUE(first_to_try_again(entries, own, "", 500, alive));
    EXPECT_FALSE(first_to_try_again(entries, run_here(150), "", 500, alive));
}

// Runs held by different memory groups (two jobs of a scheduler) draw on different memory:
// neither counts, nor waits for, the other; runs of one group, or of none, count each other.
TEST(MemoryLedger, OnlyRunsOfTheSameMemoryGroupCount) {
    const std::string job_a = "/sys/fs/cgroup/job_a";
    const std::string job_b = "/sys/fs/cgroup/job_b";
    const std::vector<LedgerEntry> entries = {
        {run_here(101), 300 * megabyte, 0, job_a},
        {run_here(102), 200 * megabyte, 0, job_b},
        {run_here(103), 100 * megabyte, 0},
        {run_here(104), 1, 300, job_b},  // waits
    };
    EXPECT_EQ(planned_by_others(entries, own, job_a, alive, whole_peak), 300 * megabyte);
    EXPECT_EQ(planned_by_others(entries, own, job_b, alive, whole_peak), 200 * megabyte);
    EXPECT_EQ(planned_by_others(entries, own, "", alive, whole_peak), 100 * megabyte);
    EXPECT_TRUE(first_to_try_again(entries, own, job_a, 400, alive));
    EXPECT_FALSE(first_to_try_again(entries, own, job_b, 400, alive));
}

// The ledger's file: read and written under its lock, removed when emptied, and left alone
// where it is not a regular file of the running user's own.
TEST(MemoryLedger, TheLockedFileIsChangedOnlyWhereItIsOurs) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("ledger_test_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const std::string path = (folder / "ledger").string();

    EXPECT_TRUE(change_locked_file(path, [](const std::string& text) { return text + "one\n"; }));
    EXPECT_TRUE(change_locked_file(path, [](const std::string& text) { return text + "two\n"; }));
    EXPECT_EQ(read_whole(path), "one\ntwo\n");
    EXPECT_TRUE(change_locked_file(path, [](const std::string&) { return std::string(); }));
    EXPECT_FALSE(std::filesystem::exists(path));

    // One grown past all bounds is read only so far, and rewritten.
    std::ofstream(path) << std::string(largest_locked_file * 3, 'x');
    std::size_t seen = 0;
    EXPECT_TRUE(change_locked_file(path, [&seen](const std::string& text) {
        seen = text.size();
        return text;
    }));
    EXPECT_EQ(seen, largest_locked_file);
    EXPECT_EQ(std::filesystem::file_size(path), largest_locked_file);
    std::filesystem::remove(path);

#ifndef _WIN32
    // A link planted in its place, and another user's file: neither is written.
    const std::string target = (folder / "victim").string();
    std::ofstream(target) << "keep\n";
    std::filesystem::create_symlink(target, path);
    EXPECT_FALSE(change_locked_file(path, [](const std::string&) { return std::string("x"); }));
    EXPECT_EQ(read_whole(target), "keep\n");
    std::filesystem::remove(path);
    // A hard link to a file of ours (planted where protected_hardlinks is off) is not the ledger.
    std::filesystem::create_hard_link(target, path);
    EXPECT_FALSE(change_locked_file(path, [](const std::string&) { return std::string("x"); }));
    EXPECT_EQ(read_whole(target), "keep\n");
    std::filesystem::remove(path);
    // Another holder that does not let go: the wait ends when asked to, with nothing changed.
    std::ofstream(path) << "held\n";
    const int holder = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    int asked = 0;
    EXPECT_FALSE(change_locked_file(
        path, [](const std::string&) { return std::string("x"); },
        [&asked] { return ++asked > 3; }));
    EXPECT_EQ(read_whole(path), "held\n");
    close(holder);
    std::filesystem::remove(path);
    if (geteuid() == 0) {
        std::ofstream(path) << "theirs\n";
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(change_locked_file(path, [](const std::string&) { return std::string(); }));
        EXPECT_EQ(read_whole(path), "theirs\n");
    }
#endif
    std::filesystem::remove_all(folder);
}

}  // namespace
