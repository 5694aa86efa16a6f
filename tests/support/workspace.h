#pragma once

#include <map>
#include <string>
#include <vector>

// A throw-away folder for one test: bin/ holds the stacker with the tools beside it (the fake
// tool unless the test asks for the real ones), shots/ holds the inputs.
//
// The tests drive the native build, or the Windows build under Wine when the environment names
// it: FOCUS_STACKER_UNDER_TEST and FAKE_TOOL_UNDER_TEST (the .exe files) and
// FOCUS_STACKER_LAUNCHER (wine), with the real Windows tools from the folder
// REAL_TOOLS_UNDER_TEST names. The launcher may also be a checker for the native build (valgrind
// and its options).
struct Workspace {
    std::string root;
    std::string bin;
    std::string shots;
};

enum class Tools { fake, real };

bool testing_windows_build();

// While a workspace lives, the programs the tests start inherit OMP_NUM_THREADS=2, as a host
// that asks for two threads: the tools run two (one where the tests may use one CPU), and the
// progress lines below, which the aligner's thread count shapes, hold on any machine.
Workspace make_workspace(Tools tools = Tools::fake);
void remove_workspace(const Workspace& workspace);

// For a test of the threads the tools get: no OMP_NUM_THREADS of the host's, until the
// workspace is removed.
void let_tools_use_every_cpu();

void remove_tool(const Workspace& workspace, const std::string& tool);

// The progress lines of runs of the fake tools, which say every milestone the real ones do:
// aligning two or three frames on two threads (0 to 40), and fusing them in one fusion (40 to 98,
// then 100), whose first image, of so few pixels, counts as 1.15 later ones. A line that starts a
// pair or an image shows half of it done, but at most 5 points of the bar (the single pair's half
// is 6.5; each image's of two or three is more); so does the collapse, the fusion's last phase,
// whose end the runner shows once the fused image is there.
inline const std::string aligning_two = "4\n12\n22\n26\n36\n40\n";
inline const std::string fusing_two = "44\n67\n82\n83\n84\n86\n87\n93\n98\n100\n";
inline const std::string aligning_three = "3\n11\n14\n15\n21\n23\n29\n31\n38\n40\n";
inline const std::string fusing_three = "44\n60\n74\n84\n85\n86\n87\n88\n89\n90\n94\n98\n100\n";

// Writes the script the fake tool follows when started as that tool.
void write_script(const Workspace& workspace, const std::string& tool, const std::string& script);

// One line per time the fake tool was started as that tool.
struct ToolCall {
    std::string omp_num_threads;
    std::string malloc_arena_max;
    std::string omp_wait_policy;
    std::string malloc_mmap_threshold;
    std::string command_line;       // as Windows delivered it; empty elsewhere
    std::vector<std::string> args;  // args[0] is the program path
};
std::vector<ToolCall> read_calls(const Workspace& workspace, const std::string& tool);

// The stacker's output with line ends as on Linux; a Windows run that ends a line without a
// carriage return fails the test.
struct RunResult {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the stacker from the workspace's bin/ with the arguments after its own path, in the
// workspace's root folder. A run that hangs (see hang_limit.h) is killed and fails the test.
RunResult run_stacker(const Workspace& workspace, const std::vector<std::string>& args);

// run_stacker in two steps, for runs that overlap or are interrupted; the tag names the files that
// catch the run's output. Returns the stacker's process id.
long start_stacker(const Workspace& workspace, const std::vector<std::string>& args,
                   const std::string& tag);
RunResult finish_stacker(const Workspace& workspace, long stacker, const std::string& tag);

// Variables to set for a run, and to take the place of LC_ALL when any are given.
using Environment = std::map<std::string, std::string>;

// How the host starts the program, where it differs from the plain way.
struct HostSetup {
    Environment environment;
    bool blocks_hangup = false;              // SIGHUP blocked
    std::string leaked_file;                 // a file the host leaves open, without close-on-exec
    bool through_path = false;               // started by its bare name, bin/ first on PATH
    std::vector<std::string> wrapper;        // a command (and its options) that starts the program
    bool output_read_for_two_bytes = false;  // the host reads two bytes and stops reading
    // The host reads until what it read ends so, waits that long, and closes its end (Linux).
    std::string output_read_until;
    int output_closed_after_ms = 0;
    bool output_closed = false;     // standard output closed (">&-")
    bool output_pipe_full = false;  // a pipe the host filled and never reads, nor closes
    std::string folder = "bin";     // the workspace's folder it is started from
};

// Runs another program from the workspace's bin/ the same way.
RunResult run_program(const Workspace& workspace, const std::string& program,
                      const std::vector<std::string>& args, const HostSetup& setup = {});
long start_program(const Workspace& workspace, const std::string& program,
                   const std::vector<std::string>& args, const HostSetup& setup,
                   const std::string& tag);

// True when the tests start the stacker themselves, with no launcher (Wine, valgrind) between.
bool launched_directly();

// How many CPUs the tests (and the programs they start) may run on: their affinity, which a
// `taskset` around the tests narrows.
unsigned cpus_the_tests_may_use();

// Whether the stacker under test can run in a limited address space: not when it is built with
// AddressSanitizer (the tests are built as it is), which reserves terabytes for its shadow
// memory, nor under a checker such as valgrind.
bool address_space_can_be_limited();

// Whether the stacker under test is built with AddressSanitizer (the tests are built as it is),
// whose leak check at exit cannot run in a process that another traces (strace).
bool stacker_is_sanitized();

// Makes bin/'s stacker a file of its own rather than a link to the build's (whose folder holds the
// real tools).
void make_stacker_a_copy(const Workspace& workspace);

// A name in a folder as the stacker joins them: with "\\" for the Windows build.
std::string joined(const std::string& folder, const std::string& name);

// Puts a program into the workspace's bin/ under that name.
void add_program(const Workspace& workspace, const std::string& path, const std::string& name);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The names in a folder, sorted.
std::vector<std::string> list_folder(const std::string& path);

// True once no running process mentions the workspace on its command line (so no tool started in
// it is left), waiting up to ten seconds for that.
bool workspace_processes_end(const Workspace& workspace);

// Every file under a folder (path to content), leaving out the stacker and tools in bin/ and the
// files that catch a run's output.
using FolderContents = std::map<std::string, std::string>;
FolderContents user_files(const std::string& folder);

// True when a scratch folder of the stacker is left anywhere under the folder.
bool has_scratch_folder(const std::string& folder);

// What every run must leave: each user file as it was before (the output the run may have just
// written aside), no scratch folder, and no tool still running.
void expect_clean_aftermath(const Workspace& workspace, const FolderContents& before,
                            const std::string& written_output = "");

// Waits up to half a minute for a process that mentions both the workspace and the word on its
// command line (a tool at work in it); true when one turns up.
bool wait_for_process(const Workspace& workspace, const std::string& word);

bool ends_with(const std::string& text, const std::string& end);

// The progress lines as numbers.
std::vector<int> progress_lines(const std::string& out);

// Whether a run's progress lines are the tools' milestones' values (given as the lines' text), in
// order, from the first to the last, with only rising values between them: the ones the time
// between the tool's lines adds, which depend on how long each step took.
bool progress_follows(const std::string& out, const std::string& milestones);
