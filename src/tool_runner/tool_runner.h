#pragma once

// Running one tool as a child process with its output read into progress, and the stop signals
// that end a run.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tool_runner/chunk_progress.h"

// How one tool run ended.
struct ToolEnding {
    enum class How {
        exited,            // code: the tool's exit status
        killed_by_signal,  // code: the signal that ended the tool
        out_of_memory,     // the tool reported it; it has been stopped and waited for
        os_error,          // code: the operating system's error number; the run did not happen
        stopped,           // we were asked to stop (see hold_stop_signals); the tool was stopped
        set_aside,         // a tool beside it failed: it was stopped, or never started
    };
    How how;
    unsigned long code;
    std::string last_line = {};  // the last non-empty line of the tool's output (see LastLine)
    // Linux: the kernel killed a process for memory while the tool ran (its count of
    // out-of-memory kills rose), or that count cannot be read.
    bool kernel_killed_for_memory = false;
};

// How a tool's idle threads wait for work: as its OpenMP runtime does by default (libgomp spins
// for a while), or without spinning (OMP_WAIT_POLICY=PASSIVE). The fuser does almost all of its
// work on one thread: spinning, its other threads burn the CPUs for nothing, and where the
// machine is busy (other stacks, the aligner of another run) they slow the fusion to half its
// speed on one thread. A value of the user's own is kept either way.
enum class ThreadWaiting { tools_own, passive };

// How a tool runs, beyond its command line.
struct ToolSettings {
    unsigned threads = 0;  // OMP_NUM_THREADS; 0: tool_thread_count()
    // How many heaps its threads keep between them where the tools inherit an address-space limit
    // (Linux: MALLOC_ARENA_MAX; a lower value of the user's own is kept). glibc gives each thread
    // that allocates a heap of its own, 64 MiB of address space reserved whole: room a fusion's
    // images could have had, and where they do not fit, the aligner fails or crawls. The aligner,
    // whose threads allocate as they go, runs a quarter slower with one, so it keeps as many as
    // fit. 0: as glibc and the user's environment give them, as everywhere without such a limit.
    unsigned heaps_under_address_space_limit = 0;
    ThreadWaiting waiting = ThreadWaiting::tools_own;
    // glibc: large blocks taken from the heap, and what is freed kept there for reuse, rather than
    // each block mapped afresh and given back (MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ at
    // 4 GiB): the fuser's large buffers are then not zeroed again by the system each time it takes
    // them, for some more resident memory. A value of the user's own is kept either way.
    bool keeps_freed_memory = false;
};

// One tool run: its command line, built by Windows rules (its first argument is the program to
// run), the milestones its output moves progress on by through the range, the settings of its
// environment, and the folder it runs in where one is given (names on its command line may be
// relative to it), else ours.
struct ToolRun {
    std::string command_line;
    ToolMilestones milestones;
    StageRange range;
    ToolSettings settings = {};
    std::string current_folder = "";
    // Its length by the tools' cost model, in the model's seconds (0: not known). Against what
    // the runs before took of theirs, it foretells the pace of work the tool does in silence.
    double modelled_seconds = 0;
};

// Runs one tool to completion as a hidden child process, its standard output and standard error
// captured through one pipe and read in chunks of at most 246 bytes. A chunk that names one of
// the tool's milestones moves progress on through the range; a chunk that reports the tool ran
// out of memory stops the tool at once. Before the run, our own environment is set as the
// settings say (OMP_NUM_THREADS, OMP_WAIT_POLICY, glibc's heap), so the tool inherits it. The tool
// dies with us.
ToolEnding run_tool(const ToolRun& run);

// The most tools that run side by side (Windows waits for at most 64 objects at once).
constexpr std::size_t most_tools_at_once = 32;

// Called as each tool of run_tools_side_by_side ends on its own (or could not start), with its
// index and ending; false stops the others, which end as set aside, as do those not yet started.
using ToolEnded = std::function<bool(std::size_t index, const ToolEnding& ending)>;

// Runs the tools in their order, up to at_once of them at a time (at most most_tools_at_once),
// each started as soon as one before it ends, as run_tool runs one. A tool that reports it ran
// out of memory is stopped, and ends so; ended says what follows. The host's line is one for
// all: the runs' ranges follow one another, and the line stands at the first one's start plus
// how far each has come in its own (a run that ended counts whole). A stop signal, a console
// event or the host's lost output stops every tool (stopped, as are those not yet started).
// Returns every run's ending, in the runs' order.
std::vector<ToolEnding> run_tools_side_by_side(const std::vector<ToolRun>& runs,
                                               std::size_t at_once, const ToolEnded& ended);

// Whether the system starts a program with a command line that long (Windows: fewer than 32767
// UTF-16 units; elsewhere, where each argument goes on its own, any the stacker builds).
bool command_line_fits(const std::string& command_line);

// How many threads a tool may run: the CPUs the program may run on (its affinity mask, and the CPU
// quota of its control group, or on Windows the CPU rate limit of its job), never more than the
// hardware has, nor than the host's own OMP_NUM_THREADS asks for, at least 1.
unsigned tool_thread_count();

// Holds back the signals that ask the program to stop (SIGTERM, SIGINT and SIGHUP, unless
// ignored; on Windows the console control events: Ctrl+C, Ctrl+Break, closing the console,
// logoff and shutdown) until release_stop_signals, so that one arriving meanwhile ends the tool
// run it falls in (ToolEnding::How::stopped), and makes later runs return at once, so that the
// intermediate files can be removed before release_stop_signals ends the program as the signal
// would have (on Windows with the exit code 0xC000013A, as Windows' own handler does).
void hold_stop_signals();
void release_stop_signals();

// Ends the hold once the run's result has taken the output's place: a stop asked for since has
// nothing left to stop, and is set aside, so that the run ends as the success it is. (Windows
// holds a console program that was asked to stop until it ends: there the final line "100" is
// written and the program ends at once, with status 0.)
void release_stop_signals_after_success();

// True when, while held, a stop was asked for (a stop signal or console event, or the host's lost
// output): what the run has not yet done, it should not do.
bool stop_was_requested();

// Waits until a line for the host can be written without blocking; false when, meanwhile, a held
// stop signal came (a host that stopped reading without closing would otherwise hold the program,
// and with it the stop, for ever). Outside a held run, true at once.
bool wait_until_host_can_take_a_line();

// True when the host has closed its end of our standard output, as far as can be told without
// writing anything to it (a pipe with no reader left: Linux by polling it, Windows by a write of
// no bytes), so that a run whose host has gone does not put its result in the output's place.
// While a tool runs it is asked once a second, and a host that has gone stops the run as a
// failed write does.
bool host_stopped_reading();

// Called when a line for the host could not be written: the host has stopped reading, which
// stops the run as a stop signal does. Where no held signal says so (Windows; a host that ignored
// SIGPIPE), release_stop_signals returns and the run counts as failed.
void stop_for_lost_output();

// True when the tool ran out of memory: it said so, or (Linux) it was killed by SIGKILL that we
// did not send while the kernel's out-of-memory killer killed (a SIGKILL from anyone else is a
// tool that failed).
bool ran_out_of_memory(const ToolEnding& ending);

// How a tool that exited or was killed ended, in words for an error line
// ("exited with status 1", "killed by signal 6").
std::string describe_ending(const ToolEnding& ending);
