#include "pipeline/memory_claims.h"

#include <gtest/gtest.h>

#ifndef _WIN32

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

}  // namespace

#endif
