// The tool runner on POSIX systems (Linux).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_and_cpus/memory_budget.h"
#include "tool_runner/command_line_split.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/host_thread_setting.h"
#include "tool_runner/side_by_side.h"
#include "tool_runner/tool_runner.h"

namespace {

ToolEnding os_error(int error_number) {
    return ToolEnding{ToolEnding::How::os_error, static_cast<unsigned long>(error_number)};
}

void set_environment_variable(const char* name, const std::string& value) {
    if (setenv(name, value.c_str(), 1) != 0) {
        write_error_line(os_error_message(static_cast<unsigned long>(errno)));
    }
}

// The variable's value in the environment the program was given, read before ours replaces it.
std::optional<std::string> users_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The variable as the user set it where they did, else ours where one is wanted, else none.
void set_unless_users(const char* name, const std::optional<std::string>& users, const char* ours) {
    if (users) {
        set_environment_variable(name, *users);
    } else if (ours) {
        set_environment_variable(name, ours);
    } else {
        unsetenv(name);
    }
}

void set_tool_environment(const ToolSettings& settings) {
    host_thread_setting();  // the host's own, read before ours takes its place
    set_environment_variable(
        "OMP_NUM_THREADS",
        std::to_string(settings.threads > 0 ? settings.threads : tool_thread_count()));
    static const std::optional<std::string> users_arena_max = users_value("MALLOC_ARENA_MAX");
    static const std::optional<std::string> users_wait_policy = users_value("OMP_WAIT_POLICY");
    static const std::optional<std::string> users_mmap_threshold =
        users_value("MALLOC_MMAP_THRESHOLD_");
    static const std::optional<std::string> users_trim_threshold =
        users_value("MALLOC_TRIM_THRESHOLD_");
    set_unless_users("OMP_WAIT_POLICY", users_wait_policy,
                     settings.waiting == ThreadWaiting::passive ? "PASSIVE" : nullptr);
    const std::string kept = std::to_string(kept_heap_threshold);
    const char* const kept_whole = settings.keeps_freed_memory ? kept.c_str() : nullptr;
    set_unless_users("MALLOC_MMAP_THRESHOLD_", users_mmap_threshold, kept_whole);
    set_unless_users("MALLOC_TRIM_THRESHOLD_", users_trim_threshold, kept_whole);
    const unsigned heaps = settings.heaps_under_address_space_limit;
    const std::optional<unsigned> users_heaps =
        users_arena_max ? thread_setting_of(*users_arena_max) : std::nullopt;
    if (heaps > 0 && inherited_address_space_limit() && !(users_heaps && *users_heaps <= heaps)) {
        set_environment_variable("MALLOC_ARENA_MAX", std::to_string(heaps));
    } else if (users_arena_max) {
        set_environment_variable("MALLOC_ARENA_MAX", *users_arena_max);
    } else {
        unsetenv("MALLOC_ARENA_MAX");
    }
}

// The signals that ask us to stop: a host that stops reading our output is one as well (SIGPIPE,
// raised by the failed write). Those the host ignored (as under nohup) or blocked are the
// host's to keep as they are.
constexpr int stop_signal_numbers[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

sigset_t stop_signals() {
    sigset_t host_blocked;
    sigprocmask(SIG_SETMASK, nullptr, &host_blocked);
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : stop_signal_numbers) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
            sigismember(&host_blocked, signal_number) == 0) {
            sigaddset(&signals, signal_number);
        }
    }
    return signals;
}

// While a run is held: the signal mask the host gave us, and the stop signals we hold back.
bool holding = false;
sigset_t host_mask;
sigset_t held_signals;

// Set when our output cannot be written and no held SIGPIPE tells us so.
bool output_lost = false;

void close_pipe(const std::array<int, 2>& ends) {
    close(ends[0]);
    close(ends[1]);
}

// Closes every descriptor but the three standard ones and the report pipe (which closes itself on
// exec), whatever the host or we left open without close-on-exec. Async-signal-safe.
void keep_only_standard_descriptors(int report_end) {
    const auto close_from_to = [](unsigned first, unsigned last) {
        if (first > last) {
            return;
        }
        if (syscall(SYS_close_range, first, last, 0) == 0) {
            return;
        }
        // Kernels before 5.9: one by one, up to the descriptor limit.
        const long limit = sysconf(_SC_OPEN_MAX);
        const unsigned end = limit > 0 ? static_cast<unsigned>(limit) : 65536u;
        for (unsigned fd = first; fd <= last && fd < end; ++fd) {
            close(static_cast<int>(fd));
        }
    };
    const auto report = static_cast<unsigned>(report_end);
    close_from_to(STDERR_FILENO + 1, report - 1);
    close_from_to(report + 1, ~0u);
}

// Runs in the child between fork and exec, so it makes only async-signal-safe calls. An exec
// failure travels back to the parent as the errno value written to the close-on-exec report pipe.
[[noreturn]] void become_tool(char* const* argv, const char* current_folder, int output_end,
                              int report_end, pid_t parent, const sigset_t& tool_mask) {
    // A session of its own keeps the terminal's signals away from the tool; the parent-death
    // signal ends it when we end, however we end. The tool gets the signal mask the host gave us.
    setsid();
    sigprocmask(SIG_SETMASK, &tool_mask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    const int null_input = open("/dev/null", O_RDONLY);
    if (null_input >= 0 && (current_folder == nullptr || chdir(current_folder) == 0) &&
        dup2(null_input, STDIN_FILENO) >= 0 && dup2(output_end, STDOUT_FILENO) >= 0 &&
        dup2(output_end, STDERR_FILENO) >= 0) {
        keep_only_standard_descriptors(report_end);
        execv(argv[0], argv);
    }
    const int error_number = errno;
    ssize_t ignored = write(report_end, &error_number, sizeof error_number);
    static_cast<void>(ignored);
    _exit(127);
}

// Blocks until the child has either started the tool (0) or failed to (its errno).
int read_start_report(int report_end) {
    int error_number = 0;
    ssize_t got;
    do {
        got = read(report_end, &error_number, sizeof error_number);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error_number) ? error_number : 0;
}

bool child_has_ended(pid_t child) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped after the pipe has been drained.
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

enum class ReadOutcome { drained, closed, out_of_memory };

// Reads everything the pipe holds now, in large reads.
ReadOutcome read_available_output(int output_end, RunProgress& progress) {
    static std::vector<char> buffer(pass_read_size);
    while (true) {
        const ssize_t got = read(output_end, buffer.data(), buffer.size());
        if (got > 0) {
            if (handle_output(progress,
                              std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return ReadOutcome::out_of_memory;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            return ReadOutcome::drained;
        } else {
            // End of output, or a read error: either way nothing more comes from this pipe.
            return ReadOutcome::closed;
        }
    }
}

// How many processes the kernel has killed for memory since it started, in any group
// (/proc/vmstat's oom_kill, which a memory group's own kills count in too); nothing where that
// cannot be read.
std::optional<std::uint64_t> kernel_out_of_memory_kills() {
    std::ifstream statistics("/proc/vmstat");
    std::string name;
    std::uint64_t value = 0;
    while (statistics >> name >> value) {
        if (name == "oom_kill") {
            return value;
        }
    }
    return std::nullopt;
}

ToolEnding reap(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return ToolEnding{ToolEnding::How::killed_by_signal,
                          static_cast<unsigned long>(WTERMSIG(status))};
    }
    return ToolEnding{ToolEnding::How::exited, static_cast<unsigned long>(WEXITSTATUS(status))};
}

ToolEnding stop_tool(pid_t child, ToolEnding::How why) {
    // The tool leads its own process group: end it and anything it started.
    kill(-child, SIGKILL);
    reap(child);
    return ToolEnding{why, 0};
}

// The first held stop signal that is waiting, or 0.
int pending_stop_signal() {
    sigset_t pending;
    sigpending(&pending);
    for (const int signal_number : stop_signal_numbers) {
        if (sigismember(&held_signals, signal_number) == 1 &&
            sigismember(&pending, signal_number) == 1) {
            return signal_number;
        }
    }
    return 0;
}

constexpr int pipe_buffer_bytes = 1 << 20;

// A tool started and not yet ended.
struct RunningTool {
    std::size_t index = 0;  // its run's, among those side by side
    pid_t child = -1;
    int output_end = -1;  // -1 once the pipe has closed
    int pidfd = -1;       // -1 on a kernel without pidfd_open
    RunProgress progress = {};
    std::optional<std::uint64_t> kills_before = std::nullopt;
};

// Starts the run's tool with its environment, or says why it could not start.
std::optional<ToolEnding> start_tool(const ToolRun& run, int runs_beside, RunningTool& started) {
    set_tool_environment(run.settings);
    std::vector<std::string> arguments = split_command_line(run.command_line);
    if (arguments.empty()) {
        return os_error(ENOENT);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::array<int, 2> output{};
    if (pipe2(output.data(), O_CLOEXEC) != 0) {
        return os_error(errno);
    }
    // A pipe of 64 KiB holds a chatty tool to our pace, a few lines at a time; with room for a
    // megabyte (where the system allows that much: a failure leaves the pipe as it was) it
    // writes on while we read.
    fcntl(output[0], F_SETPIPE_SZ, pipe_buffer_bytes);
    std::array<int, 2> start_report{};
    if (pipe2(start_report.data(), O_CLOEXEC) != 0) {
        const int error_number = errno;
        close_pipe(output);
        return os_error(error_number);
    }

    // Counted before the tool starts: a tool that the kernel kills within its first moments may
    // be gone before a count taken once it has started.
    const std::optional<std::uint64_t> kills_before = kernel_out_of_memory_kills();
    const pid_t parent = getpid();
    sigset_t tool_mask;
    sigprocmask(SIG_SETMASK, nullptr, &tool_mask);
    if (holding) {
        tool_mask = host_mask;
    }
    const pid_t child = fork();
    if (child < 0) {
        const int error_number = errno;
        close_pipe(output);
        close_pipe(start_report);
        return os_error(error_number);
    }
    if (child == 0) {
        become_tool(argv.data(), run.current_folder.empty() ? nullptr : run.current_folder.c_str(),
                    output[1], start_report[1], parent, tool_mask);
    }

    // Only the child writes to the pipes; the end of output is judged by the child's exit.
    close(output[1]);
    close(start_report[1]);
    const int start_error = read_start_report(start_report[0]);
    close(start_report[0]);
    if (start_error != 0) {
        reap(child);
        close(output[0]);
        return os_error(start_error);
    }
    fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
    started.child = child;
    started.output_end = output[0];
    started.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    started.progress =
        start_run_progress(run.range, run.milestones, runs_beside, run.modelled_seconds);
    started.kills_before = kills_before;
    return std::nullopt;
}

// The tool's ending with what its output and the kernel tell of it; its descriptors closed.
ToolEnding finish(RunningTool& tool, ToolEnding ending) {
    for (const int descriptor : {tool.output_end, tool.pidfd}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    const std::optional<std::uint64_t> kills_after = kernel_out_of_memory_kills();
    // Where the kernel does not say, a SIGKILL that we did not send is taken for its killer's.
    ending.kernel_killed_for_memory =
        !tool.kills_before || !kills_after || *kills_after > *tool.kills_before;
    ending.last_line = last_line_text(tool.progress.last_line);
    return ending;
}

// Stops every running tool, each ending as why says, and those not started likewise.
void stop_all(SideBySide& side_by_side, std::vector<RunningTool>& running, ToolEnding::How why) {
    for (RunningTool& tool : running) {
        stop_tool(tool.child, why);
        finish(tool, ToolEnding{});
        record_stopped(side_by_side, tool.index, why);
    }
    running.clear();
    record_unstarted(side_by_side, why);
}

enum class Woken { as_usual, by_stop_signal, host_gone };

// Waits a poll interval at most for any tool's output or end, a held stop signal, or the host
// closing its end of our output (a pipe with no reader left shows an error), which is noticed so
// whatever the tools are doing, not only at our next line.
Woken wait_for_tools(const std::vector<RunningTool>& running, int stop_signal_fd) {
    std::vector<pollfd> watched{{stop_signal_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    for (const RunningTool& tool : running) {
        watched.push_back({tool.output_end, POLLIN, 0});
        watched.push_back({tool.pidfd, POLLIN, 0});
    }
    // Entries of -1 are skipped, so with none left this is a plain wait of one interval.
    poll(watched.data(), watched.size(), poll_interval_ms);
    // The signal is left pending, to end the program once it is released.
    if ((watched[0].revents & POLLIN) != 0) {
        return Woken::by_stop_signal;
    }
    return (watched[1].revents & POLLERR) != 0 ? Woken::host_gone : Woken::as_usual;
}

// One pass over a running tool: its output read, its end seen. Returns its ending, once it has
// ended, as finish makes it.
std::optional<ToolEnding> look_at(RunningTool& tool) {
    // Judged before reading, so the pass that sees the exit also reads the last output.
    const bool ended = child_has_ended(tool.child);
    if (tool.output_end >= 0) {
        const ReadOutcome outcome = read_available_output(tool.output_end, tool.progress);
        if (outcome == ReadOutcome::out_of_memory) {
            return finish(tool, stop_tool(tool.child, ToolEnding::How::out_of_memory));
        }
        if (outcome == ReadOutcome::closed) {
            close(tool.output_end);
            tool.output_end = -1;
        }
    }
    if (ended) {
        // Whatever the tool started in its group ends with it (the zombie keeps the group's
        // number from being reused until it is reaped).
        kill(-tool.child, SIGKILL);
        return finish(tool, reap(tool.child));
    }
    advance_with_time(tool.progress, ProgressClock::now());
    return std::nullopt;
}

void watch_tools(SideBySide& side_by_side, int stop_signal_fd) {
    std::vector<RunningTool> running;
    while (true) {
        start_those_that_may(side_by_side, running,
                             [](const ToolRun& run, int beside, RunningTool& tool) {
                                 return start_tool(run, beside, tool);
                             });
        if (!side_by_side.going_on) {
            stop_all(side_by_side, running, ToolEnding::How::set_aside);
            return;
        }
        if (running.empty()) {
            return;
        }
        const Woken woken = wait_for_tools(running, stop_signal_fd);
        if (woken == Woken::host_gone) {
            // As a line written to it would have found: a held SIGPIPE, ending the program once
            // the run has cleaned up, or else a lost output.
            if (holding && sigismember(&held_signals, SIGPIPE) == 1) {
                raise(SIGPIPE);
            } else {
                output_lost = true;
            }
        }
        if (woken != Woken::as_usual) {
            stop_all(side_by_side, running, ToolEnding::How::stopped);
            return;
        }
        look_at_each(side_by_side, running, [](RunningTool& tool) { return look_at(tool); });
        if (output_lost) {
            stop_all(side_by_side, running, ToolEnding::How::stopped);
            return;
        }
    }
}

}  // namespace

void hold_stop_signals() {
    held_signals = stop_signals();
    sigprocmask(SIG_BLOCK, &held_signals, &host_mask);
    holding = true;
}

void release_stop_signals() {
    if (!holding) {
        return;
    }
    holding = false;
    const int stop_signal = pending_stop_signal();
    // A pending stop signal ends the program here, as it would have when it came.
    sigprocmask(SIG_SETMASK, &host_mask, nullptr);
    if (stop_signal != 0) {
        // Still here: the system drops such signals for the first process of a PID namespace.
        _exit(128 + stop_signal);
    }
}

void release_stop_signals_after_success() {
    if (!holding) {
        return;
    }
    holding = false;
    // Taken off the pending set, so that restoring the host's mask does not deliver them.
    const timespec no_wait{};
    while (sigtimedwait(&held_signals, nullptr, &no_wait) > 0) {
    }
    // A host that has gone since cannot end the run by the final line's SIGPIPE: the run has
    // succeeded.
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &host_mask, nullptr);
}

bool stop_was_requested() {
    return (holding && pending_stop_signal() != 0) || output_lost;
}

bool wait_until_host_can_take_a_line() {
    if (!holding) {
        return true;
    }
    const int stop_signal_fd = signalfd(-1, &held_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    // A pipe that polls writable has room for at least PIPE_BUF bytes: a whole line.
    std::array<pollfd, 2> watched{{{STDOUT_FILENO, POLLOUT, 0}, {stop_signal_fd, POLLIN, 0}}};
    while (poll(watched.data(), watched.size(), -1) < 0 && errno == EINTR) {
    }
    if (stop_signal_fd >= 0) {
        close(stop_signal_fd);
    }
    // The signal is left pending, to end the program once it is released.
    return (watched[1].revents & POLLIN) == 0;
}

bool host_stopped_reading() {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

void stop_for_lost_output() {
    // A held SIGPIPE, raised by the failed write, stops the run already.
    if (!holding || sigismember(&held_signals, SIGPIPE) == 0) {
        output_lost = true;
    }
}

std::vector<ToolEnding> run_tools_side_by_side(const std::vector<ToolRun>& runs,
                                               std::size_t at_once, const ToolEnded& ended) {
    // A host that started us with SIGCHLD ignored would have our tools reaped behind our back,
    // and their exit could then never be observed.
    signal(SIGCHLD, SIG_DFL);
    SideBySide side_by_side = start_side_by_side(runs, at_once, ended);
    if (output_lost) {
        record_unstarted(side_by_side, ToolEnding::How::stopped);
        return side_by_side.endings;
    }
    const int stop_signal_fd =
        holding ? signalfd(-1, &held_signals, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
    watch_tools(side_by_side, stop_signal_fd);
    if (stop_signal_fd >= 0) {
        close(stop_signal_fd);
    }
    return side_by_side.endings;
}

bool command_line_fits(const std::string&) {
    return true;
}

bool ran_out_of_memory(const ToolEnding& ending) {
    // Every kill of ours ends a run as stopped or out of memory, never as killed.
    return ending.how == ToolEnding::How::out_of_memory ||
           (ending.how == ToolEnding::How::killed_by_signal && ending.code == SIGKILL &&
            ending.kernel_killed_for_memory);
}

std::string describe_ending(const ToolEnding& ending) {
    switch (ending.how) {
        case ToolEnding::How::exited:
            return "exited with status " + std::to_string(ending.code);
        case ToolEnding::How::killed_by_signal:
            return "killed by signal " + std::to_string(ending.code);
        case ToolEnding::How::out_of_memory:
            return "ran out of memory";
        case ToolEnding::How::stopped:
            return "was stopped";
        case ToolEnding::How::set_aside:
            return "was stopped as a tool beside it failed";
        case ToolEnding::How::os_error:
            break;
    }
    return "could not be started (error " + std::to_string(ending.code) + ")";
}
