#include "pipeline/memory_claims.h"

#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/memory_ledger.h"
#include "support/child_control_group.h"

namespace {

constexpr std::uint64_t total = 1000;
constexpr std::uint64_t wanted = 600;

// Two stacks that plan at the same moment, each wanting 600 of 1000 bytes and taking its time to
// plan: the second plans with what the first claimed, so that together they claim no more than
// there is. Each stack is a process of its own, as it is a run of its own.
TEST(MemoryClaims, TwoStacksPlanningAtOnceNeverPlanTheSameMemory) {
    char folder[] = "/tmp/focus_stacker_claims_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", folder, 1), 0);
    int start[2];
    int planned[2];
    int finish[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(planned), 0);
    ASSERT_EQ(pipe(finish), 0);
    std::vector<pid_t> stacks;
    for (int stack = 0; stack < 2; ++stack) {
        const pid_t process = fork();
        if (process == 0) {
            close(finish[1]);  // so that the test's close ends the wait below
            char go = 0;
            if (read(start[0], &go, 1) != 1) {
                _exit(2);
            }
            std::uint64_t peak = 0;
            plan_with_other_stacks([&peak](std::uint64_t others) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                peak = std::min(wanted, others < total ? total - others : 0);
                return peak;
            });
            if (write(planned[1], &peak, sizeof peak) != sizeof peak) {
                _exit(3);
            }
            // Alive until both have planned: a stack that has ended holds nothing.
            char done = 0;
            _exit(read(finish[0], &done, 1) == 0 ? 0 : 4);
        }
        stacks.push_back(process);
    }
    close(finish[0]);
    ASSERT_EQ(write(start[1], "gg", 2), 2);
    std::vector<std::uint64_t> peaks(2);
    for (std::uint64_t& peak : peaks) {
        ASSERT_EQ(read(planned[0], &peak, sizeof peak), static_cast<ssize_t>(sizeof peak));
    }
    std::ifstream ledger_file(std::string(folder) + "/focus_stacker-memory.ledger");
    const std::vector<LedgerEntry> ledger =
        read_ledger(std::string(std::istreambuf_iterator<char>(ledger_file), {}));
    close(finish[1]);
    for (const pid_t stack : stacks) {
        int status = 0;
        waitpid(stack, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::filesystem::remove_all(folder);
    unsetenv("XDG_RUNTIME_DIR");

    EXPECT_EQ(peaks[0] + peaks[1], total);
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].planned_peak + ledger[1].planned_peak, total);
}

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Another stack, as a process of its own: it claims its planned peak, starts a tool that takes
// tool_takes bytes (none for 0), and lives until the test ends it.
struct OtherStack {
    pid_t process = -1;
    int finish = -1;
};

// Moves the calling process into a memory group's folder ("" for where it is).
bool join_memory_group(const std::string& group) {
    if (group.empty()) {
        return true;
    }
    std::ofstream procs(group + "/cgroup.procs");
    procs << getpid() << std::endl;
    return static_cast<bool>(procs);
}

OtherStack start_other_stack(std::uint64_t planned_peak, std::uint64_t tool_takes,
                             const std::string& group = "") {
    int ready[2];
    int finish[2];
    if (pipe(ready) != 0 || pipe(finish) != 0) {
        return {};
    }
    const pid_t process = fork();
    if (process == 0) {
        close(finish[1]);
        if (!join_memory_group(group)) {
            _exit(5);
        }
        plan_with_other_stacks([planned_peak](std::uint64_t) { return planned_peak; });
        if (tool_takes > 0 && fork() == 0) {
            std::vector<char> taken(tool_takes, 1);
            char done = 0;
            if (write(ready[1], taken.data(), 1) == 1) {
                _exit(read(finish[0], &done, 1) == 0 ? 0 : 4);
            }
            _exit(3);
        }
        if (tool_takes == 0 && write(ready[1], "r", 1) != 1) {
            _exit(3);
        }
        char done = 0;
        _exit(read(finish[0], &done, 1) == 0 ? 0 : 4);
    }
    close(finish[0]);
    close(ready[1]);
    char ready_byte = 0;
    const bool is_ready = read(ready[0], &ready_byte, 1) == 1;
    close(ready[0]);
    return {is_ready ? process : -1, finish[1]};
}

void end_other_stack(const OtherStack& stack) {
    close(stack.finish);
    kill(stack.process, SIGCONT);
    int status = 0;
    waitpid(stack.process, &status, 0);
}

class MemoryClaimsBesideAnotherStack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", folder, 1), 0);
    }
    void TearDown() override {
        std::filesystem::remove_all(folder);
        unsetenv("XDG_RUNTIME_DIR");
    }
    char folder[64] = "/tmp/focus_stacker_claims_XXXXXX";
};

// What another stack's running fuser holds is gone from the memory free now: only the rest of
// its planned peak is still to come.
TEST_F(MemoryClaimsBesideAnotherStack, ItsRunningToolIsNotCountedTwice) {
    const OtherStack idle = start_other_stack(100 * mebibyte, 0);
    ASSERT_NE(idle.process, -1);
    EXPECT_EQ(memory_other_stacks_have_yet_to_take(), 100 * mebibyte);
    end_other_stack(idle);

    const OtherStack fusing = start_other_stack(200 * mebibyte, 64 * mebibyte);
    ASSERT_NE(fusing.process, -1);
    const std::uint64_t yet_to_take = memory_other_stacks_have_yet_to_take();
    EXPECT_LE(yet_to_take, 136 * mebibyte);
    // Besides its 64 MiB, a tool holds its code and libraries (and under a checker, the checker's
    // own bookkeeping): some MiB, far from all it planned.
    EXPECT_GE(yet_to_take, 80 * mebibyte);
    end_other_stack(fusing);
}

// A stopped stack lets go of nothing until it is continued: no one waits for it, neither from
// the start nor once it is stopped during a wait.
TEST_F(MemoryClaimsBesideAnotherStack, NoOneWaitsForAStoppedStack) {
    const OtherStack stack = start_other_stack(100 * mebibyte, 0);
    ASSERT_NE(stack.process, -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);

    ASSERT_EQ(kill(stack.process, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(stack.process, &status, WUNTRACED), stack.process);  // stopped by now
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_other_stacks(50 * mebibyte, deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));

    ASSERT_EQ(kill(stack.process, SIGCONT), 0);
    std::thread stopper([&stack] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(stack.process, SIGSTOP);
    });
    EXPECT_TRUE(wait_for_other_stacks(50 * mebibyte, deadline));
    stopper.join();
    end_other_stack(stack);
}

// What a new stack in the group finds the other stacks have yet to take, from a process of its
// own in that group.
std::uint64_t others_seen_from(const std::string& group) {
    int result[2];
    if (pipe(result) != 0) {
        return 0;
    }
    const pid_t process = fork();
    if (process == 0) {
        const std::uint64_t seen =
            join_memory_group(group) ? memory_other_stacks_have_yet_to_take() : ~std::uint64_t{0};
        _exit(write(result[1], &seen, sizeof seen) == sizeof seen ? 0 : 3);
    }
    close(result[1]);
    std::uint64_t seen = 0;
    if (read(result[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) {
        seen = ~std::uint64_t{0};
    }
    close(result[0]);
    waitpid(process, nullptr, 0);
    return seen;
}

// Stacks held by two sibling memory groups (two jobs of a scheduler) draw on different memory:
// neither counts what the other planned; stacks of one group count each other, as do stacks
// held by none.
TEST_F(MemoryClaimsBesideAnotherStack, OnlyStacksOfTheSameMemoryGroupCount) {
    const ChildControlGroup::Setting a_gibibyte_v1{"memory.limit_in_bytes", "1073741824"};
    const ChildControlGroup::Setting a_gibibyte_v2{"memory.max", "1073741824"};
    const ChildControlGroup job_a("memory", "focus_stacker_test_job_a", a_gibibyte_v1,
                                  a_gibibyte_v2);
    const ChildControlGroup job_b("memory", "focus_stacker_test_job_b", a_gibibyte_v1,
                                  a_gibibyte_v2);
    if (job_a.folder().empty() || job_b.folder().empty()) {
        GTEST_SKIP() << "no memory group can be made here";
    }
    const OtherStack in_a = start_other_stack(100 * mebibyte, 0, job_a.folder());
    const OtherStack in_none = start_other_stack(30 * mebibyte, 0);
    ASSERT_NE(in_a.process, -1);
    ASSERT_NE(in_none.process, -1);

    EXPECT_EQ(others_seen_from(job_a.folder()), 100 * mebibyte);
    EXPECT_EQ(others_seen_from(job_b.folder()), 0u);
    EXPECT_EQ(others_seen_from(""), 30 * mebibyte);
    // The later holds the earlier's end of its pipe: it goes first.
    end_other_stack(in_none);
    end_other_stack(in_a);
}

}  // namespace

#endif
