#include "platform/users/run_owner.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

char process_state(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// A run's process that has ended but waits to be reaped is gone; a running one is not, and a
// number taken by a later process is not the run's.
TEST(RunOwner, AProcessIsAliveWhileItRunsNotOnceItHasEnded) {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    RunOwner owner = this_run_owner();
    owner.process = static_cast<unsigned long>(child);
    owner.started = "";
    EXPECT_TRUE(run_may_be_alive_here(owner));
    RunOwner later = owner;
    later.started = "another boot 1";
    EXPECT_FALSE(run_may_be_alive_here(later));

    kill(child, SIGKILL);
    while (process_state(child) != 'Z') {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(run_may_be_alive_here(owner)) << "a zombie";
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(run_may_be_alive_here(owner));
}

}  // namespace
#endif
