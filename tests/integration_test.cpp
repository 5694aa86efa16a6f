// The stacker as the host sees it, with the fake tool playing align_image_stack and enfuse.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_control_group.h"
#include "support/workspace.h"

namespace {

// The first bytes of a TIFF file of that shape (a directory of width, height, bits and samples per
// pixel right after the header), for frames whose header the stacker reads.
std::string tiff_header(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                        std::uint16_t channels) {
    std::string bytes("II*\0\x08\0\0\0\x06\0", 10);
    const auto put = [&bytes](std::uint32_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        }
    };
    // One strip, the header's first bytes: a whole image as far as its structure goes.
    const std::uint32_t entries[][2] = {{256, width}, {257, height},   {258, bits},
                                        {273, 0},     {277, channels}, {279, 8}};
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(4, 2);  // LONG
        put(1, 4);
        put(entry[1], 4);
    }
    put(0, 4);
    return bytes;
}

const std::vector<std::string> alignment_options = {
    "-v", "--use-given-order", "-m", "-c", "8", "-C", "-g", "20", "-s", "2"};
const std::vector<std::string> fusion_options = {"-v",
                                                 "--exposure-weight=0.05",
                                                 "--saturation-weight=0.05",
                                                 "--contrast-weight=1",
                                                 "--contrast-edge-scale=0.3:3.0:3",
                                                 "--hard-mask"};

// How a tool's ending reads in the error line: Windows gives exit codes in hexadecimal, and a
// crash or an abort is an exit code there too.
std::string exit_ending(int status) {
    return "exited with status " + std::string(testing_windows_build() ? "0x" : "") +
           std::to_string(status);
}

std::string crash_ending() {
    return testing_windows_build() ? "exited with status 0xc0000005" : "killed by signal 11";
}

std::string abort_ending() {
    return testing_windows_build() ? "exited with status 0x3" : "killed by signal 6";
}

std::string aligned_name(int index) {
    std::ostringstream name;
    name << "a" << std::setw(4) << std::setfill('0') << index << ".tif";
    return name.str();
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Stacker : public ::testing::Test {
protected:
    Workspace ws = make_workspace();

    ~Stacker() override {
        remove_workspace(ws);
    }

    // Frames whose content names them, so the fused output shows which reached it in which order.
    std::vector<std::string> make_inputs(int count, const std::string& folder = "") {
        std::vector<std::string> inputs;
        for (int i = 0; i < count; ++i) {
            inputs.push_back((folder.empty() ? ws.shots : folder) + "/frame_" + std::to_string(i) +
                             ".tif");
            write_file(inputs.back(), "frame " + std::to_string(i) + "\n");
        }
        return inputs;
    }

    std::string contents_of(const std::vector<std::string>& paths) {
        std::string all;
        for (const std::string& path : paths) {
            all += read_file(path);
        }
        return all;
    }

    // The user files as the last run found them.
    FolderContents before_run;

    // The inputs, the output and the switch; with no output, the inputs are all the arguments.
    RunResult stack(const std::vector<std::string>& inputs, const std::string& output,
                    const std::string& gpu = "0") {
        before_run = user_files(ws.root);
        return run_stacker(ws, output.empty() ? inputs : concat(inputs, {output, gpu}));
    }

    std::string output() const {
        return ws.root + "/stacked.tif";
    }

    // A run of these arguments killed outright (SIGKILL; TerminateProcess on Windows) once its
    // aligner, which never ends, has started; whether every process of the workspace has ended.
    bool run_killed_while_aligning(const std::vector<std::string>& args) {
        write_script(ws, "align_image_stack", "sleep 60000");
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        const long killed = start_stacker(ws, args, "killed");
        while (read_calls(ws, "align_image_stack").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(static_cast<pid_t>(killed), SIGKILL);
        finish_stacker(ws, killed, "killed");
        return workspace_processes_end(ws);
    }

    // The scratch folder a run killed outright leaves beside its first input (with the folder for
    // its result beside the output), its marker as the run wrote it: a dead run's.
    std::string folder_a_killed_run_leaves(const std::vector<std::string>& inputs) {
        EXPECT_TRUE(run_killed_while_aligning(concat(inputs, {output(), "0"})));
        std::filesystem::remove(ws.bin + "/align_image_stack.script");
        const std::string place = before_last_separator(inputs.front());
        for (const std::string& name : list_folder(place)) {
            if (is_run_folder_name(name)) {
                return place + "/" + name;
            }
        }
        ADD_FAILURE() << "the killed run left no folder in " << place;
        return "";
    }

    // A run into the output whose fuser, once started, waits for let_the_fuser_go: what the test
    // does meanwhile happens while the run works. The run's process id.
    long start_with_the_fuser_held(const std::vector<std::string>& inputs, const std::string& tag) {
        write_script(ws, "enfuse", "create fusing\nwait_for " + tag + "\nimages");
        const long stacker = start_stacker(ws, concat(inputs, {output(), "0"}), tag);
        const std::string fusing = ws.bin + "/fusing";
        for (int waited_ms = 0; waited_ms < 60000 && !std::filesystem::exists(fusing);
             waited_ms += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(std::filesystem::exists(fusing)) << "the fuser never started";
        return stacker;
    }
    RunResult let_the_fuser_go(long stacker, const std::string& tag) {
        write_file(ws.bin + "/" + tag, "");
        return finish_stacker(ws, stacker, tag);
    }

    static std::string before_last_separator(const std::string& path) {
        const std::size_t separator = path.find_last_of("/\\");
        return separator == std::string::npos ? "." : path.substr(0, separator);
    }
    static std::string after_last_separator(const std::string& path) {
        return path.substr(path.find_last_of("/\\") + 1);
    }
    static bool is_run_folder_name(const std::string& name) {
        return name.size() == 12 && name.rfind("fst-", 0) == 0 &&
               name.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
    }

    // Whether a folder the stacker named to a tool (relative to the workspace's root, where it
    // runs) is that folder.
    bool is_folder(std::string named, const std::string& folder) const {
        if (testing_windows_build()) {
            std::replace(named.begin(), named.end(), '\\', '/');
        }
        if (named.empty() || named.front() != '/') {
            named = ws.root + "/" + named;
        }
        return std::filesystem::equivalent(named, folder);
    }

    // Whether the aligner's prefix ("-a") is "a" in a folder of the run's in that folder.
    bool is_prefix_in(const std::string& prefix, const std::string& folder) const {
        const std::string run_folder = before_last_separator(prefix);
        return after_last_separator(prefix) == "a" &&
               is_run_folder_name(after_last_separator(run_folder)) &&
               is_folder(before_last_separator(run_folder), folder);
    }

    // Whether the fuser's output is the run's result in a folder of the run's in that folder,
    // named after the folder, with the output's extension.
    bool is_result_in(const std::string& result, const std::string& folder,
                      const std::string& extension = ".tif") const {
        const std::string run_folder = before_last_separator(result);
        const std::string name = after_last_separator(run_folder);
        return is_run_folder_name(name) &&
               after_last_separator(result) == name + "-partial" + extension &&
               is_folder(before_last_separator(run_folder), folder);
    }

    // A run that stacked the inputs into that file, and left nothing else behind.
    void expect_stacked(const RunResult& run, const std::vector<std::string>& inputs,
                        const std::string& stacked) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(stacked), contents_of(inputs));
        expect_clean_aftermath(ws, before_run, stacked);
    }

    // A failed run reports just its error, never "100", and leaves things as they were.
    void expect_failure(const RunResult& run, const std::string& error,
                        const std::string& written_output = "") {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, error);
        EXPECT_EQ(run.out.find("100\n"), std::string::npos) << run.out;
        expect_clean_aftermath(ws, before_run, written_output);
    }
};

TEST_F(Stacker, AlignsFusesReportsProgressAndLeavesOnlyTheResult) {
    const std::vector<std::string> inputs = make_inputs(3);
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(progress_follows(run.out, aligning_three + fusing_three)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(output()), contents_of(inputs));
    EXPECT_EQ(list_folder(ws.shots),
              (std::vector<std::string>{"frame_0.tif", "frame_1.tif", "frame_2.tif"}));

    const std::vector<ToolCall> aligns = read_calls(ws, "align_image_stack");
    ASSERT_EQ(aligns.size(), 1u);
    const std::string prefix = aligns[0].args.at(12);
    const std::string scratch = prefix.substr(0, prefix.size() - 2);
    EXPECT_TRUE(is_prefix_in(prefix, ws.shots)) << prefix;
    EXPECT_TRUE(ends_with(aligns[0].args.at(0), joined("bin", "align_image_stack")))
        << aligns[0].args[0];
    EXPECT_EQ(aligns[0].args, concat(concat({aligns[0].args[0]}, alignment_options),
                                     concat({"-a", prefix}, inputs)));
    // As the host asks (see make_workspace); TheToolsRunAsManyThreadsAsTheRunHasCpus tests the
    // count without.
    EXPECT_EQ(aligns[0].omp_num_threads, std::to_string(std::min(2u, cpus_the_tests_may_use())));

    const std::vector<ToolCall> fusions = read_calls(ws, "enfuse");
    ASSERT_EQ(fusions.size(), 1u);
    EXPECT_TRUE(ends_with(fusions[0].args.at(0), joined("bin", "enfuse"))) << fusions[0].args[0];
    // Written in a folder of the run's beside the output, which it replaces once done.
    EXPECT_TRUE(is_result_in(fusions[0].args.at(8), ws.root)) << fusions[0].args.at(8);
    EXPECT_EQ(fusions[0].args,
              concat(concat({fusions[0].args[0]}, fusion_options),
                     {"-o", fusions[0].args.at(8), joined(scratch, "a0000.tif"),
                      joined(scratch, "a0001.tif"), joined(scratch, "a0002.tif")}));
    EXPECT_EQ(fusions[0].omp_num_threads, aligns[0].omp_num_threads);
}

TEST_F(Stacker, GpuSwitchAddsTheAlignerGpuOptionOnlyForOne) {
    const std::vector<std::string> inputs = make_inputs(2);
    for (const char* gpu : {"1", "0", "2", "yes", " 1"}) {
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        ASSERT_EQ(stack(inputs, output(), gpu).status, 0) << gpu;
        const std::vector<std::string> args = read_calls(ws, "align_image_stack").at(0).args;
        const bool on = std::string(gpu) == "1" || std::string(gpu) == " 1";
        EXPECT_EQ(args.at(2) == "--gpu", on) << gpu;
        EXPECT_EQ(args.size(), 15u + (on ? 1 : 0)) << gpu;
    }
}

TEST_F(Stacker, RefusesBadArgumentsBeforeRunningAnything) {
    const std::string good = make_inputs(1)[0];
    const std::string sixteen_bits = ws.root + "/sixteen.tif";
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, ""},
        {{good}, ""},
        {{good, output()}, ""},
        {{good, ws.shots + "/x.tif", ws.shots + "/y.tif", output(), "0"},
         "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "/x.tif\n"},
        {{ws.shots, output(), "0"}, "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "\n"},
        {{"", output(), "0"}, "ERROR: ERR_NO_SUCH_FILE | \n"},
        {{ws.shots + "/*.tif", output(), "0"},
         "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "/*.tif\n"},
        // The output's folder is missing, or a file: found before the alignment, not after.
        {{good, ws.root + "/missing/out.tif", "0"},
         "ERROR: ERR_NO_SUCH_FILE | " + ws.root + "/missing/out.tif\n"},
        {{good, good + "/out.tif", "0"}, "ERROR: ERR_NO_SUCH_FILE | " + good + "/out.tif\n"},
        // A bad input is reported first.
        {{ws.shots + "/x.tif", ws.root + "/missing/out.tif", "0"},
         "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "/x.tif\n"},
        // Asking for help among other arguments is not asking for help.
        {{"--help", output(), "0"}, "ERROR: ERR_NO_SUCH_FILE | --help\n"},
        // One error is one line, whatever the path holds.
        {{"nofile\nERROR: fake\r\x01", output(), "0"},
         "ERROR: ERR_NO_SUCH_FILE | nofile\\nERROR: fake\\r\\x01\n"},
        // What is not a regular file is no image, and no place for the result.
        {{ws.shots, output(), "0"}, "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "\n"},
        {{good, ws.shots, "0"}, "ERROR: ERR_NO_SUCH_FILE | " + ws.shots + "\n"},
        // A format the fuser does not write, or none: found before the alignment, not after.
        {{good, ws.root + "/out.webp", "0"},
         "ERROR: ERR_UNSUPPORTED_PATH | " + ws.root + "/out.webp\n"},
        {{good, ws.root + "/out", "0"}, "ERROR: ERR_UNSUPPORTED_PATH | " + ws.root + "/out\n"},
        // A layer selection, for the fuser that a single input goes to.
        {{ws.shots + "/shot.tif[2]", output(), "0"},
         "ERROR: ERR_UNSUPPORTED_PATH | " + ws.shots + "/shot.tif[2]\n"},
        // Radiance HDR from frames of whole numbers, which the fuser would refuse to write.
        {{sixteen_bits, ws.root + "/out.HDR", "0"},
         "ERROR: ERR_UNSUPPORTED_PATH | " + ws.root +
             "/out.HDR | the fuser writes HDR only from frames of floating-point samples\n"},
    };
    write_file(ws.shots + "/shot.tif[2]", "frame\n");
    write_file(sixteen_bits, tiff_header(64, 48, 16, 3) + "frame");
    for (const auto& c : cases) {
        // Standard error is a file here, as for every host: too few arguments get silence.
        const RunResult run = run_stacker(ws, c.args);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
    EXPECT_TRUE(read_calls(ws, "enfuse").empty());
    EXPECT_EQ(list_folder(ws.shots), (std::vector<std::string>{"frame_0.tif", "shot.tif[2]"}));
}

// Devices, pipes and their Windows names: refused at once, never handed to a tool, never waited
// on (a pipe with no writer would hold an open for ever).
TEST_F(Stacker, RefusesDevicesAndPipesAsInputsAndOutput) {
    const std::vector<std::string> inputs = make_inputs(2);
    struct Case {
        std::vector<std::string> args;
        std::string refused;
    };
    std::vector<Case> cases;
    if (testing_windows_build()) {
        for (const std::string device : {"NUL", "CON", "nul"}) {
            cases.push_back({{inputs[0], device, output(), "0"}, device});
        }
        for (const std::string& device :
             std::vector<std::string>{"NUL", "CON", "aux.tif", ws.root + "/Com1.jpg", "lpt9"}) {
            cases.push_back({{inputs[0], inputs[1], device, "0"}, device});
        }
    } else {
        const std::string pipe = ws.shots + "/pipe.tif";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        cases = {{{inputs[0], pipe, output(), "0"}, pipe},
                 {{inputs[0], "/dev/null", output(), "0"}, "/dev/null"},
                 {{inputs[0], inputs[1], "/dev/null", "0"}, "/dev/null"},
                 {{inputs[0], inputs[1], pipe, "0"}, pipe}};
    }
    for (const Case& c : cases) {
        const RunResult run = stack(c.args, "");
        SCOPED_TRACE(c.refused);
        expect_failure(run, "ERROR: ERR_NO_SUCH_FILE | " + c.refused + "\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
}

// Whatever the spelling, an output that is one of the inputs would cost that input.
TEST_F(Stacker, RefusesAnOutputThatIsAnInput) {
    const std::vector<std::string> inputs = make_inputs(2);
    std::filesystem::create_hard_link(inputs[0], ws.root + "/hard.tif");
    std::filesystem::create_symlink(inputs[1], ws.root + "/soft.tif");
    const std::vector<std::string> outputs = {inputs[0], "shots/./frame_1.tif", "hard.tif",
                                              "soft.tif"};
    for (const std::string& same : outputs) {
        const RunResult run = stack(inputs, same, "0");
        SCOPED_TRACE(same);
        expect_failure(run, "ERROR: ERR_OUTPUT_IS_INPUT | " + same + "\n");
        EXPECT_EQ(run.out, "");
    }
    // The single input would go to the fuser itself.
    const RunResult run = stack({inputs[0]}, inputs[0]);
    expect_failure(run, "ERROR: ERR_OUTPUT_IS_INPUT | " + inputs[0] + "\n");
    EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
    EXPECT_TRUE(read_calls(ws, "enfuse").empty());

    // Through a view that keeps whole seconds only (as sshfs shows a file): the same size and
    // bytes, its time cut to the second. A copy written a second later is another file.
    namespace fs = std::filesystem;
    const fs::file_time_type whole_second(std::chrono::duration_cast<std::chrono::seconds>(
        fs::last_write_time(inputs[0]).time_since_epoch()));
    fs::last_write_time(inputs[0], whole_second + std::chrono::nanoseconds(878210768));
    fs::create_directory(ws.root + "/view");
    const std::string seen = ws.root + "/view/frame_0.tif";
    fs::copy_file(inputs[0], seen);
    fs::last_write_time(seen, whole_second);
    expect_failure(stack(inputs, seen), "ERROR: ERR_OUTPUT_IS_INPUT | " + seen + "\n");
    fs::last_write_time(seen, whole_second + std::chrono::seconds(1));
    EXPECT_EQ(stack(inputs, seen).status, 0);
}

TEST_F(Stacker, AnswersHelpAndVersionOnStandardOutput) {
    for (const std::string option : {"--help", "--version"}) {
        const RunResult run = run_stacker(ws, {option});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ends_with(run.out, "focus_stacker 1.0.1.1\n")) << run.out;
        EXPECT_EQ(run.out.find("usage: focus_stacker INPUT... OUTPUT GPU") == 0,
                  option == "--help");
    }
}

// A person who starts it without arguments at a terminal learns how to call it.
TEST_F(Stacker, ShowsItsUsageOnATerminal) {
    if (!launched_directly() || std::system("command -v script >/dev/null") != 0) {
        GTEST_SKIP() << "needs script(1) to give the stacker a terminal";
    }
    // script(1) runs the command on a terminal of its own and copies what it shows.
    const int status = std::system(("cd '" + ws.root +
                                    "' && script -qec 'bin/focus_stacker a.tif' /dev/null "
                                    "</dev/null >terminal.txt 2>&1")
                                       .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string shown = read_file(ws.root + "/terminal.txt");
    EXPECT_NE(shown.find("usage: focus_stacker INPUT... OUTPUT GPU"), std::string::npos) << shown;

    // A slip of the command line: why, then how to call it.
    const int slip = std::system(("cd '" + ws.root +
                                  "' && script -qec 'bin/focus_stacker a.tif b.tif out.tif' "
                                  "/dev/null </dev/null >slip.txt 2>&1")
                                     .c_str());
    EXPECT_EQ(WEXITSTATUS(slip), 1);
    const std::string told = read_file(ws.root + "/slip.txt");
    EXPECT_EQ(told.rfind("ERROR: ERR_INVALID_ARGUMENTS | the last argument is the GPU switch", 0),
              0u)
        << told;
    EXPECT_NE(told.find("usage: focus_stacker INPUT... OUTPUT GPU"), std::string::npos) << told;
}

TEST_F(Stacker, OneInputSkipsTheAlignerAndFusesTheInputItself) {
    const std::vector<std::string> inputs = make_inputs(1);
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0);
    // The input's name is no intermediate image's: the fuser's blending steps alone move on.
    EXPECT_TRUE(progress_follows(run.out, "40\n44\n77\n78\n81\n87\n98\n100\n")) << run.out;
    EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
    EXPECT_EQ(read_calls(ws, "enfuse").at(0).args.back(), inputs[0]);
    EXPECT_EQ(read_file(output()), "frame 0\n");
    EXPECT_EQ(list_folder(ws.shots), std::vector<std::string>{"frame_0.tif"});
}

TEST_F(Stacker, SameInputTwiceEntersTheSeriesTwice) {
    const std::string input = make_inputs(1)[0];
    const RunResult run = stack({input, input}, output());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(output()), "frame 0\nframe 0\n");
}

TEST_F(Stacker, IntermediatesGoNextToTheFirstInputWhereverTheOthersAre) {
    std::filesystem::create_directory(ws.root + "/other");
    const std::vector<std::string> inputs =
        concat({"frame_local.tif"}, make_inputs(2, ws.root + "/other"));
    write_file(ws.root + "/frame_local.tif", "local\n");
    const RunResult run = stack(inputs, "stacked.tif");

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(output()), "local\nframe 0\nframe 1\n");
    EXPECT_TRUE(is_prefix_in(read_calls(ws, "align_image_stack").at(0).args.at(12), ws.root));
    EXPECT_FALSE(has_scratch_folder(ws.root));
}

TEST_F(Stacker, PathsReachTheToolsAsOneArgumentEach) {
    // Windows file names hold no quotes or backslashes.
    const std::vector<std::string> inputs =
        testing_windows_build()
            ? std::vector<std::string>{ws.shots + "/with space.tif", ws.shots + "/ünï – ø.tif"}
            : std::vector<std::string>{ws.shots + "/with space.tif", ws.shots + "/quote\"d.tif",
                                       ws.shots + "/back\\", ws.shots + "/\\\"mixed\\\\",
                                       ws.shots + "/ünï 日本.tif"};
    for (const std::string& input : inputs) {
        write_file(input, input + "\n");
    }
    const std::string odd_output =
        ws.root + (testing_windows_build() ? "/out put.tif" : "/out \"put\"\\.tif");
    const RunResult run = stack(inputs, odd_output);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> align_args = read_calls(ws, "align_image_stack").at(0).args;
    EXPECT_EQ(std::vector<std::string>(align_args.end() - static_cast<long>(inputs.size()),
                                       align_args.end()),
              inputs);
    EXPECT_TRUE(is_result_in(read_calls(ws, "enfuse").at(0).args.at(8), ws.root, ".tif"))
        << read_calls(ws, "enfuse").at(0).args.at(8);
    EXPECT_EQ(read_file(odd_output), contents_of(inputs));
}

// Folders as users name them, the output's name beyond every legacy code page. On Windows the
// program runs in UTF-8, whatever the system's code page, but its tools take what the system's
// ANSI code page holds (1252 here): an input, or the folder of an output, beyond it reaches them
// by a name of the run's that they open. The output's own name never reaches them.
TEST_F(Stacker, StacksInFoldersNamedBeyondAscii) {
    for (const std::string folder : {"2024 – macro", "Anna’s shots", "Фото", "写真 📷"}) {
        SCOPED_TRACE(folder);
        const std::string path = ws.shots + "/" + folder;
        std::filesystem::create_directory(path);
        const std::vector<std::string> inputs = make_inputs(2, path);
        const std::string stacked = path + "/stacked Ω.tif";
        expect_stacked(stack(inputs, stacked), inputs, stacked);
    }
    const std::vector<std::string> inputs = make_inputs(2, ws.shots + "/2024 – macro");
    const std::string stacked = ws.shots + "/Фото/stacked.tif";
    expect_stacked(stack(inputs, stacked), inputs, stacked);
}

// A legacy code page would turn "Ω" into "O", which names another file here. On Windows the tools
// have the system's code page (1252 here): they get names of the run's for the "Ω" frames, never
// the "O" frames' names.
TEST_F(Stacker, ALetterBeyondTheCodePageNamesItsOwnFile) {
    std::vector<std::string> inputs;
    for (const std::string letter : {"O", "Ω"}) {
        for (const std::string index : {"1", "2"}) {
            inputs.push_back(ws.shots + "/img_" + letter + "_" + index + ".tif");
            write_file(inputs.back(), letter + index + "\n");
        }
    }
    const RunResult run = stack({inputs[2], inputs[3]}, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), "Ω1\nΩ2\n");
}

// Deep enough that the scratch folder's images lie past the classic 260-character limit.
TEST_F(Stacker, StacksInAFolderTwoHundredFortyCharactersDeep) {
    std::string deep = ws.shots;
    while (deep.size() < 240) {
        deep += "/" + std::string(std::min<std::size_t>(60, 240 - deep.size() - 1), 'd');
        std::filesystem::create_directory(deep);
    }
    ASSERT_EQ(deep.size(), 240u);
    const std::vector<std::string> inputs = make_inputs(3, deep);
    const RunResult run = stack(inputs, output());

    expect_stacked(run, inputs, output());
    // The aligner's lines name the images as it was given them: on Windows their short form,
    // whose length moves the chunks' ends and so the alignment's steps.
    EXPECT_TRUE(progress_follows(run.out, testing_windows_build() ? "3\n40\n" + fusing_three
                                                                  : aligning_three + fusing_three))
        << run.out;
    // Tools that are not aware of long paths could not write images there on Windows by the
    // folder's own path: they get its short form (Wine gives every folder one), a path of fewer
    // than 260 characters.
    const std::string prefix = read_calls(ws, "align_image_stack").at(0).args.at(12);
    if (testing_windows_build()) {
        EXPECT_LT(prefix.size() + std::string("0000.tif").size(), 260u) << prefix;
        EXPECT_EQ(after_last_separator(prefix), "a") << prefix;
    } else {
        EXPECT_TRUE(is_prefix_in(prefix, deep)) << prefix;
    }

    // An output there has the fuser write past the limit too: by the short form, as well.
    expect_stacked(stack(inputs, deep + "/stacked.tif"), inputs, deep + "/stacked.tif");
}

TEST_F(Stacker, FileNamesThatLookLikeOptionsReachTheToolsAsFiles) {
    for (const std::string name : {"-apwned", "--gpu", "-o"}) {
        write_file(ws.root + "/" + name, name + "\n");
    }
    RunResult run = stack({"-apwned", "--gpu"}, "-out.tif");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> align_args = read_calls(ws, "align_image_stack").at(0).args;
    ASSERT_EQ(align_args.size(), 15u);
    EXPECT_EQ(align_args.at(11), "-a");
    EXPECT_TRUE(is_prefix_in(align_args.at(12), ws.root)) << align_args.at(12);
    EXPECT_EQ(std::vector<std::string>(align_args.end() - 2, align_args.end()),
              (std::vector<std::string>{"./-apwned", "./--gpu"}));
    // Images and result in one folder, as the inputs and the output are in one.
    const std::string result = read_calls(ws, "enfuse").at(0).args.at(8);
    EXPECT_TRUE(is_result_in(result, ws.root)) << result;
    EXPECT_EQ(before_last_separator(result), before_last_separator(align_args.at(12)));
    EXPECT_EQ(read_file(ws.root + "/-out.tif"), "-apwned\n--gpu\n");

    // A single input goes to the fuser itself.
    run = stack({"-o"}, "out.tif");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_calls(ws, "enfuse").at(1).args.at(9), "./-o");
    EXPECT_EQ(read_file(ws.root + "/out.tif"), "-o\n");
    expect_clean_aftermath(ws, before_run, ws.root + "/out.tif");
}

// "@name" is a response file to the fuser, whose lines it would take for arguments; under a
// folder "@trip" every aligned image would be such a name.
TEST_F(Stacker, NamesBeginningWithAnAtSignReachTheToolsAsFiles) {
    std::filesystem::create_directory(ws.root + "/@trip");
    for (const std::string name : {"@f0.tif", "@f1.tif", "@trip/f0.tif", "@trip/f1.tif"}) {
        write_file(ws.root + "/" + name, name + "\n");
    }
    RunResult run = stack({"@f0.tif", "@f1.tif"}, "@out.tif");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> align_args = read_calls(ws, "align_image_stack").at(0).args;
    EXPECT_EQ(std::vector<std::string>(align_args.end() - 2, align_args.end()),
              (std::vector<std::string>{"./@f0.tif", "./@f1.tif"}));
    EXPECT_EQ(read_file(ws.root + "/@out.tif"), "@f0.tif\n@f1.tif\n");

    run = stack({"@trip/f0.tif", "@trip/f1.tif"}, "@trip/out.tif");
    ASSERT_EQ(run.status, 0) << run.err;
    align_args = read_calls(ws, "align_image_stack").at(1).args;
    EXPECT_TRUE(is_prefix_in(align_args.at(12), ws.root + "/@trip")) << align_args.at(12);
    const std::vector<std::string> fusion_args = read_calls(ws, "enfuse").at(1).args;
    for (const std::string& image : fusion_args) {
        EXPECT_NE(image.front(), '@') << image;
    }
    EXPECT_EQ(read_file(ws.root + "/@trip/out.tif"), "@trip/f0.tif\n@trip/f1.tif\n");
    expect_clean_aftermath(ws, before_run, ws.root + "/@trip/out.tif");
}

TEST_F(Stacker, IntermediateNamesNeverTouchUserFiles) {
    // Inputs, a bystander and the output all carry names the intermediates use.
    const std::vector<std::string> inputs = {ws.shots + "/a0000.tif", ws.shots + "/b0.tif",
                                             ws.shots + "/a0002.tif"};
    for (const std::string& input : inputs) {
        write_file(input, input + "\n");
    }
    write_file(ws.shots + "/a0001.tif", "bystander\n");
    const std::string clashing_output = ws.shots + "/b1.tif";
    const RunResult run = stack(inputs, clashing_output);

    EXPECT_EQ(run.status, 0);
    for (const std::string& input : inputs) {
        EXPECT_EQ(read_file(input), input + "\n");
    }
    EXPECT_EQ(read_file(ws.shots + "/a0001.tif"), "bystander\n");
    EXPECT_EQ(read_file(clashing_output), contents_of(inputs));
    EXPECT_FALSE(has_scratch_folder(ws.shots));
}

// While the tool is silent, progress moves on at the pace of the work done so far, short of what
// its next line says; work only begun gives no pace.
TEST_F(Stacker, ProgressMovesWithTimeWhileTheToolIsSilent) {
    const std::string first_pair = "say Creating control points between x and y\\n\n";
    const std::string second_pair = "say Creating control points between y and z\\n\n";
    const std::vector<std::string> inputs = make_inputs(3);

    // The first pair done (11, of which 7 done) and the second begun: the next line says 15. The
    // pace counts the tool's start, which a busy machine (or Wine) makes slow: the silence is
    // long enough for the time to pass 11 at a pace several times slower than a quiet machine's.
    write_script(ws, "align_image_stack", first_pair + second_pair + "sleep 8000\nimages");
    RunResult run = stack(inputs, output());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(progress_follows(run.out, aligning_three + fusing_three)) << run.out;
    const std::vector<int> values = progress_lines(run.out);
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int value) {
        return value > 11 && value < 15;
    })) << run.out;

    // Only the first pair begun: nothing moves until the second begins.
    write_script(ws, "align_image_stack", first_pair + "sleep 2000\nimages");
    run = stack(inputs, output());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(progress_follows(run.out, aligning_three + fusing_three)) << run.out;
    EXPECT_EQ(run.out.substr(0, 5), "3\n11\n");
}

TEST_F(Stacker, ProgressCountsChunksThatNameAMilestone) {
    const struct {
        std::string aligner_script;
        std::string progress;
    } cases[] = {
        // Two names in one chunk count once; a line split between chunks is read whole.
        {"say saving a0000.tif and a0001.tif\\n\nsay nothing here\\n\nsay saving a000\n"
         "say 2.tif\\n\nwrite_images",
         "21\n29\n" + fusing_three},
        // Naming more images than given stops at the end of the range, said once.
        {"images\nname_images", aligning_three + fusing_three},
        // The last words before the exit are still read.
        {"write_images\nsleep 200\nsay saving a0000.tif\\n\nsay saving a0001.tif\\n\n"
         "say saving a0002.tif\\n\nsay Written aligned images to files with prefix x\\n",
         "21\n29\n38\n40\n" + fusing_three},
        // A flood of chatter never stalls the tool.
        {"flood 4000000\nimages", aligning_three + fusing_three},
        {"write_images", fusing_three},
    };
    const std::vector<std::string> inputs = make_inputs(3);
    for (const auto& c : cases) {
        write_script(ws, "align_image_stack", c.aligner_script);
        const RunResult run = stack(inputs, output());
        EXPECT_EQ(run.status, 0) << c.aligner_script;
        EXPECT_TRUE(progress_follows(run.out, c.progress)) << c.aligner_script << ": " << run.out;
    }
}

TEST_F(Stacker, ToolFailuresAreReportedAndCleanedUp) {
    const struct {
        std::string tool;
        std::string script;
        std::string error;      // empty: the run succeeds
        std::string error_end;  // how the line ends, after the scratch folder it names
    } cases[] = {
        {"align_image_stack", "exit 1", "align_image_stack " + exit_ending(1), ""},
        // The tool's last non-empty line is its reason, control characters dropped.
        {"align_image_stack", "say warning: x\\nfailed: no\tfeatures\\n\\n\nexit 1",
         "align_image_stack " + exit_ending(1) + ": failed: nofeatures", ""},
        // A tool that says it succeeded without writing all it had to: the image it left out is
        // named, and its own words, which tell of a success, are not repeated.
        {"align_image_stack", "omit 1\nwrite_images\nsay Written aligned images",
         "align_image_stack " + exit_ending(0) + " without writing " + joined(ws.shots, "fst-"),
         aligned_name(1)},
        {"align_image_stack", "crash", "align_image_stack " + crash_ending(), ""},
        {"enfuse", "write_images\nsay enfuse: cannot write\\n\nexit 1",
         "enfuse " + exit_ending(1) + ": enfuse: cannot write", ""},
        {"enfuse", "omit 0\nwrite_images",
         "enfuse " + exit_ending(0) + " without writing " + output(), ""},
        {"enfuse", "write_images\nabort", "enfuse " + abort_ending(), ""},
        // The aligner's own status does not count once every aligned image exists.
        {"align_image_stack", "images\nabort", "", ""},
        {"align_image_stack", "images\nexit 3", "", ""},
    };
    const std::vector<std::string> inputs = make_inputs(2);
    write_file(ws.shots + "/notes.txt", "a bystander\n");
    for (const auto& c : cases) {
        // An earlier result stands where the output goes.
        write_file(output(), "earlier result\n");
        std::filesystem::remove(ws.bin + "/align_image_stack.script");
        std::filesystem::remove(ws.bin + "/enfuse.script");
        write_script(ws, c.tool, c.script);
        const RunResult run = stack(inputs, output());
        SCOPED_TRACE(c.tool + ": " + c.script);
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(progress_follows(run.out, aligning_two + fusing_two)) << run.out;
            EXPECT_EQ(read_file(output()), contents_of(inputs));
        } else if (!c.error_end.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err.rfind("ERROR: ERR_TOOL_FAILED | " + c.error, 0), 0u) << run.err;
            EXPECT_TRUE(ends_with(run.err, c.error_end + "\n")) << run.err;
            EXPECT_EQ(read_file(output()), "earlier result\n");
            EXPECT_FALSE(has_scratch_folder(ws.root));
        } else {
            // The earlier result stands as it was, whichever tool failed.
            expect_failure(run, "ERROR: ERR_TOOL_FAILED | " + c.error + "\n");
        }
    }
}

// A tool missing from the stacker's folder: the system's "no such file", told before anything
// runs (not after the whole alignment), with a note that names the tool and where it was looked
// for.
TEST_F(Stacker, MissingToolIsAnOperatingSystemError) {
    make_stacker_a_copy(ws);
    const std::vector<std::string> inputs = make_inputs(2);
    for (const std::string tool : {"enfuse", "align_image_stack"}) {
        SCOPED_TRACE(tool);
        remove_tool(ws, tool);
        write_file(output(), "earlier result\n");
        before_run = user_files(ws.root);
        const RunResult run = stack(inputs, output());
        EXPECT_EQ(run.status, 1);
        // The folder as the program was started from it (Windows gives its full path).
        EXPECT_EQ(run.err.rfind("NOTE: " + tool + " is not in ", 0), 0u) << run.err;
        EXPECT_TRUE(ends_with(run.err,
                              "bin: the tools must be beside focus_stacker\n"
                              "ERROR: ERR_WINAPI | 0x2\n"))
            << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
        expect_clean_aftermath(ws, before_run);
    }
}

// Files that read in a folder where nothing can be made (/proc, Z:\\proc under Wine), as on a
// write-protected card: the scratch folder goes beside the output, else in the temporary folder;
// only where none of them takes one does the run fail, before any tool runs.
TEST_F(Stacker, ScratchFolderGoesWhereOneCanBeMade) {
    const std::vector<std::string> inputs = {"/proc/version", "/proc/cpuinfo"};
    std::filesystem::create_directory(ws.root + "/tmp");
    // Wine keeps its own temporary folder (and its server's files in TMPDIR).
    HostSetup host;
    if (!testing_windows_build()) {
        host.environment = {{"TMPDIR", ws.root + "/tmp"}};
    }
    before_run = user_files(ws.root);
    RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);
    expect_stacked(run, inputs, output());
    EXPECT_TRUE(is_prefix_in(read_calls(ws, "align_image_stack").at(0).args.at(12), ws.root));

    // The output in /proc too: the temporary folder. The fuser could not write there, as /proc
    // takes no file, which the run finds before the alignment.
    before_run = user_files(ws.root);
    run = run_program(ws, "focus_stacker", concat(inputs, {"/proc/stacked.tif", "0"}), host);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("ERROR: ERR_WINAPI | 0x", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    expect_clean_aftermath(ws, before_run);

    if (!testing_windows_build() && launched_directly()) {
        // Nowhere to go (a checker such as valgrind keeps its own files in TMPDIR).
        host.environment = {{"TMPDIR", "/proc"}};
        before_run = user_files(ws.root);
        run = run_program(ws, "focus_stacker", concat(inputs, {"/proc/stacked.tif", "0"}), host);
        expect_failure(run, "ERROR: ERR_WINAPI | 0x2\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(read_calls(ws, "align_image_stack").size(), 1u);
}

// A host that names a folder for the scratch folders (FOCUS_STACKER_SCRATCH: out of a synced
// photo library, say) has the aligned images go there, and the result's private folder beside the
// output still; where none can be made there, they go where they would have gone.
TEST_F(Stacker, TheHostChoosesWhereScratchFoldersGo) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string chosen = ws.root + "/scratch space";
    std::filesystem::create_directory(chosen);
    const struct {
        std::string folder;
        std::string images_in;
    } cases[] = {
        {chosen, chosen},
        {ws.root + "/missing", ws.shots},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        HostSetup host;
        host.environment = {{"FOCUS_STACKER_SCRATCH", c.folder}};
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

        expect_stacked(run, inputs, output());
        EXPECT_TRUE(
            is_prefix_in(read_calls(ws, "align_image_stack").at(0).args.at(12), c.images_in))
            << read_calls(ws, "align_image_stack").at(0).args.at(12);
        EXPECT_TRUE(is_result_in(read_calls(ws, "enfuse").at(0).args.at(8), ws.root))
            << read_calls(ws, "enfuse").at(0).args.at(8);
        EXPECT_EQ(list_folder(chosen), std::vector<std::string>{});
    }
}

// The result goes into the folder the user named, whatever it is called by the end: on Linux the
// run holds it, wherever it is moved meanwhile; on Windows the run's hold keeps it from moving.
TEST_F(Stacker, TheResultGoesIntoTheFolderTheUserNamedWhateverItIsCalledByTheEnd) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string album = ws.root + "/album";
    std::filesystem::create_directory(album);
    write_script(ws, "enfuse", "rename_folder_above album-renamed\nimages");
    const RunResult run = stack(inputs, album + "/stacked.tif");

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string renamed = read_file(ws.bin + "/enfuse.renamed");
    EXPECT_EQ(renamed, testing_windows_build() ? "refused" : "moved");
    const std::string folder_now = renamed == "moved" ? ws.root + "/album-renamed" : album;
    EXPECT_EQ(list_folder(folder_now), std::vector<std::string>{"stacked.tif"});
    EXPECT_EQ(read_file(folder_now + "/stacked.tif"), contents_of(inputs));
}

TEST_F(Stacker, OutOfMemoryStopsTheToolAtOnce) {
    const struct {
        std::string tool;
        std::string script;
        std::string progress;
    } cases[] = {
        // One chunk that names an image and reports it: the progress line, then the error.
        {"align_image_stack",
         "say saving a0000.tif\\nalign_image_stack: out of memory\\n\nsleep 60000", "22\n"},
        {"enfuse",
         "say terminate called after throwing an instance of 'std::bad_alloc'\\n\nsleep 60000",
         aligning_two},
        {"align_image_stack", "flood 100000\nsay out of memory\nimages\nsleep 60000", ""},
    };
    const std::vector<std::string> inputs = make_inputs(2);
    for (const auto& c : cases) {
        std::filesystem::remove(ws.bin + "/align_image_stack.script");
        std::filesystem::remove(ws.bin + "/" + c.tool + ".calls");
        write_script(ws, c.tool, c.script);
        // A stacker that waited the tool out would outlast the harness's minute.
        const RunResult run = stack(inputs, output());
        SCOPED_TRACE(c.tool + ": " + c.script);
        expect_failure(run, "ERROR: ERR_OUT_OF_MEMORY\n");
        EXPECT_TRUE(progress_follows(run.out, c.progress)) << run.out;
        EXPECT_TRUE(workspace_processes_end(ws));
    }
}

// A small real TIFF at the path: its colour profile the named one of colord's, if any; then
// exiftool's arguments, if any. False where the programs or the profile are missing.
bool make_photograph(const std::string& path, const std::string& profile = "",
                     const std::string& tags = "") {
    const std::string profiles = "/usr/share/color/icc/colord/";
    std::string command = "convert -size 16x12 plasma:fractal -depth 8 ";
    if (!profile.empty()) {
        command += "-profile '" + profiles + profile + ".icc' ";
    }
    command += "'" + path + "' 2>/dev/null";
    if (!tags.empty()) {
        command += " && exiftool -q -overwrite_original " + tags + " '" + path + "'";
    }
    return std::system(command.c_str()) == 0;
}

// Frames of two colour spaces would be blended as numbers and the result tagged with the first's:
// refused before anything runs, naming the first frame that differs. Profiles are compared by
// what they say: colord's sRGB and HP's (Photoshop's usual) are one; a frame without a profile is
// sRGB, or Adobe RGB where its EXIF says so (as a Nikon D70 marks it). Libpng refuses to write
// HP's profile into a PNG: a PNG output of such frames is refused before anything runs.
TEST_F(Stacker, FramesOfTwoColourSpacesAreRefused) {
    const std::string cameras = CAMERA_FILES_DIR;
    const std::string hp = ws.bin + "/hp.icc";
    if (!std::filesystem::exists(cameras + "/stamp") ||
        std::system(
            ("exiftool -b -ICC_Profile '" + cameras + "/XMP.jpg' > '" + hp + "'").c_str()) != 0) {
        GTEST_SKIP() << "needs exiftool and the camera files (scripts/fetch_camera_files.sh)";
    }
    const std::string exif_adobe = "-EXIF:ColorSpace#=65535 -InteropIndex=R03";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> frames;  // colord's profile, tags
        int differing;                                            // the frame refused, or -1
    } cases[] = {
        {"Adobe RGB, then ProPhoto RGB",
         {{"AdobeRGB1998", ""}, {"AdobeRGB1998", ""}, {"ProPhotoRGB", ""}},
         2},
        {"untagged, then Adobe RGB", {{"", ""}, {"AdobeRGB1998", ""}, {"AdobeRGB1998", ""}}, 1},
        {"Adobe RGB by EXIF alone, then sRGB", {{"", exif_adobe}, {"sRGB", ""}}, 1},
        {"untagged and sRGB", {{"", ""}, {"sRGB", ""}, {"", ""}}, -1},
        {"colord's sRGB and HP's", {{"sRGB", ""}, {"", "'-ICC_Profile<=" + hp + "'"}}, -1},
        {"Adobe RGB by EXIF and by profile", {{"", exif_adobe}, {"AdobeRGB1998", ""}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> frames;
        for (const auto& [profile, tags] : c.frames) {
            frames.push_back(ws.shots + "/f" + std::to_string(frames.size()) + ".tif");
            ASSERT_TRUE(make_photograph(frames.back(), profile, tags));
        }
        const RunResult run = stack(frames, output());
        if (c.differing >= 0) {
            expect_failure(run, "ERROR: ERR_MIXED_COLOR_PROFILES | " +
                                    frames[static_cast<std::size_t>(c.differing)] + "\n");
            EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
        for (const std::string& frame : frames) {
            std::filesystem::remove(frame);
        }
    }
    const std::vector<std::string> frames = {ws.shots + "/hp0.tif", ws.shots + "/hp1.tif"};
    for (const std::string& frame : frames) {
        ASSERT_TRUE(make_photograph(frame, "", "'-ICC_Profile<=" + hp + "'"));
    }
    const std::string png = ws.root + "/stacked.png";
    const std::size_t alignments = read_calls(ws, "align_image_stack").size();
    expect_failure(stack(frames, png),
                   "ERROR: ERR_UNSUPPORTED_PATH | " + png +
                       " | the fuser cannot write a PNG with the first frame's colour profile "
                       "(HP's sRGB of 1998, which libpng refuses as incorrect): a TIFF or JPEG "
                       "output keeps it\n");
    EXPECT_EQ(read_calls(ws, "align_image_stack").size(), alignments);
    const RunResult tiff = stack(frames, output());
    EXPECT_EQ(tiff.status, 0) << tiff.err;
}

// The fuser keeps none of the frames' metadata: the result gets the first frame's, as exiftool
// reads it, while its pixels stay the fuser's. It is a new rendition of the frame, not the frame:
// IDs of its own, derived from the frame's, a History entry, this program as its software; what
// says when the shoot was made stays the frame's.
TEST_F(Stacker, TheResultCarriesTheFirstFramesMetadata) {
    const std::vector<std::string> frames = {ws.shots + "/f0.tif", ws.shots + "/f1.tif"};
    const std::string fused = ws.bin + "/fused.tif";
    const std::string tags =
        "-Make=Canon '-Model=EOS R5' '-Copyright=(c) Ann Author' -Orientation#=6 "
        "-XMP:Rating=4 -IPTC:Keywords=macro '-Software=Firmware 1.1' -ImageUniqueID=f00d "
        "'-DateTimeOriginal=2026:05:01 10:00:00' '-ModifyDate=2026:05:01 10:00:00' "
        "-XMP-xmpMM:DocumentID=xmp.did:frame -XMP-xmpMM:InstanceID=xmp.iid:frame";
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 ||
        !make_photograph(frames[0], "", tags) || !make_photograph(frames[1], "", "-Make=Nikon") ||
        !make_photograph(fused)) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    write_script(ws, "enfuse", "copy_image fused.tif\nexit 0");

    const RunResult run = stack(frames, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string listing = ws.bin + "/fields";
    ASSERT_EQ(std::system(("exiftool -T -n -Make -Model -Copyright -Orientation -XMP:Rating "
                           "-IPTC:Keywords -ImageWidth '" +
                           output() + "' > '" + listing + "'")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(listing), "Canon\tEOS R5\t(c) Ann Author\t6\t4\tmacro\t16\n");
    ASSERT_EQ(std::system(("exiftool -T -Software -ImageUniqueID -DateTimeOriginal "
                           "-XMP-xmpMM:DerivedFromDocumentID -XMP-xmpMM:DerivedFromInstanceID "
                           "-XMP-xmpMM:HistoryAction -XMP-xmpMM:HistoryParameters "
                           "-XMP-xmpMM:HistorySoftwareAgent -XMP:CreatorTool '" +
                           output() + "' > '" + listing + "'")
                              .c_str()),
              0);
    const std::string software = "focus_stacker " FOCUS_STACKER_VERSION_STRING;
    EXPECT_EQ(read_file(listing), software + "\t-\t2026:05:01 10:00:00\txmp.did:frame\t" +
                                      "xmp.iid:frame\tderived\tfocus stacked from 2 frames\t" +
                                      software + "\t" + software + "\n");
    ASSERT_EQ(std::system(("exiftool -T -XMP-xmpMM:DocumentID -XMP-xmpMM:InstanceID -ModifyDate '" +
                           output() + "' > '" + listing + "'")
                              .c_str()),
              0);
    const std::string ids = read_file(listing);
    EXPECT_EQ(ids.rfind("xmp.did:", 0), 0u) << ids;
    EXPECT_EQ(ids.find("frame"), std::string::npos) << ids;
    EXPECT_EQ(ids.find("2026:05:01"), std::string::npos) << ids;
}

// A PNG result carries the frame's EXIF in an eXIf chunk before its image data, where viewers
// read a PNG's orientation from (exiv2 writes it only in a text chunk, which they ignore, and the
// stack of upright frames showed sideways).
TEST_F(Stacker, APngResultCarriesItsExifWhereViewersReadIt) {
    const std::vector<std::string> frames = {ws.shots + "/f0.tif", ws.shots + "/f1.tif"};
    const std::string fused = ws.bin + "/fused.png";
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 ||
        !make_photograph(frames[0], "", "-Make=Canon -Orientation#=8") ||
        !make_photograph(frames[1]) || !make_photograph(fused)) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    write_script(ws, "enfuse", "copy_image fused.png\nexit 0");
    const std::string stacked = ws.root + "/stacked.png";

    const RunResult run = stack(frames, stacked);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string png = read_file(stacked);
    const std::size_t exif_at = png.find("eXIf");
    ASSERT_NE(exif_at, std::string::npos);
    EXPECT_LT(exif_at, png.find("IDAT"));
    EXPECT_TRUE(png.compare(exif_at + 4, 4, std::string("II*\0", 4)) == 0 ||
                png.compare(exif_at + 4, 4, std::string("MM\0*", 4)) == 0);
    const std::string listing = ws.bin + "/fields";
    ASSERT_EQ(std::system(("exiftool -T -n -EXIF:Make -EXIF:Orientation '" + stacked + "' > '" +
                           listing + "'")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(listing), "Canon\t8\n");
    // Whole, as the stacker's own check of the result and ImageMagick read it.
    EXPECT_EQ(std::system(("identify '" + stacked + "' >/dev/null 2>&1").c_str()), 0);
}

// The result's resolution is the first frame's wherever the frame keeps it: a PNG's pHYs (a
// microscope's 2,000,000 pixels per metre) reaches a TIFF result's own tags and a JPEG result's
// EXIF and its JFIF header; from a frame without any, the result has none (no unit) rather than
// the fuser's 150 dpi.
TEST_F(Stacker, TheResultsResolutionIsTheFramesWhereverTheFrameKeepsIt) {
    const std::string plain = ws.bin + "/plain.tif";
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 || !make_photograph(plain)) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    const auto convert = [](const std::string& options, const std::string& from,
                            const std::string& to) {
        return std::system(("convert '" + from + "' " + options + " '" + to + "'").c_str()) == 0;
    };
    ASSERT_TRUE(convert("-density 150 -units PixelsPerInch", plain, ws.bin + "/fused.tif"));
    ASSERT_TRUE(convert("-quality 95", plain, ws.bin + "/fused.jpg"));
    const std::string microscope = ws.shots + "/microscope.png";
    const std::string without = ws.shots + "/without.png";
    ASSERT_TRUE(convert("-units PixelsPerCentimeter -density 20000", plain, microscope));
    ASSERT_TRUE(convert("-strip +set density -units Undefined", plain, without));
    const std::string printed = ws.shots + "/printed.jpg";
    ASSERT_TRUE(convert("-units PixelsPerInch -density 300", plain, printed));
    ASSERT_EQ(read_file(without).find("pHYs"), std::string::npos);
    const struct {
        std::string frame;
        std::string output;
        std::string fields;  // EXIF's XResolution and ResolutionUnit, JFIF's
    } cases[] = {
        {microscope, "stacked.tif", "20000\t3\t-\t-\n"},
        {microscope, "stacked.jpg", "20000\t3\t20000\t2\n"},
        {printed, "stacked.jpg", "300\t2\t300\t1\n"},
        {without, "stacked.tif", "1\t1\t-\t-\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame + " to " + c.output);
        const std::string extension = c.output.substr(c.output.rfind('.'));
        write_script(ws, "enfuse", "copy_image fused" + extension + "\nexit 0");
        const std::string stacked = ws.root + "/" + c.output;
        const RunResult run = stack({c.frame, c.frame}, stacked);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string listing = ws.bin + "/fields";
        ASSERT_EQ(std::system(("exiftool -T -n -EXIF:XResolution -EXIF:ResolutionUnit "
                               "-JFIF:XResolution -JFIF:ResolutionUnit '" +
                               stacked + "' > '" + listing + "'")
                                  .c_str()),
                  0);
        EXPECT_EQ(read_file(listing), c.fields);
    }
}

// The fields exiftool reads in a file ("group:tag" to value, numbers as numbers), but for those
// that describe the file rather than the photograph.
std::map<std::string, std::string> photograph_fields(const std::string& path,
                                                     const std::string& scratch) {
    const std::string listing = scratch + "/fields.args";
    EXPECT_EQ(std::system(("exiftool -args -G1 -n -a '" + path + "' > '" + listing + "'").c_str()),
              0);
    static const std::set<std::string> file_groups = {"-System",    "-File", "-ExifTool",
                                                      "-Composite", "-JFIF", "-IFD1"};
    std::map<std::string, std::string> fields;
    std::istringstream lines(read_file(listing));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        const std::size_t equals = line.find('=');
        if (colon == std::string::npos || equals == std::string::npos ||
            file_groups.count(line.substr(0, colon)) > 0) {
            continue;
        }
        // A field read twice (in two places of the file) holds both values, a line each.
        std::string& values = fields[line.substr(1, equals - 1)];
        values += (values.empty() ? "" : "\n") + line.substr(equals + 1);
    }
    return fields;
}

// Photographs that real cameras wrote (Debian's exiftool sources carry them), each the first
// frame of a stack: every field of the result that the result's own making does not set (its
// size, IDs, software, dates of change, as docs/files.md lists them) reads back as the frame had
// it, maker notes among them; none has a value the frame did not have. A maker note the library
// knows only as bytes, or would write otherwise than the camera did, is left out, and told.
TEST_F(Stacker, RealCamerasFieldsReadBackAsTheFrameHadThem) {
    const std::string cameras = CAMERA_FILES_DIR;
    if (!std::filesystem::exists(cameras + "/stamp")) {
        GTEST_SKIP() << "needs the camera files (scripts/fetch_camera_files.sh)";
    }
    const std::string fused = ws.bin + "/fused.jpg";
    // The second frame is the first again: of its colour space, whichever it is.
    const std::string second = ws.shots + "/second.jpg";
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 || !make_photograph(fused) ||
        std::system(("convert '" + fused + "' -depth 16 '" + ws.bin + "/fused.tif' && convert '" +
                     fused + "' -depth 16 '" + ws.bin + "/fused.png'")
                        .c_str()) != 0) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    static const std::set<std::string> made_anew = {
        "IFD0:Software",           "IFD0:ModifyDate",      "ExifIFD:ExifImageWidth",
        "ExifIFD:ExifImageHeight", "XMP-xmp:ModifyDate",   "XMP-xmp:MetadataDate",
        "XMP-xmp:CreatorTool",     "XMP-xmpMM:DocumentID", "XMP-xmpMM:InstanceID",
        "XMP-x:XMPToolkit"};
    const struct {
        const char* file;
        bool maker_note_fields;  // exiftool reads fields of the maker note in the result
        bool left_out;           // its maker note is left out, and told
        // Its maker note is big-endian: a little-endian TIFF result cannot keep it as it is.
        bool big_endian_note;
    } cases[] = {
        {"Nikon.jpg", true, false, false},    {"NikonD70.jpg", true, false, false},
        {"Canon.jpg", true, false, false},    {"Canon1DmkIII.jpg", true, false, false},
        {"FujiFilm.jpg", true, false, false}, {"Panasonic.jpg", true, false, false},
        {"Pentax.jpg", true, false, true},    {"Casio.jpg", true, false, true},
        {"Minolta.jpg", true, false, true},   {"Sony.jpg", false, false, false},
        {"GPS.jpg", false, false, false},     {"OlympusE1.jpg", false, true, false},
        {"Ricoh.jpg", false, true, false},    {"Ricoh2.jpg", false, true, false},
        {"FLIR.jpg", false, true, false},     {"Sanyo.jpg", false, true, false},
        {"JVC.jpg", false, true, false},      {"Apple.jpg", false, true, false},
    };
    for (const std::string extension : {".jpg", ".tif", ".png"}) {
        write_script(ws, "enfuse", "copy_image fused" + extension + "\nexit 0");
        // The fields of the fuser's own file (its pixels' size, layout, primaries, ...) stay the
        // result's.
        const std::map<std::string, std::string> fusers =
            photograph_fields(ws.bin + "/fused" + extension, ws.bin);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file + extension);
            const std::string frame = ws.shots + "/" + c.file;
            for (const std::string& copy : {frame, second}) {
                std::filesystem::copy_file(cameras + "/" + c.file, copy,
                                           std::filesystem::copy_options::overwrite_existing);
            }
            const std::string stacked = ws.root + "/stacked" + extension;
            const RunResult run = stack({frame, second}, stacked);
            EXPECT_EQ(run.status, 0) << run.err;
            const std::map<std::string, std::string> had = photograph_fields(frame, ws.bin);
            const std::map<std::string, std::string> got = photograph_fields(stacked, ws.bin);
            bool maker_note_came = false;
            for (const auto& [field, value] : got) {
                const std::string group = field.substr(0, field.find(':'));
                const auto frame_value = had.find(field);
                if (made_anew.count(field) > 0 || group.rfind("XMP-xmpMM", 0) == 0 ||
                    (fusers.count(field) > 0 &&
                     (frame_value == had.end() || fusers.at(field) == value))) {
                    continue;
                }
                ASSERT_NE(frame_value, had.end()) << field << " = " << value.substr(0, 80);
                // A field read twice (PrintIM in IFD0 and in the maker note; a PNG's EXIF in
                // its eXIf chunk and in its text chunk) is each time one of the frame's values.
                std::istringstream values(value);
                for (std::string one; std::getline(values, one);) {
                    EXPECT_NE(("\n" + frame_value->second + "\n").find("\n" + one + "\n"),
                              std::string::npos)
                        << field << " = " << one;
                }
                maker_note_came = maker_note_came || group == "MakerNotes" ||
                                  (group.find("IFD") == std::string::npos &&
                                   group.rfind("XMP", 0) != 0 && group != "GPS" &&
                                   group != "InteropIFD" && group != "PrintIM" && group != "IPTC");
            }
            const bool kept_apart = extension == ".tif" && c.big_endian_note;
            EXPECT_EQ(maker_note_came, c.maker_note_fields && !kept_apart);
            EXPECT_EQ(run.err.find("NOTE: the first frame's maker note is left out of " +
                                   stacked) != std::string::npos,
                      c.left_out || kept_apart)
                << run.err;
            std::filesystem::remove(stacked);
        }
    }
}

// A JPEG's segment holds 64 KiB: an XMP larger than that (Photoshop's list of 6000 document
// ancestors) goes into a JPEG result without its largest property, an EXIF without its largest
// tag (a 70 KB comment), each told; the rest of either comes whole, and the other with it. A PNG
// result holds any XMP; its EXIF is kept within the same 64 KiB, in both of its chunks.
TEST_F(Stacker, AJpegResultKeepsAllOfTheMetadataThatFitsItsSegments) {
    const std::vector<std::string> frames = {ws.shots + "/f0.tif", ws.shots + "/f1.tif"};
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 || !make_photograph(frames[1]) ||
        !make_photograph(ws.bin + "/fused.jpg") || !make_photograph(ws.bin + "/fused.png")) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    std::string ancestors;
    for (int i = 0; i < 6000; ++i) {
        ancestors += "<rdf:li>xmp.did:" + std::to_string(100000000 + i) + "-ancestor</rdf:li>";
    }
    const std::string packet = ws.bin + "/packet.xmp";
    write_file(packet,
               "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
               "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
               "xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmp:Rating='4'>"
               "<photoshop:DocumentAncestors><rdf:Bag>" +
                   ancestors +
                   "</rdf:Bag></photoshop:DocumentAncestors></rdf:Description>"
                   "</rdf:RDF></x:xmpmeta>");
    ASSERT_TRUE(make_photograph(frames[0], "",
                                "-Make=Canon -Artist='Ann Author' -GPSLatitude=48.1 "
                                "-GPSLatitudeRef=N -UserComment=" +
                                    std::string(70000, 'c') + " '-XMP<=" + packet + "'"));
    for (const std::string extension : {".jpg", ".png"}) {
        SCOPED_TRACE(extension);
        const bool jpeg = extension == ".jpg";
        write_script(ws, "enfuse", "copy_image fused" + extension + "\nexit 0");
        const std::string stacked = ws.root + "/stacked" + extension;
        const RunResult run = stack(frames, stacked);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(
            run.err.find("NOTE: the first frame's EXIF is more than the 64 KiB that " + stacked +
                         " carries of it: it goes without Exif.Photo.UserComment\n"),
            std::string::npos)
            << run.err;
        EXPECT_EQ(
            run.err.find("NOTE: the first frame's XMP is more than the 64 KiB that " + stacked +
                         " carries of it: it goes without "
                         "Xmp.photoshop.DocumentAncestors\n") != std::string::npos,
            jpeg)
            << run.err;
        const std::string listing = ws.bin + "/fields";
        ASSERT_EQ(
            std::system(("exiftool -T -n -Make -Artist -GPSLatitude -XMP:Rating "
                         "-UserComment '" +
                         stacked + "' > '" + listing + "' && exiftool -b " +
                         "-DocumentAncestors '" + stacked + "' | head -c 26 >> '" + listing + "'")
                            .c_str()),
            0);
        EXPECT_EQ(read_file(listing), "Canon\tAnn Author\t48.1\t4\t-\n" +
                                          std::string(jpeg ? "" : "xmp.did:100000000-ancestor"));
        std::filesystem::remove(stacked);
    }
}

// The library reads an XMP packet in time that grows with the square of its properties (40000
// took 7 s, and could not be stopped), and in memory that grows with its size: one of more than
// 5000 properties or 2 MiB is not read, nor copied; the result carries the frame's EXIF, and a
// note says what was left out. One within the bounds is copied, a bag of many keywords too (the
// library keeps it as one property).
TEST_F(Stacker, AFirstFramesXmpBeyondTheBoundsIsLeftOutAndTold) {
    const std::vector<std::string> frames = {ws.shots + "/f0.tif", ws.shots + "/f1.tif"};
    const std::string fused = ws.bin + "/fused.tif";
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0 || !make_photograph(frames[1]) ||
        !make_photograph(fused)) {
        GTEST_SKIP() << "needs ImageMagick and exiftool";
    }
    write_script(ws, "enfuse", "copy_image fused.tif\nexit 0");
    const auto packet_of = [](const std::string& properties) {
        return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
               "xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
               "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
               "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:ex='http://example.com/ns/1.0/' "
               "xmp:Rating='4'>" +
               properties + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    };
    const auto keywords = [](int count, std::size_t length) {
        std::string bag = "<dc:subject><rdf:Bag>";
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(i);
            bag += "<rdf:li>" + std::string(length - number.size(), 'k') + number + "</rdf:li>";
        }
        return bag + "</rdf:Bag></dc:subject>";
    };
    const auto distinct = [](int count) {
        std::string properties;
        for (int i = 0; i < count; ++i) {
            properties += "<ex:p" + std::to_string(i) + ">" + std::to_string(i) + "</ex:p" +
                          std::to_string(i) + ">";
        }
        return properties;
    };
    const struct {
        const char* what;
        std::string properties;
        std::string last;  // in the packet where it is copied
        bool left_out;
    } cases[] = {
        {"4000 properties", distinct(4000), "ex:p3999", false},
        {"a bag of 20000 keywords", keywords(20000, 10), "kkkkk19999<", false},
        {"6000 properties", distinct(6000), "ex:p5999", true},
        {"3 MB of keywords", keywords(30000, 100), "9999<", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string packet = ws.bin + "/packet.xmp";
        write_file(packet, packet_of(c.properties));
        ASSERT_TRUE(make_photograph(frames[0], "", "-Make=Canon '-XMP<=" + packet + "'"));
        const RunResult run = stack(frames, output());
        EXPECT_EQ(run.status, 0) << run.err;
        if (c.left_out) {
            EXPECT_EQ(run.err.rfind("NOTE: the first frame's XMP (", 0), 0u) << run.err;
            EXPECT_TRUE(ends_with(run.err,
                                  " bytes) is more than the 5000 properties or 2097152 "
                                  "bytes copied: " +
                                      output() + " carries its EXIF and IPTC without it\n"))
                << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
        const std::string listing = ws.bin + "/fields";
        ASSERT_EQ(
            std::system(
                ("exiftool -T -Make -XMP:Rating '" + output() + "' > '" + listing + "'").c_str()),
            0);
        EXPECT_EQ(read_file(listing), c.left_out ? "Canon\t-\n" : "Canon\t4\n");
        // exiftool lists a thousand keywords at most: the packet itself tells.
        EXPECT_EQ(read_file(output()).find(c.last) != std::string::npos, !c.left_out);
    }
}

// A slip of the command line costs no frame: the GPU switch forgotten (a frame or an output name
// where it belongs) and a glob with no output after it are refused before anything runs, while
// an earlier result beside the frames is still replaced and words keep their meaning.
TEST_F(Stacker, ASlipOfTheCommandLineCostsNoFrame) {
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(frames.back(), tiff_header(64, 48, 16, 3) + "frame " + std::to_string(i));
    }
    std::filesystem::create_directory(ws.root + "/album");
    const std::string not_a_switch =
        "ERROR: ERR_INVALID_ARGUMENTS | the last argument is the GPU "
        "switch, 0 or 1, not a file: ";
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{frames[0], frames[1], "out.tif"}, not_a_switch + "out.tif\n"},
        {{frames[0], frames[1], "OUT.JPG"}, not_a_switch + "OUT.JPG\n"},
        {{frames[0], frames[1], "album"}, not_a_switch + "album\n"},
        {{frames[0], frames[1], frames[2]}, not_a_switch + frames[2] + "\n"},
        // "shoot/*.tif 1": the last frame taken for the output.
        {{frames[0], frames[1], frames[2], "1"},
         "ERROR: ERR_INVALID_ARGUMENTS | the output is one more frame of the series: " + frames[2] +
             "\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        const RunResult run = stack(c.args, "");
        expect_failure(run, c.error);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());

    // An earlier result among the frames, one cut to the aligned area, and a file named like the
    // switch: each run goes ahead.
    const std::string earlier = ws.shots + "/stacked.tif";
    const std::string cut = ws.shots + "/frame_9.tif";
    write_file(earlier, tiff_header(64, 48, 16, 3) + "earlier");
    write_file(cut, tiff_header(60, 44, 16, 3) + "earlier");
    write_file(ws.root + "/1", "not the switch");
    for (const std::string& output : {earlier, cut}) {
        const RunResult run = stack({frames[0], frames[1]}, output, "1");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(output), contents_of({frames[0], frames[1]}));
    }
    EXPECT_EQ(read_calls(ws, "align_image_stack").at(0).args.at(2), "--gpu");
}

// A fuser that runs out of memory (it says so; see below for the kernel's out-of-memory killer)
// on more images than it can hold: each half is fused into a batch image of its own and the two are
// joined, down to pairs, and no later fusion is tried at a size that failed; a half of one image
// goes on to the join as it is; a pair that still does not fit, with no other stack holding
// memory, ends the run.
TEST_F(Stacker, AFusionOutOfMemoryIsRetriedOnItsHalves) {
    const struct {
        std::string script;
        int images;
        bool linux_only;
        std::vector<std::size_t> fusion_sizes;  // empty: the run fails
    } cases[] = {
        {"oom_above 3\nimages", 8, false, {8, 4, 2, 2, 2, 2, 2, 2, 2}},
        // Halves of three: the first image and a pair, joined, never a fusion of one.
        {"oom_above 2\nimages", 6, false, {6, 3, 2, 2, 2, 2, 2}},
        {"oom_above 1\nimages", 8, false, {}},
    };
    for (const auto& c : cases) {
        if (c.linux_only && testing_windows_build()) {
            continue;
        }
        SCOPED_TRACE(c.script);
        const std::vector<std::string> inputs = make_inputs(c.images);
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        write_script(ws, "enfuse", c.script);
        write_file(output(), "earlier result\n");
        const RunResult run = stack(inputs, output());

        std::vector<std::size_t> fusion_sizes;
        for (const ToolCall& call : read_calls(ws, "enfuse")) {
            fusion_sizes.push_back(call.args.size() - 9);
        }
        if (c.fusion_sizes.empty()) {
            expect_failure(run, "ERROR: ERR_OUT_OF_MEMORY\n");
            EXPECT_EQ(fusion_sizes, (std::vector<std::size_t>{8, 4, 2}));
            continue;
        }
        expect_stacked(run, inputs, output());
        EXPECT_EQ(fusion_sizes, c.fusion_sizes);
        const std::vector<int> progress = progress_lines(run.out);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
        EXPECT_TRUE(ends_with(run.out, "\n98\n100\n")) << run.out;
    }
}

TEST_F(Stacker, LongSeriesAreFusedInBatchesWithProgressThatNeverGoesBack) {
    const struct {
        int images;
        std::vector<int> batch_sizes;
    } cases[] = {
        {41, {20, 21}},
        {81, {27, 27, 27}},
        {121, {30, 30, 30, 31}},
        {2001,
         [] {
             std::vector<int> sizes(39, 39);  // then twelve of 40
             sizes.resize(51, 40);
             return sizes;
         }()},
    };
    // Names and the fuser's last step only: every write of the stand-in waits to be read.
    write_script(ws, "align_image_stack", "brief_images");
    write_script(ws, "enfuse", "brief_images");
    for (const auto& c : cases) {
        // Windows command lines hold at most 32767 characters: too few for 2001 paths.
        if (testing_windows_build() && c.images > 81) {
            continue;
        }
        SCOPED_TRACE(std::to_string(c.images) + " images");
        std::filesystem::remove_all(ws.shots);
        std::filesystem::create_directory(ws.shots);
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        const std::vector<std::string> inputs = make_inputs(c.images);
        // One CPU: the batches one after another (see IndependentFusionsRunSideBySide).
        HostSetup host;
        host.environment = {{"OMP_NUM_THREADS", "1"}};
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(output()), contents_of(inputs));
        const std::string prefix = read_calls(ws, "align_image_stack").at(0).args.at(12);
        const std::string scratch = prefix.substr(0, prefix.size() - 2);
        const std::vector<ToolCall> fusions = read_calls(ws, "enfuse");
        const std::size_t batches = c.batch_sizes.size();
        ASSERT_EQ(fusions.size(), batches + 1);
        std::vector<std::string> batch_images;
        int first = 0;
        for (std::size_t i = 0; i < batches; ++i) {
            const std::vector<std::string>& args = fusions[i].args;
            batch_images.push_back(joined(scratch, "b" + std::to_string(i) + ".tif"));
            EXPECT_EQ(args.at(8), batch_images.back());
            EXPECT_EQ(args.size(), 9u + static_cast<std::size_t>(c.batch_sizes[i])) << i;
            EXPECT_EQ(args.at(9), joined(scratch, aligned_name(first)));
            first += c.batch_sizes[i];
        }
        EXPECT_EQ(first, c.images);
        EXPECT_EQ(std::vector<std::string>(fusions[batches].args.begin() + 9,
                                           fusions[batches].args.end()),
                  batch_images);

        // Every line a rise (a value once only), through 40 as the alignment ends and the end
        // of each batch's share (which the fuser's loading lines alone never reach: beyond 50
        // batches, a share is a point or none), to 98 and 100.
        const std::vector<int> progress = progress_lines(run.out);
        EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()),
                  progress.end())
            << run.out;
        for (std::size_t i = 0; i <= batches; ++i) {
            // Each batch's exact share of 40 to 90, its boundaries rounded.
            const int count = static_cast<int>(batches);
            const int share_end = 40 + (100 * static_cast<int>(i) + count) / (2 * count);
            EXPECT_NE(std::find(progress.begin(), progress.end(), share_end), progress.end())
                << share_end;
        }
        EXPECT_EQ(std::vector<int>(progress.end() - 2, progress.end()),
                  (std::vector<int>{98, 100}));
        EXPECT_FALSE(has_scratch_folder(ws.root));
    }
}

// The batches of a long series read images of their own: they are fused side by side, as many
// at once as the run has CPUs (here as many as the host's OMP_NUM_THREADS asks for), each on its
// share of them, into what one after another makes; the progress one rising line. Each batch's
// fuser waits for the others to be running too, and fails alone.
TEST_F(Stacker, IndependentFusionsRunSideBySide) {
    const struct {
        int images;
        int cpus;
        int batches;
    } cases[] = {{41, 2, 2}, {81, 3, 3}, {81, 2, 3}};
    write_script(ws, "align_image_stack", "brief_images");
    for (const auto& c : cases) {
        if (cpus_the_tests_may_use() < static_cast<unsigned>(c.cpus)) {
            continue;
        }
        SCOPED_TRACE(std::to_string(c.images) + " images on " + std::to_string(c.cpus) + " CPUs");
        std::filesystem::remove_all(ws.shots);
        std::filesystem::create_directory(ws.shots);
        for (int batch = 0; batch < c.batches; ++batch) {
            std::filesystem::remove(ws.bin + "/meet.b" + std::to_string(batch) + ".tif");
        }
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        write_script(ws, "enfuse", "meet_above 2 " + std::to_string(c.cpus) + "\nbrief_images");
        const std::vector<std::string> inputs = make_inputs(c.images);
        HostSetup host;
        host.environment = {{"OMP_NUM_THREADS", std::to_string(c.cpus)}};
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

        expect_stacked(run, inputs, output());
        const std::vector<ToolCall> fusions = read_calls(ws, "enfuse");
        ASSERT_EQ(fusions.size(), static_cast<std::size_t>(c.batches) + 1);
        for (std::size_t i = 0; i + 1 < fusions.size(); ++i) {
            EXPECT_EQ(fusions[i].omp_num_threads, "1") << i;
        }
        // The last fusion alone, on all of them.
        EXPECT_EQ(fusions.back().omp_num_threads, std::to_string(c.cpus));
        // Each batch counts whole once it ends: the line reaches the end of their range, 90.
        const std::vector<int> progress = progress_lines(run.out);
        EXPECT_NE(std::find(progress.begin(), progress.end(), 90), progress.end()) << run.out;
        EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()),
                  progress.end())
            << run.out;
        EXPECT_TRUE(ends_with(run.out, "\n98\n100\n")) << run.out;
    }
}

// A fusion that fails beside others stops them at once (they would sleep a minute, then leave a
// mark) and ends the run, with nothing left; one that runs out of memory stops them too, and the
// level goes on one fusion at a time: the one that ran out alone first, then on its halves.
TEST_F(Stacker, AFusionThatFailsBesideOthersStopsThem) {
    if (cpus_the_tests_may_use() < 3) {
        GTEST_SKIP() << "three fusions at once need three CPUs";
    }
    write_script(ws, "align_image_stack", "brief_images");
    HostSetup host;
    host.environment = {{"OMP_NUM_THREADS", "3"}};
    const std::vector<std::string> inputs = make_inputs(81);
    {
        SCOPED_TRACE("a failure");
        write_script(ws, "enfuse",
                     "meet_above 2 3\nexit_for_output b1.tif 1\nsleep 60000\ncreate finished\n"
                     "brief_images");
        write_file(output(), "earlier result\n");
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);
        expect_failure(run, testing_windows_build()
                                ? "ERROR: ERR_TOOL_FAILED | enfuse exited with status 0x1\n"
                                : "ERROR: ERR_TOOL_FAILED | enfuse exited with status 1\n");
        EXPECT_EQ(read_file(output()), "earlier result\n");
        EXPECT_FALSE(std::filesystem::exists(ws.bin + "/finished"));
        EXPECT_EQ(read_calls(ws, "enfuse").size(), 3u);
    }
    {
        SCOPED_TRACE("out of memory");
        for (const std::string batch : {"b0", "b1", "b2"}) {
            std::filesystem::remove(ws.bin + "/meet." + batch + ".tif");
        }
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        // 27 images a batch: each batch's fuser runs out once all three run.
        write_script(ws, "enfuse", "meet_above 26 3\noom_above 26\nbrief_images");
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);
        // Beside the others (the three batches of 27), then one at a time: the first alone,
        // then each on its halves of 13 and 14 (no later fusion tried at a size that failed),
        // joined, and the last fusion.
        expect_stacked(run, inputs, output());
        std::vector<std::size_t> fusion_sizes;
        for (const ToolCall& call : read_calls(ws, "enfuse")) {
            fusion_sizes.push_back(call.args.size() - 9);
        }
        ASSERT_GE(fusion_sizes.size(), 3u);
        EXPECT_EQ(std::vector<std::size_t>(fusion_sizes.begin() + 3, fusion_sizes.end()),
                  (std::vector<std::size_t>{27, 13, 14, 2, 13, 14, 2, 13, 14, 2, 3}));
        const std::vector<int> progress = progress_lines(run.out);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
    }
}

TEST_F(Stacker, TwoRunsOnOneFolderDoNotDisturbEachOther) {
    const std::vector<std::string> inputs = make_inputs(3);
    write_script(ws, "align_image_stack", "write_images\nsleep 300\nname_images");
    const std::vector<std::string> reversed(inputs.rbegin(), inputs.rend());
    const long first = start_stacker(ws, concat(inputs, {ws.shots + "/first.tif", "0"}), "first");
    const long second =
        start_stacker(ws, concat(reversed, {ws.shots + "/second.tif", "0"}), "second");

    EXPECT_EQ(finish_stacker(ws, first, "first").status, 0);
    EXPECT_EQ(finish_stacker(ws, second, "second").status, 0);
    EXPECT_EQ(read_file(ws.shots + "/first.tif"), contents_of(inputs));
    EXPECT_EQ(read_file(ws.shots + "/second.tif"), contents_of(reversed));
    EXPECT_FALSE(has_scratch_folder(ws.shots));
}

TEST_F(Stacker, ItsToolDiesWithIt) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "sleep 60000");
    for (const int signal_number : {SIGKILL, SIGTERM}) {
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        const long stacker = start_stacker(ws, concat(inputs, {output(), "0"}), "killed");
        while (read_calls(ws, "align_image_stack").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(static_cast<pid_t>(stacker), signal_number);
        const RunResult run = finish_stacker(ws, stacker, "killed");
        EXPECT_TRUE(workspace_processes_end(ws)) << signal_number;
        if (!testing_windows_build()) {
            // Asked to stop, it removes its scratch folder first; killed, it cannot.
            EXPECT_EQ(run.status, 128 + signal_number);
            EXPECT_EQ(has_scratch_folder(ws.shots), signal_number == SIGKILL);
        }
        for (const auto& entry : std::filesystem::directory_iterator(ws.shots)) {
            if (entry.is_directory()) {
                std::filesystem::remove_all(entry.path());
            }
        }
    }
}

// A run killed outright (SIGKILL; TerminateProcess on Windows) cannot remove its scratch folder:
// the next run in that folder does. What only looks like a scratch folder stays.
TEST_F(Stacker, TheNextRunSweepsAKilledRunsScratchFolder) {
    const std::vector<std::string> inputs = make_inputs(2);
    ASSERT_TRUE(run_killed_while_aligning(concat(inputs, {output(), "0"})));
    ASSERT_TRUE(has_scratch_folder(ws.shots));

    // The killed run's folder for its result, made beside the output at its start.
    const auto run_folders_beside_output = [this] {
        std::vector<std::string> folders;
        for (const std::string& name : list_folder(ws.root)) {
            if (is_run_folder_name(name)) {
                folders.push_back(name);
            }
        }
        return folders;
    };
    ASSERT_EQ(run_folders_beside_output().size(), 1u);

    const std::string marker_text = "focus_stacker scratch folder\n";
    const std::string other_machines_partial_output = ws.root + "/fst-0000000e-partial.tif";
    write_file(other_machines_partial_output, "another machine's result\n");
    const struct {
        std::string folder;
        std::string marker;
    } look_alikes[] = {
        {"fst-0000000a", ""},                  // no marker
        {"fst-0000000b", "someone else's\n"},  // a marker file, not ours
        {"fst-abc", marker_text},              // not our name
        {"fst-0000000C", marker_text},         // not our name either
        // Another machine's, whose run this one cannot see, though nobody here holds it.
        {"fst-0000000e", marker_text + "partial output: " + other_machines_partial_output +
                             "\nmachine: another machine\nprocess: 1\nstarted: 1\n"},
    };
    // Folders whose records name no machine, as an earlier version's did or as another may plant
    // them, naming files elsewhere: no run's, so they and the files stay.
    const std::string elsewhere = ws.root + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    write_file(elsewhere + "/thesis.doc", "keep me");
    write_file(elsewhere + "/fst-0000001d-partial-thesis.doc", "keep me");
    // Wine sees a Linux link as the file it leads to, not as a link (a reparse point).
    if (!testing_windows_build()) {
        std::filesystem::create_symlink(elsewhere + "/thesis.doc",
                                        elsewhere + "/fst-0000002d-partial.doc");
    }
    const struct {
        std::string folder;
        std::string recorded;
    } forged_records[] = {
        {"fst-0000000d", ws.shots + "/frame_0.tif"},
        {"fst-0000001d", elsewhere + "/fst-0000001d-partial-thesis.doc"},
        {"fst-0000002d", elsewhere + "/fst-0000002d-partial.doc"},  // a link
    };
    for (const auto& forged : forged_records) {
        std::filesystem::create_directory(ws.shots + "/" + forged.folder);
        write_file(ws.shots + "/" + forged.folder + "/owner.lock",
                   marker_text + "partial output: " + forged.recorded + "\n");
    }
    for (const auto& look_alike : look_alikes) {
        std::filesystem::create_directory(ws.shots + "/" + look_alike.folder);
        write_file(ws.shots + "/" + look_alike.folder + "/photo.tif", "keep me");
        if (!look_alike.marker.empty()) {
            write_file(ws.shots + "/" + look_alike.folder + "/owner.lock", look_alike.marker);
        }
    }
    // A copy of the killed run's folder (cp -r, a restored backup) carries its marker along: it
    // is no run's either.
    std::string killed_folder;
    for (const std::string& name : list_folder(ws.shots)) {
        if (is_run_folder_name(name)) {
            killed_folder = ws.shots + "/" + name;
        }
    }
    ASSERT_FALSE(killed_folder.empty());
    std::filesystem::copy(killed_folder, ws.shots + "/fst-0000000f");
    std::filesystem::remove(ws.bin + "/align_image_stack.script");
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(std::filesystem::exists(killed_folder));
    EXPECT_TRUE(std::filesystem::exists(ws.shots + "/fst-0000000f/owner.lock"));
    for (const auto& look_alike : look_alikes) {
        EXPECT_EQ(read_file(ws.shots + "/" + look_alike.folder + "/photo.tif"), "keep me")
            << look_alike.folder;
    }
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(ws.shots)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path().filename().string());
        }
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"fst-0000000C", "fst-0000000a", "fst-0000000b",
                                                 "fst-0000000d", "fst-0000000e", "fst-0000000f",
                                                 "fst-0000001d", "fst-0000002d", "fst-abc"}));
    EXPECT_EQ(read_file(other_machines_partial_output), "another machine's result\n");
    EXPECT_EQ(read_file(elsewhere + "/thesis.doc"), "keep me");
    EXPECT_EQ(read_file(elsewhere + "/fst-0000001d-partial-thesis.doc"), "keep me");
    if (!testing_windows_build()) {
        EXPECT_TRUE(std::filesystem::is_symlink(elsewhere + "/fst-0000002d-partial.doc"));
    }
    EXPECT_EQ(run_folders_beside_output(), std::vector<std::string>{});
    EXPECT_EQ(read_file(inputs[0]), "frame 0\n");
}

// Which file the path names, as the stacker sees it: the device and inode on Linux; the volume
// serial number and file index on Windows.
std::string file_identity(const Workspace& ws, const std::string& path) {
    if (testing_windows_build()) {
        if (!std::filesystem::is_symlink(ws.bin + "/test_host.exe")) {
            const std::filesystem::path tests =
                std::filesystem::path(std::getenv("FAKE_TOOL_UNDER_TEST")).parent_path();
            add_program(ws, tests.string() + "/test_host.exe", "test_host");
        }
        const RunResult run = run_program(ws, "test_host", {"--identity", path});
        return run.out.substr(0, run.out.find('\n'));
    }
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
}

// A folder named like a run's, holding what a run writing its output in place leaves (the
// earlier content's copy, a stacked image) and a marker naming a file of the user's as that
// output: planted by another, or copied with a folder the user copies. Whatever it names, it
// directs nothing: the output stays as it is, the folder too, and nothing is said of it.
TEST_F(Stacker, APlantedScratchFolderDirectsNothing) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string victim = ws.root + "/bashrc";
    write_file(victim, "the user's own");
    const std::string folder = ws.shots + "/fst-1234abcd";
    const struct {
        const char* what;
        std::string machine_lines;
    } cases[] = {
        // As an earlier version's marker, which names no machine: nobody holds it.
        {"naming no machine", ""},
        // Naming a machine and a process that cannot be alive, and no folder.
        {"naming a dead run", "machine: m\nprocess: 999999999\nstarted: 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directory(folder);
        write_file(folder + "/owner.lock",
                   "focus_stacker scratch folder\npartial output: \n" + c.machine_lines +
                       "output written in place: " + victim +
                       "\noutput file: " + file_identity(ws, victim) + "\n");
        write_file(folder + "/earlier-output", "planted code");
        write_file(folder + "/fst-1234abcd-partial.tif", "planted image");
        before_run = user_files(ws.root);

        const RunResult run = stack(inputs, output());

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(victim), "the user's own");
        // Everything as it was, the planted folder too, but for the output.
        FolderContents expected = before_run;
        expected[output()] = contents_of(inputs);
        EXPECT_EQ(user_files(ws.root), expected);
        std::filesystem::remove_all(folder);
    }
}

// An output its owner write-protects while the run works (or a viewer holds, on Windows) is
// never replaced: the run ends with the output as it was, and the stacked image kept beside,
// where the error line says.
TEST_F(Stacker, AnOutputProtectedWhileTheRunWorksIsNeverReplaced) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_file(output(), "earlier");
    before_run = user_files(ws.root);
    const long stacker = start_with_the_fuser_held(inputs, "protected");
    std::filesystem::permissions(output(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    const RunResult run = let_the_fuser_go(stacker, "protected");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(output()), "earlier");
    const std::string start = "ERROR: ERR_OUTPUT_NOT_WRITABLE | " + output() +
                              " | the stacked image is kept as " + joined(ws.root, "fst-");
    ASSERT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    const std::size_t name_at = run.err.find_last_of("/\\") + 1;
    const std::string kept = ws.root + "/" + run.err.substr(name_at, run.err.size() - name_at - 1);
    EXPECT_EQ(read_file(kept), contents_of(inputs));
    std::filesystem::remove(kept);
    expect_clean_aftermath(ws, before_run);
}

// The first frame replaced by a pipe while the run works (a pipe whose open waits for a writer
// for ever): the metadata step read the first frame before anything ran, and never opens it
// again; the stack is written.
TEST_F(Stacker, AFirstFrameReplacedByAPipeMeanwhileHoldsNothingUp) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Windows has no pipes at a file's name";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const long stacker = start_with_the_fuser_held(inputs, "replaced");
    std::filesystem::rename(inputs[0], ws.root + "/frame_0.kept");
    ASSERT_EQ(mkfifo(inputs[0].c_str(), 0644), 0);
    const RunResult run = let_the_fuser_go(stacker, "replaced");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(output()), "frame 0\nframe 1\n");
}

// The result takes what was set on the output as the run found it at its start: another who
// swaps the user's private output for a file of their own, open to all and with an ACL that lets
// them in, while the run works, gives the result none of it.
TEST_F(Stacker, AnOutputSwappedWhileTheRunWorksGivesTheResultNothingOfTheSwap) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Windows' ReplaceFileW takes what the file it replaces has";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    write_file(output(), "earlier");
    ASSERT_EQ(chmod(output().c_str(), 0600), 0);
    const std::string swap = ws.root + "/swap.tif";
    write_file(swap, "someone else's");
    ASSERT_EQ(chmod(swap.c_str(), 0666), 0);
    const bool acl_set =
        std::system(("setfacl -m u:nobody:rw '" + swap + "' 2>/dev/null").c_str()) == 0;
    const long stacker = start_with_the_fuser_held(inputs, "swapped");
    std::filesystem::rename(swap, output());
    const RunResult run = let_the_fuser_go(stacker, "swapped");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
    struct stat status {};
    ASSERT_EQ(stat(output().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (acl_set) {
        const std::string acl = ws.bin + "/acl.txt";
        std::system(("getfacl -c '" + output() + "' > '" + acl + "' 2>/dev/null").c_str());
        EXPECT_EQ(read_file(acl).find("nobody"), std::string::npos) << read_file(acl);
    }
}

// A host that stops reading (a closed pipe) stops the run: tool stopped, scratch folder removed;
// then the stacker ends by SIGPIPE, or with status 1 on Windows.
TEST_F(Stacker, AHostThatStopsReadingStopsTheRun) {
    const std::vector<std::string> inputs = make_inputs(3);
    // Spaced out, so that the host has gone before the later lines come.
    write_script(ws, "align_image_stack",
                 "say saving a0000.tif\\n\nsleep 700\nsay saving a0001.tif\\n\nsleep 700\n"
                 "say saving a0002.tif\\n\nsleep 20000");
    HostSetup host;
    host.output_read_for_two_bytes = true;
    before_run = user_files(ws.root);
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, testing_windows_build() ? 1 : 128 + SIGPIPE);
    EXPECT_EQ(run.err, "");
    expect_clean_aftermath(ws, before_run);
}

class LinuxHost : public Stacker {
protected:
    void SetUp() override {
        if (testing_windows_build()) {
            GTEST_SKIP() << "a Linux host's ways; on Windows the tools' job covers the like";
        }
    }

    // A run of these frames on its own: the tools' records of earlier runs removed and the
    // user's files noted first.
    RunResult stack_afresh(const std::vector<std::string>& frames, const HostSetup& host) {
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        before_run = user_files(ws.root);
        return run_program(ws, "focus_stacker", concat(frames, {output(), "0"}), host);
    }

    // A host that holds the stacker and its tools to this address space (KiB, or "unlimited").
    static HostSetup under_address_space(const std::string& kilobytes) {
        HostSetup host;
        host.wrapper = {"sh", "-c", "ulimit -v " + kilobytes + " && exec \"$0\" \"$@\""};
        return host;
    }

    // A disk of 1 MiB (tmpfs) at the folder, open to all to read; false where none can be mounted.
    static bool mount_small_disk(const std::string& folder) {
        std::filesystem::create_directory(folder);
        return std::system(
                   ("mount -t tmpfs -o size=1m tmpfs '" + folder + "' 2>/dev/null").c_str()) == 0 &&
               chmod(folder.c_str(), 0755) == 0;
    }

    void wait_for_tool(const std::string& tool) {
        while (read_calls(ws, tool).empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Whether the stacker can run here as another user (uid 65534): the tests run as root, with
    // no launcher between. If so, the workspace's folders are opened to everyone for it.
    bool workspace_open_to_another_user() {
        if (geteuid() != 0 || !launched_directly() ||
            std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
            return false;
        }
        for (const std::string& folder : {ws.root, ws.bin, ws.shots}) {
            std::filesystem::permissions(folder, std::filesystem::perms::all);
        }
        return true;
    }

    static HostSetup as_another_user() {
        HostSetup host;
        host.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        return host;
    }
};

// What the host blocked stays blocked, for the stacker and for its tools.
TEST_F(LinuxHost, SignalsTheHostBlockedStayBlocked) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "probe_signals\nwrite_images\nsleep 500\nname_images");
    HostSetup host;
    host.blocks_hangup = true;
    const long stacker =
        start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host, "blocked");
    wait_for_tool("align_image_stack");
    kill(static_cast<pid_t>(stacker), SIGHUP);
    const RunResult run = finish_stacker(ws, stacker, "blocked");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ends_with(run.out, "100\n"));
    const std::string signals = read_file(ws.bin + "/align_image_stack.signals");
    EXPECT_NE(signals.find("SigBlk:\t0000000000000001\n"), std::string::npos) << signals;
    EXPECT_NE(signals.find("SigIgn:\t0000000000000000\n"), std::string::npos) << signals;
}

// The tool gets /dev/null and the pipe, nothing the host leaked to the stacker; and what it
// starts ends with it.
TEST_F(LinuxHost, ToolsGetOnlyTheirDescriptorsAndTakeWhatTheyStartWithThem) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "probe_descriptors\nstart_sleeper\nimages");
    HostSetup host;
    host.leaked_file = ws.bin + "/leaked";
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string descriptors = read_file(ws.bin + "/align_image_stack.descriptors");
    const std::size_t pipe = descriptors.find("1 pipe:[");
    ASSERT_NE(pipe, std::string::npos) << descriptors;
    const std::string pipe_name =
        descriptors.substr(pipe + 2, descriptors.find('\n', pipe) - pipe - 2);
    EXPECT_EQ(descriptors, "0 /dev/null\n1 " + pipe_name + "\n2 " + pipe_name + "\n");
    EXPECT_TRUE(workspace_processes_end(ws)) << "the tool's sleeper outlived it";
}

// Started by its bare name through PATH, from another folder, it finds the tools beside itself.
TEST_F(LinuxHost, StartedThroughPathItFindsItsTools) {
    if (!launched_directly()) {
        GTEST_SKIP() << "the launcher would be the one found through PATH";
    }
    // A copy: the system names the file a link leads to, and the build's has the real tools beside.
    const std::string stacker = ws.bin + "/focus_stacker";
    const std::filesystem::path linked = std::filesystem::read_symlink(stacker);
    std::filesystem::remove(stacker);
    std::filesystem::copy_file(linked, stacker);
    const std::vector<std::string> inputs = make_inputs(2);
    HostSetup host;
    host.through_path = true;
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
}

// The fusions fit the memory the tools may use: here the address space the host allows, for
// frames of a 20 MP camera at 16 bits. 1.3 GB holds no more than a pair of them.
TEST_F(LinuxHost, FusionsFitTheAddressSpaceTheToolsInherit) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(inputs.back(), tiff_header(6000, 3375, 16, 4) + "frame " + std::to_string(i));
    }
    const struct {
        std::string address_space_kb;
        std::size_t frames;
        std::vector<std::size_t> fusion_sizes;
    } cases[] = {
        {"unlimited", 8, {8}},
        {"1331200", 8, {2, 2, 2, 2, 2, 2, 2}},
        // An odd count in pairs: the frame left over goes on as it is, never fused alone.
        {"1331200", 7, {2, 2, 2, 2, 2, 2}},
        // Room for five: two fusions of four side by side and their join are sooner done than one
        // of four and then one of the other four frames and its image, as one at a time would.
        {"2050000", 8,
         cpus_the_tests_may_use() > 1 ? std::vector<std::size_t>{4, 4, 2}
                                      : std::vector<std::size_t>{4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_space_kb + ", " + std::to_string(c.frames) + " frames");
        const std::vector<std::string> frames(inputs.begin(),
                                              inputs.begin() + static_cast<long>(c.frames));
        const RunResult run = stack_afresh(frames, under_address_space(c.address_space_kb));

        expect_stacked(run, frames, output());
        std::vector<std::size_t> fusion_sizes;
        for (const ToolCall& call : read_calls(ws, "enfuse")) {
            fusion_sizes.push_back(call.args.size() - 9);
        }
        EXPECT_EQ(fusion_sizes, c.fusion_sizes);
        const std::vector<int> progress = progress_lines(run.out);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
    }
}

// The fuser's threads are chosen with the plan: where with more than one no pair would fit the
// address space, the fusions run one thread from the start. A pair that the model fits with
// several but that runs out of address space all the same is tried again with one thread, which
// the rest of the run keeps to; without an address-space limit, one thread would not help, and
// the run ends out of memory.
TEST_F(LinuxHost, APairOutOfAddressSpaceIsTriedAgainWithOneThread) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    if (cpus_the_tests_may_use() < 2) {
        GTEST_SKIP() << "one CPU is all the tests may use";
    }
    let_tools_use_every_cpu();
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(inputs.back(), tiff_header(6000, 3375, 16, 4) + "frame " + std::to_string(i));
    }
    write_script(ws, "enfuse", "oom_with_threads_above 1\nimages");
    const std::string all = std::to_string(cpus_the_tests_may_use());
    const std::string several = "several";  // more than one: as many as a pair fits with
    const struct {
        std::string address_space_kb;
        std::vector<std::string> threads_of_fusions;
        int status;
    } cases[] = {
        {"1331200", {"1", "1"}, 0},           // the frames in pairs: [0 1] then [01 2]
        {"1536000", {several, "1", "1"}, 0},  // [0 1] out of memory, again with one thread
        {"unlimited", {all, all}, 1},         // all three, then the first half
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_space_kb);
        const RunResult run = stack_afresh(inputs, under_address_space(c.address_space_kb));

        std::vector<std::string> threads_of_fusions;
        for (const ToolCall& call : read_calls(ws, "enfuse")) {
            const bool more_than_one = std::stoi(call.omp_num_threads) > 1;
            threads_of_fusions.push_back(c.threads_of_fusions.front() == several &&
                                                 threads_of_fusions.empty() && more_than_one
                                             ? several
                                             : call.omp_num_threads);
        }
        EXPECT_EQ(threads_of_fusions, c.threads_of_fusions);
        if (c.status == 0) {
            expect_stacked(run, inputs, output());
        } else {
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.err, "ERROR: ERR_OUT_OF_MEMORY\n");
        }
    }
}

// Under an address-space limit the fuser's threads share one heap, rather than each reserving
// one: its fusions are planned so. The aligner keeps the heaps the user's environment gives it
// where a heap for each of its threads fits.
TEST_F(LinuxHost, UnderAnAddressSpaceLimitTheFusersThreadsShareOneHeap) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const struct {
        std::string address_space_kb;
        Environment users;
        std::string aligner;
        std::string fuser;
    } cases[] = {
        {"1331200", {}, "<unset>", "1"},
        {"1331200", {{"MALLOC_ARENA_MAX", "4"}}, "4", "1"},
        {"unlimited", {{"MALLOC_ARENA_MAX", "4"}}, "4", "4"},
        {"unlimited", {}, "<unset>", "<unset>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_space_kb + (c.users.empty() ? "" : ", the user's 4"));
        HostSetup host = under_address_space(c.address_space_kb);
        host.environment = c.users;
        const RunResult run = stack_afresh(inputs, host);

        expect_stacked(run, inputs, output());
        EXPECT_EQ(read_calls(ws, "align_image_stack").at(0).malloc_arena_max, c.aligner);
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).malloc_arena_max, c.fuser);
    }
}

// An aligner that fails under an address-space limit on more than one thread (a thread's heap or
// stack found no room: it aborts, in words that do not say memory) is tried again on one thread,
// and the series stacks, progress never going back. Without such a limit one thread would not
// help: the failure ends the run.
TEST_F(LinuxHost, AnAlignerThatFailsUnderAnAddressSpaceLimitIsTriedAgainOnOneThread) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    if (cpus_the_tests_may_use() < 2) {
        GTEST_SKIP() << "one CPU is all the tests may use";
    }
    const std::vector<std::string> inputs = make_inputs(3);
    write_script(ws, "align_image_stack", "abort_with_threads_above 1\nimages");
    const struct {
        std::string address_space_kb;
        std::vector<std::string> threads_of_alignments;
        std::string err;
    } cases[] = {
        {"1331200", {"2", "1"}, ""},
        {"unlimited",
         {"2"},
         "ERROR: ERR_TOOL_FAILED | align_image_stack " + abort_ending() +
             ": fftw: alloc.c:29: assertion failed: p\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_space_kb);
        const RunResult run = stack_afresh(inputs, under_address_space(c.address_space_kb));

        std::vector<std::string> threads_of_alignments;
        for (const ToolCall& call : read_calls(ws, "align_image_stack")) {
            threads_of_alignments.push_back(call.omp_num_threads);
        }
        EXPECT_EQ(threads_of_alignments, c.threads_of_alignments);
        if (c.err.empty()) {
            expect_stacked(run, inputs, output());
            const std::vector<int> progress = progress_lines(run.out);
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, c.err);
        }
    }
}

// Where memory is plentiful and no address-space limit holds the tools, the fuser keeps the
// memory it frees for reuse (glibc's thresholds at 4 GiB), which makes a large fusion a sixth
// faster for a little more memory; under an address-space limit, where the fuser's reservations
// are planned to the last stack, it does not. The aligner never does; the user's own threshold
// holds for both.
TEST_F(LinuxHost, TheFuserKeepsTheMemoryItFreesWhereThereIsRoom) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string kept = "4294967296";
    const struct {
        std::string address_space_kb;
        Environment users;
        std::string aligner;
        std::string fuser;
    } cases[] = {
        {"unlimited", {}, "<unset>", kept},
        {"1331200", {}, "<unset>", "<unset>"},
        {"unlimited", {{"MALLOC_MMAP_THRESHOLD_", "65536"}}, "65536", "65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_space_kb + (c.users.empty() ? "" : ", the user's 65536"));
        HostSetup host = under_address_space(c.address_space_kb);
        host.environment = c.users;
        const RunResult run = stack_afresh(inputs, host);

        expect_stacked(run, inputs, output());
        EXPECT_EQ(read_calls(ws, "align_image_stack").at(0).malloc_mmap_threshold, c.aligner);
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).malloc_mmap_threshold, c.fuser);
    }
}

// The fuser's idle threads wait without spinning, which would take the CPUs from its one busy
// thread: OMP_WAIT_POLICY=PASSIVE. The aligner's wait as its runtime likes; a policy of the
// user's own holds for both.
TEST_F(LinuxHost, TheFusersIdleThreadsWaitWithoutSpinning) {
    const std::vector<std::string> inputs = make_inputs(2);
    const struct {
        Environment users;
        std::string aligner;
        std::string fuser;
    } cases[] = {
        {{}, "<unset>", "PASSIVE"},
        {{{"OMP_WAIT_POLICY", "ACTIVE"}}, "ACTIVE", "ACTIVE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fuser);
        HostSetup host;
        host.environment = c.users;
        const RunResult run = stack_afresh(inputs, host);

        expect_stacked(run, inputs, output());
        EXPECT_EQ(read_calls(ws, "align_image_stack").at(0).omp_wait_policy, c.aligner);
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).omp_wait_policy, c.fuser);
    }
}

// The tools run as many threads as the run has CPUs: those it may run on, and those its group's
// quota of CPU time amounts to (rounded up), never more than the machine has.
TEST_F(LinuxHost, TheToolsRunAsManyThreadsAsTheRunHasCpus) {
    let_tools_use_every_cpu();
    // All the CPUs the tests may use: a taskset around the tests narrows them.
    const unsigned hardware = cpus_the_tests_may_use();
    if (hardware < 2) {
        GTEST_SKIP() << "one CPU is all the tests may use";
    }
    const ChildControlGroup half("cpu", "focus_stacker_test_half_cpu",
                                 {"cpu.cfs_quota_us", "50000"}, {"cpu.max", "50000 100000"});
    const ChildControlGroup one_and_a_half("cpu", "focus_stacker_test_1.5_cpus",
                                           {"cpu.cfs_quota_us", "150000"},
                                           {"cpu.max", "150000 100000"});
    const auto in_group = [](const std::string& folder) {
        return std::vector<std::string>{
            "sh", "-c", "echo $$ > '" + folder + "/cgroup.procs' && exec \"$0\" \"$@\""};
    };
    const struct {
        std::string what;
        std::vector<std::string> wrapper;
        std::string threads;
        Environment host = {};
    } cases[] = {
        {"every CPU", {}, std::to_string(hardware)},
        {"taskset -c 0", {"taskset", "-c", "0"}, "1"},
        {"half a CPU's time", in_group(half.folder()), "1"},
        {"a CPU and a half's time", in_group(one_and_a_half.folder()), "2"},
        // The host's own OMP_NUM_THREADS, where it asks for fewer; never more.
        {"the host's OMP_NUM_THREADS=1", {}, "1", {{"OMP_NUM_THREADS", "1"}}},
        {"the host's OMP_NUM_THREADS=1000",
         {},
         std::to_string(hardware),
         {{"OMP_NUM_THREADS", "1000"}}},
    };
    const std::vector<std::string> inputs = make_inputs(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.wrapper.size() > 2 && c.wrapper[2].find("'/cgroup.procs'") != std::string::npos) {
            continue;  // no CPU group could be made here
        }
        HostSetup host;
        host.wrapper = c.wrapper;
        host.environment = c.host;
        const RunResult run = stack_afresh(inputs, host);

        expect_stacked(run, inputs, output());
        EXPECT_EQ(read_calls(ws, "align_image_stack").at(0).omp_num_threads, c.threads);
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).omp_num_threads, c.threads);
    }
}

// Two stacks of frames far larger than the memory free: the second's pair runs out of memory
// while the first fuses, waits for the first to let its planned memory go, and then fuses. Both
// keep their ledger in a temporary folder of the test's own, which Wine does not take.
TEST_F(LinuxHost, AFusionOutOfMemoryBesideAnotherStackWaitsForIt) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(inputs.back(), tiff_header(60000, 60000, 16, 4) + "frame " + std::to_string(i));
    }
    const std::vector<std::string> first(inputs.begin(), inputs.begin() + 2);
    const std::vector<std::string> second(inputs.begin() + 2, inputs.end());
    // The first stack's fusion holds the memory until the second's has run out of it.
    write_script(ws, "enfuse",
                 "oom_if_exists busy\ncreate busy\nwait_for busy.refused\nimages\nremove busy");
    std::filesystem::create_directory(ws.root + "/tmp");
    HostSetup host;
    host.environment = {{"TMPDIR", ws.root + "/tmp"}};
    before_run = user_files(ws.root);

    const long first_run = start_program(
        ws, "focus_stacker", concat(first, {ws.shots + "/first.tif", "0"}), host, "first");
    while (!std::filesystem::exists(ws.bin + "/busy")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long second_run = start_program(
        ws, "focus_stacker", concat(second, {ws.shots + "/second.tif", "0"}), host, "second");
    const RunResult first_result = finish_stacker(ws, first_run, "first");
    const RunResult second_result = finish_stacker(ws, second_run, "second");

    EXPECT_EQ(first_result.status, 0) << first_result.err;
    EXPECT_EQ(second_result.status, 0) << second_result.err;
    // The waiting stack says so, on a line that is no error.
    EXPECT_EQ(first_result.err, "");
    const std::string waiting =
        "NOTE: waiting for other stacks on this machine to let go of memory";
    EXPECT_EQ(second_result.err.rfind(waiting, 0), 0u) << second_result.err;
    EXPECT_EQ(second_result.err.find("ERROR"), std::string::npos) << second_result.err;
    EXPECT_EQ(read_file(ws.shots + "/first.tif"), contents_of(first));
    EXPECT_EQ(read_file(ws.shots + "/second.tif"), contents_of(second));
    EXPECT_EQ(read_calls(ws, "enfuse").size(), 3u);  // the second's pair, once more
    // The ledger goes with the last run that was in it.
    EXPECT_TRUE(std::filesystem::is_empty(ws.root + "/tmp"));
}

// Started through a link in another folder (~/bin/focus_stacker), it finds the tools beside its
// own file.
TEST_F(LinuxHost, StartedThroughALinkItFindsItsTools) {
    make_stacker_a_copy(ws);
    std::filesystem::create_directory(ws.root + "/links");
    std::filesystem::create_symlink(ws.bin + "/focus_stacker", ws.root + "/links/focus_stacker");
    const std::vector<std::string> inputs = make_inputs(2);
    HostSetup host;
    host.folder = "links";
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
}

// A backslash is a character of a name here: the folder of "x\\y.tif" is the current one.
TEST_F(LinuxHost, ABackslashIsPartOfAName) {
    std::filesystem::create_directory(ws.root + "/x");
    const std::vector<std::string> inputs = {"x\\y.tif", "\\q.tif"};
    for (const std::string& input : inputs) {
        write_file(ws.root + "/" + input, input + "\n");
    }
    const RunResult run = stack(inputs, "x\\out.tif");

    expect_stacked(run, {ws.root + "/x\\y.tif", ws.root + "/\\q.tif"}, ws.root + "/x\\out.tif");
    EXPECT_TRUE(is_prefix_in(read_calls(ws, "align_image_stack").at(0).args.at(12), ws.root));
    EXPECT_TRUE(list_folder(ws.root + "/x").empty());
}

// Started with standard output closed, it writes its progress nowhere, not into a file it opens.
TEST_F(LinuxHost, StartedWithStandardOutputClosedItStillStacks) {
    const std::vector<std::string> inputs = make_inputs(3);
    HostSetup host;
    host.output_closed = true;
    before_run = user_files(ws.root);
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    expect_stacked(run, inputs, output());
    EXPECT_EQ(run.out, "");
}

// A host that stopped reading without closing its pipe, once the pipe is full, holds every line
// written to it; a stop signal still ends the run, with nothing left behind.
TEST_F(LinuxHost, AStopSignalEndsTheRunWhileTheHostKeepsItWaiting) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "images\nstamp\nsleep 60000");
    HostSetup host;
    host.output_pipe_full = true;
    before_run = user_files(ws.root);
    const long stacker =
        start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host, "held");
    // Its first line waits for the host by the time the aligner has named its images.
    while (!std::filesystem::exists(ws.bin + "/align_image_stack.stamp")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(static_cast<pid_t>(stacker), SIGTERM);
    const RunResult run = finish_stacker(ws, stacker, "held");

    EXPECT_EQ(run.status, 128 + SIGTERM);
    expect_clean_aftermath(ws, before_run);
}

// Asked to stop while the result is being fused, it leaves the earlier result as it was.
TEST_F(LinuxHost, StoppedDuringFusionItKeepsTheEarlierResult) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "enfuse", "write_images\nsleep 60000");
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        write_file(output(), "earlier result\n");
        before_run = user_files(ws.root);
        const long stacker =
            start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), {}, "stopped");
        wait_for_tool("enfuse");
        kill(static_cast<pid_t>(stacker), signal_number);
        const RunResult run = finish_stacker(ws, stacker, "stopped");

        EXPECT_EQ(run.status, 128 + signal_number);
        EXPECT_TRUE(progress_follows(run.out, aligning_two)) << run.out;
        expect_clean_aftermath(ws, before_run);
    }
}

// Asked to stop while batches fuse side by side, it stops every one of them, and leaves nothing.
TEST_F(LinuxHost, StoppedWhileFusionsRunSideBySideItStopsThemAll) {
    if (cpus_the_tests_may_use() < 2) {
        GTEST_SKIP() << "two fusions at once need two CPUs";
    }
    const std::vector<std::string> inputs = make_inputs(41);
    write_script(ws, "align_image_stack", "brief_images");
    write_script(ws, "enfuse", "meet_above 2 2\nstamp\nsleep 60000\nbrief_images");
    write_file(output(), "earlier result\n");
    HostSetup host;
    host.environment = {{"OMP_NUM_THREADS", "2"}};
    before_run = user_files(ws.root);
    const long stacker =
        start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host, "stopped");
    while (!std::filesystem::exists(ws.bin + "/enfuse.stamp")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(static_cast<pid_t>(stacker), SIGTERM);
    const RunResult run = finish_stacker(ws, stacker, "stopped");

    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(read_calls(ws, "enfuse").size(), 2u);
    expect_clean_aftermath(ws, before_run);
}

// The first process of a PID namespace (a container without an init) never dies of a signal it
// has no handler for; asked to stop, it still cleans up and ends as if it had.
TEST_F(LinuxHost, AsTheFirstProcessOfAPidNamespaceItStillEndsAsAskedToStop) {
    if (!launched_directly() || std::system("unshare --pid --fork true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs to make a PID namespace, with no launcher in between";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "stamp\nsleep 20000");
    HostSetup host;
    host.wrapper = {"unshare", "--pid", "--fork"};
    before_run = user_files(ws.root);
    const long unshare =
        start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host, "pid1");
    wait_for_tool("align_image_stack");
    ASSERT_EQ(std::system(("pkill -TERM -f '^bin/focus_stacker .*" + ws.shots + "'").c_str()), 0);
    const RunResult run = finish_stacker(ws, unshare, "pid1");

    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.out, "");
    expect_clean_aftermath(ws, before_run);
}

TEST_F(Stacker, WindowsToolsReceiveTheCommandLineAsBuilt) {
    if (!testing_windows_build()) {
        GTEST_SKIP() << "only Windows hands a tool its command line as one string";
    }
    const std::vector<std::string> inputs = {ws.shots + "/one shot.tif", ws.shots + "/two.tif"};
    for (const std::string& input : inputs) {
        write_file(input, input);
    }
    ASSERT_EQ(stack(inputs, output(), "1").status, 0);

    const ToolCall align = read_calls(ws, "align_image_stack").at(0);
    const std::string prefix = align.args.at(13);
    EXPECT_EQ(align.command_line, "\"" + align.args[0] +
                                      "\" -v --gpu --use-given-order -m -c 8 -C -g 20 -s 2 -a \"" +
                                      prefix + "\" \"" + inputs[0] + "\" \"" + inputs[1] + "\" ");
    const ToolCall fuse = read_calls(ws, "enfuse").at(0);
    const std::string scratch = prefix.substr(0, prefix.size() - 2);
    EXPECT_TRUE(is_result_in(fuse.args.at(8), ws.root)) << fuse.args.at(8);
    EXPECT_EQ(fuse.command_line,
              "\"" + fuse.args[0] +
                  "\" -v --exposure-weight=0.05 --saturation-weight=0.05 --contrast-weight=1 "
                  "--contrast-edge-scale=0.3:3.0:3 --hard-mask -o \"" +
                  fuse.args.at(8) + "\" \"" + joined(scratch, "a0000.tif") + "\" \"" +
                  joined(scratch, "a0001.tif") + "\" ");
}

}  // namespace

namespace {

// A new folder in /tmp for what must live outside the workspace, whose name no process may
// mention once its runs have ended; empty where none can be made.
std::string new_folder_outside_workspace(const std::string& stem) {
    std::string name = "/tmp/focus_stacker_" + stem + "_XXXXXX";
    return mkdtemp(name.data()) != nullptr ? name : "";
}

}  // namespace

// Two views of one folder across which a lock taken through one is not seen through the other, as
// between machines on sshfs or NFS without working locks: two bindfs mounts of it, or an overlay
// mount and its upper folder. They live outside the workspace, whose name no process may mention
// once its runs have ended.
enum class ViewKind { two_fuse_mounts, overlay_and_its_upper_folder };

class TwoViews {
public:
    explicit TwoViews(ViewKind kind = ViewKind::two_fuse_mounts) {
        root_ = new_folder_outside_workspace("views");
        if (root_.empty()) {
            return;
        }
        const std::string folder = root_ + "/shared";
        std::filesystem::create_directory(folder);
        if (kind == ViewKind::overlay_and_its_upper_folder) {
            for (const char* const part : {"/lower", "/work", "/view1"}) {
                std::filesystem::create_directory(root_ + part);
            }
            const std::string mount = "mount -t overlay overlay -o 'lowerdir=" + root_ +
                                      "/lower,upperdir=" + folder + ",workdir=" + root_ +
                                      "/work' '" + root_ + "/view1' 2>/dev/null";
            if (std::system(mount.c_str()) == 0) {
                mounts_.push_back(root_ + "/view1");
                views_ = {root_ + "/view1", folder};
            }
            return;
        }
        for (const char* const name_of_view : {"/view1", "/view2"}) {
            const std::string view = root_ + name_of_view;
            std::filesystem::create_directory(view);
            const std::string mount = "bindfs --no-allow-other '" + folder + "' '" + view + "'";
            if (std::system((mount + " 2>/dev/null").c_str()) != 0) {
                return;
            }
            mounts_.push_back(view);
        }
        views_ = mounts_;
    }
    ~TwoViews() {
        for (const std::string& mount : mounts_) {
            std::system(
                ("fusermount -u '" + mount + "' 2>/dev/null || umount '" + mount + "'").c_str());
        }
        if (!root_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    TwoViews(const TwoViews&) = delete;
    TwoViews& operator=(const TwoViews&) = delete;

    bool mounted() const {
        return views_.size() == 2;
    }
    const std::string& view(std::size_t number) const {
        return views_.at(number - 1);
    }

private:
    std::string root_;
    std::vector<std::string> mounts_;
    std::vector<std::string> views_;
};

// Where locks do not hold, a run still never sweeps a live run's scratch folder (its marker
// names this machine and a process that runs, or a process of another PID namespace, whose
// number means another process here), yet still sweeps one whose run was killed.
TEST_F(LinuxHost, ARunNeverSweepsALiveRunsFolderWhereLocksDoNotHold) {
    const bool namespaces_can_be_made =
        std::system("unshare --pid --fork --mount-proc true 2>/dev/null") == 0;
    const struct {
        const char* what;
        std::vector<std::string> wrapper;
    } live_runs[] = {
        {"a live run of this machine", {}},
        {"a live run in a PID namespace of its own",
         {"unshare", "--pid", "--fork", "--mount-proc"}},
    };
    bool any_views = false;
    for (const ViewKind kind :
         {ViewKind::two_fuse_mounts, ViewKind::overlay_and_its_upper_folder}) {
        const TwoViews views(kind);
        if (!views.mounted()) {
            continue;
        }
        any_views = true;
        SCOPED_TRACE(kind == ViewKind::two_fuse_mounts ? "two FUSE mounts"
                                                       : "an overlay mount and its upper folder");
        const std::vector<std::string> first_inputs = make_inputs(2, views.view(1));
        const std::vector<std::string> second_inputs = {views.view(2) + "/frame_0.tif",
                                                        views.view(2) + "/frame_1.tif"};
        for (const auto& live_run : live_runs) {
            SCOPED_TRACE(live_run.what);
            if (!live_run.wrapper.empty() && !namespaces_can_be_made) {
                continue;
            }
            // A run killed outright through the first view leaves its folder.
            ASSERT_TRUE(run_killed_while_aligning(concat(first_inputs, {output(), "0"})));
            ASSERT_TRUE(has_scratch_folder(views.view(1)));

            // A live run through the first view, while another starts through the second.
            std::filesystem::remove(ws.bin + "/align_image_stack.calls");
            std::filesystem::remove(ws.bin + "/align_image_stack.stamp");
            write_script(ws, "align_image_stack", "stamp\nsleep 1500\nimages");
            const std::string first_output = ws.root + "/first.tif";
            HostSetup host;
            host.wrapper = live_run.wrapper;
            const long first = start_program(
                ws, "focus_stacker", concat(first_inputs, {first_output, "0"}), host, "first");
            while (!std::filesystem::exists(ws.bin + "/align_image_stack.stamp")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::string second_output = ws.root + "/second.tif";
            const RunResult second = stack(second_inputs, second_output);
            const RunResult first_run = finish_stacker(ws, first, "first");

            EXPECT_EQ(first_run.status, 0) << first_run.err;
            EXPECT_EQ(read_file(first_output), contents_of(first_inputs));
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(read_file(second_output), contents_of(first_inputs));
            // The killed run's folder went with one of them; the live runs removed their own.
            EXPECT_FALSE(has_scratch_folder(views.view(1)));
        }
    }
    if (!any_views) {
        GTEST_SKIP() << "needs bindfs and FUSE, or overlay mounts";
    }
}

namespace {

// A scratch folder whose marker nobody holds and names no run (as the first versions wrote them,
// or as another may plant one), open to everyone.
void plant_abandoned_folder(const std::string& folder) {
    std::filesystem::create_directory(folder);
    write_file(folder + "/owner.lock", "focus_stacker scratch folder\npartial output: \n");
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::permissions(
        folder + "/owner.lock",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read | std::filesystem::perms::group_write |
            std::filesystem::perms::others_read | std::filesystem::perms::others_write);
}

// Exchanges two names over and over, in a process of its own, until it is killed.
pid_t start_swapping(const std::string& first, const std::string& second) {
    const pid_t swapper = fork();
    if (swapper == 0) {
        for (;;) {
            renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
        }
    }
    return swapper;
}

// Undoes what a test set up beyond the workspace's own removal (a mount, a file's attributes),
// however the test ends.
class AtTestEnd {
public:
    explicit AtTestEnd(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~AtTestEnd() {
        undo_();
    }
    AtTestEnd(const AtTestEnd&) = delete;
    AtTestEnd& operator=(const AtTestEnd&) = delete;

private:
    std::function<void()> undo_;
};

// Does what act does as another user (its own group, and the supplementary group given) in a
// process of its own, and waits for it: true when act succeeded.
bool as_user(uid_t user, gid_t group, const std::function<bool()>& act) {
    const pid_t process = fork();
    if (process == 0) {
        const bool became = setgroups(1, &group) == 0 && setgid(user) == 0 && setuid(user) == 0;
        _exit(became && act() ? 0 : 1);
    }
    int status = 0;
    return waitpid(process, &status, 0) == process && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The sweep touches only the running user's own folders: another user's planted folder stays, and
// so does the running user's folder that a swap puts in its place for a moment (a link to it,
// exchanged with the planted folder as fast as the system allows, while the run sweeps). And what
// another user planted for root's run stays too.
TEST_F(LinuxHost, TheSweepNeverTouchesAnotherUsersFoldersNorFollowsALink) {
    if (!workspace_open_to_another_user()) {
        GTEST_SKIP() << "needs root, to run the stacker as another user, with no launcher between";
    }
    namespace fs = std::filesystem;
    constexpr uid_t nobody = 65534;
    const std::vector<std::string> inputs = make_inputs(2);

    // The victim's folder, and root's planted folder that a link to it takes turns with.
    const std::string victims = ws.root + "/victims_photos";
    fs::create_directory(victims);
    write_file(victims + "/photo.tif", "keep me");
    for (const std::string& path : {victims, victims + "/photo.tif"}) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    const std::string planted = ws.shots + "/fst-0000000c";
    plant_abandoned_folder(planted);
    const std::string decoy = ws.shots + "/decoy";
    fs::create_symlink(victims, decoy);
    const pid_t swapper = start_swapping(planted, decoy);
    const HostSetup as_nobody = as_another_user();
    constexpr int runs = 25;
    for (int run_number = 0; run_number < runs; ++run_number) {
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), as_nobody);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(read_file(victims + "/photo.tif"), "keep me");
    EXPECT_TRUE(fs::exists(planted + "/owner.lock") || fs::exists(decoy + "/owner.lock"));

    // Root's run: a folder another user planted, recording root's file as its partial output.
    const std::string planted_by_nobody = ws.shots + "/fst-0000000f";
    plant_abandoned_folder(planted_by_nobody);
    const std::string roots_file = ws.root + "/fst-0000000f-partial.tif";
    write_file(roots_file, "root's");
    write_file(planted_by_nobody + "/owner.lock",
               "focus_stacker scratch folder\npartial output: " + roots_file + "\n");
    for (const std::string& path : {planted_by_nobody, planted_by_nobody + "/owner.lock"}) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    const RunResult root_run = stack(inputs, output());

    EXPECT_EQ(root_run.status, 0) << root_run.err;
    EXPECT_EQ(read_file(roots_file), "root's");
    EXPECT_TRUE(fs::exists(planted_by_nobody + "/owner.lock"));
}

// In a folder a group shares (group-writable, with the setgid bit, not sticky), another member
// who renames the run's folders and files away while its fuser works, putting a folder of the
// user's and links to the user's private files in their place, can neither have the result
// written into a file of the user's nor have the run's clean-up remove a folder of the user's.
TEST_F(LinuxHost, AnotherUserRacingARunInASharedFolderCannotTurnItAgainstItsUser) {
    if (!workspace_open_to_another_user()) {
        GTEST_SKIP() << "needs root, to run the stacker as another user, with no launcher between";
    }
    namespace fs = std::filesystem;
    constexpr uid_t user = 65534;
    constexpr uid_t attacker = 12345;  // a member of the user's group
    const std::string shared = ws.root + "/shared";
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), 0, user), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    const std::vector<std::string> inputs = make_inputs(2, shared);
    const std::string private_folder = ws.root + "/private";
    const std::string thesis = private_folder + "/thesis.tif";
    const std::string own_folder = shared + "/my_photos";
    fs::create_directory(private_folder);
    fs::create_directory(own_folder);
    write_file(thesis, "keep me");
    write_file(own_folder + "/photo.tif", "keep me too");
    for (const std::string& path :
         {private_folder, thesis, own_folder, own_folder + "/photo.tif"}) {
        ASSERT_EQ(chown(path.c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(private_folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(thesis.c_str(), 0600), 0);
    write_script(ws, "enfuse", "create fusing\nwait_for attacked\nimages");
    const long run =
        start_program(ws, "focus_stacker", concat(inputs, {shared + "/stacked.tif", "0"}),
                      as_another_user(), "raced");
    for (int waited_ms = 0; !fs::exists(ws.bin + "/fusing"); waited_ms += 10) {
        ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, run, "raced").err;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool attacked = as_user(attacker, user, [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(shared)) {
            if (entry.path().filename().string().rfind("fst-", 0) == 0) {
                names.push_back(entry.path().filename().string());
            }
        }
        bool own_folder_used = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string path = shared + "/" + names[i];
            const bool folder = fs::is_directory(fs::symlink_status(path));
            if (rename(path.c_str(), (shared + "/moved-" + std::to_string(i)).c_str()) != 0) {
                return false;
            }
            const bool placed = !folder ? symlink(thesis.c_str(), path.c_str()) == 0
                                : own_folder_used
                                    ? symlink(private_folder.c_str(), path.c_str()) == 0
                                    : rename(own_folder.c_str(), path.c_str()) == 0;
            own_folder_used = own_folder_used || folder;
            if (!placed) {
                return false;
            }
        }
        return !names.empty();
    });
    write_file(ws.bin + "/attacked", "");
    const RunResult raced = finish_stacker(ws, run, "raced");
    ASSERT_TRUE(attacked);

    EXPECT_EQ(raced.status, 0) << raced.err;
    EXPECT_EQ(read_file(shared + "/stacked.tif"), contents_of(inputs));
    EXPECT_EQ(read_file(thesis), "keep me");
    EXPECT_EQ(list_folder(private_folder), std::vector<std::string>{"thesis.tif"});
    bool own_photo_kept = false;
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
        own_photo_kept = own_photo_kept || (entry.path().filename() == "photo.tif" &&
                                            read_file(entry.path().string()) == "keep me too");
    }
    EXPECT_TRUE(own_photo_kept);
}

// A dead run's folder with a folder of the user's mounted inside it (a bind mount, on the same
// file system): the sweep empties nothing through the mount and leaves what it cannot remove.
TEST_F(LinuxHost, TheSweepNeverEntersAMountInsideADeadFolder) {
    namespace fs = std::filesystem;
    const std::string photos = ws.root + "/photos";
    fs::create_directory(photos);
    write_file(photos + "/photo.tif", "keep me");
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string dead = folder_a_killed_run_leaves(inputs);
    ASSERT_FALSE(dead.empty());
    write_file(dead + "/a0000.tif", "aligned");
    fs::create_directory(dead + "/mounted");
    if (std::system(("mount --bind '" + photos + "' '" + dead + "/mounted' 2>/dev/null").c_str()) !=
        0) {
        GTEST_SKIP() << "needs bind mounts";
    }
    const AtTestEnd unmount([&dead] { std::system(("umount '" + dead + "/mounted'").c_str()); });
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(photos + "/photo.tif"), "keep me");
    // What could be removed went; the marker stays for a later run to finish.
    EXPECT_FALSE(fs::exists(dead + "/a0000.tif"));
    EXPECT_TRUE(fs::exists(dead + "/owner.lock"));
}

// A dead run's folder that holds a chain of folders far deeper than any call stack: the sweep
// removes it whole, and the run goes on.
TEST_F(LinuxHost, TheSweepRemovesAFolderOfAnyDepth) {
    if (!launched_directly()) {
        GTEST_SKIP() << "a checker would take minutes over twenty thousand folders";
    }
    // In a temporary folder of its own, outside the workspace, which the tests look through.
    const std::string temporary = new_folder_outside_workspace("depth");
    ASSERT_FALSE(temporary.empty());
    // A run killed outright with its frames there.
    const std::vector<std::string> inputs = make_inputs(2, temporary);
    const std::string dead = folder_a_killed_run_leaves(inputs);
    ASSERT_FALSE(dead.empty());
    int folder = open(dead.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    constexpr int depth = 20000;
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(mkdirat(folder, "d", 0700), 0) << level;
        const int deeper = openat(folder, "d", O_RDONLY | O_DIRECTORY);
        close(folder);
        ASSERT_GE(deeper, 0) << level;
        folder = deeper;
    }
    close(folder);
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
    EXPECT_FALSE(std::filesystem::exists(dead));
    if (!std::filesystem::exists(dead)) {
        std::filesystem::remove_all(temporary);
    }
}

namespace {

// A FUSE mount (bindfs) in a temporary folder of its own whose daemon can be stopped, so that
// every look at the mount waits for as long as it is stopped; freed however the test ends.
class StuckMount {
public:
    StuckMount() {
        folder_ = new_folder_outside_workspace("stuck");
        if (folder_.empty()) {
            return;
        }
        const std::string served = folder_ + "/served";
        mount_ = folder_ + "/stuck";
        std::filesystem::create_directory(served);
        std::filesystem::create_directory(mount_);
        struct stat before {};
        stat(mount_.c_str(), &before);
        daemon_ = fork();
        if (daemon_ == 0) {
            // Nothing cached: every look at the mount asks the daemon.
            execlp("bindfs", "bindfs", "-f", "--no-allow-other", "-o",
                   "attr_timeout=0,entry_timeout=0", served.c_str(), mount_.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat now = before;
        for (int waited_ms = 0; waited_ms < 10000 && waitpid(daemon_, nullptr, WNOHANG) == 0;
             waited_ms += 10) {
            if (stat(mount_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                mounted_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StuckMount() {
        if (daemon_ > 0) {
            kill(daemon_, SIGCONT);
            if (mounted_) {
                std::system(
                    ("fusermount -u '" + mount_ + "' 2>/dev/null || umount '" + mount_ + "'")
                        .c_str());
            }
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    StuckMount(const StuckMount&) = delete;
    StuckMount& operator=(const StuckMount&) = delete;

    bool mounted() const {
        return mounted_;
    }
    void stop() const {
        kill(daemon_, SIGSTOP);
    }
    // The folder the mount lies in.
    const std::string& folder() const {
        return folder_;
    }

private:
    std::string folder_;
    std::string mount_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
};

}  // namespace

// The sweep looks only at entries named like a run's: a file system in the temporary folder whose
// server has stopped answering holds up no run.
TEST_F(LinuxHost, AStuckMountInTheTemporaryFolderHoldsUpNoRun) {
    if (!launched_directly()) {
        GTEST_SKIP() << "a checker keeps its own files in the temporary folder";
    }
    const StuckMount stuck;
    if (!stuck.mounted()) {
        GTEST_SKIP() << "needs bindfs and FUSE";
    }
    stuck.stop();
    const std::vector<std::string> inputs = make_inputs(2);
    HostSetup host;
    host.environment = {{"TMPDIR", stuck.folder()}};
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
}

// A path's newline can neither break the marker's record nor forge a field of it: a killed run
// whose output lies in a folder named like a marker's line is swept whole, partial output too.
TEST_F(LinuxHost, AFolderNamedLikeAMarkerLineIsSweptWhole) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string odd_folder = ws.root + "/p\nmachine: elsewhere";
    std::filesystem::create_directory(odd_folder);
    ASSERT_TRUE(run_killed_while_aligning(concat(inputs, {odd_folder + "/stacked.tif", "0"})));
    ASSERT_EQ(list_folder(odd_folder).size(), 1u);  // the result's folder
    std::filesystem::remove(ws.bin + "/align_image_stack.script");
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(list_folder(odd_folder), std::vector<std::string>{});
    EXPECT_FALSE(has_scratch_folder(ws.shots));
}

// A folder of ours that never got its marker (its run killed as it made it, or a file system
// where the marker cannot be held) is swept once no run can still be making it, if it holds only
// what a run puts there.
TEST_F(Stacker, AnUnmarkedScratchFolderIsSweptOnceItIsOld) {
    const std::vector<std::string> inputs = make_inputs(2);
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(7);
    const struct {
        std::string folder;
        std::string file;
        bool old;
        bool swept;
    } cases[] = {
        {"fst-000000a1", "a0000.tif", true, true},
        {"fst-000000a2", "owner.lock.draft", true, true},
        {"fst-000000a3", "a0000.tif", false, false},        // its run may be making it
        {"fst-000000a4", "photo.jpg", true, false},         // not what a run makes
        {"fst-000000a5", "b1.tif/photo.jpg", true, false},  // a folder named like a run's file
    };
    for (const auto& c : cases) {
        const std::filesystem::path file = ws.shots + "/" + c.folder + "/" + c.file;
        std::filesystem::create_directories(file.parent_path());
        write_file(file.string(), "x");
        if (c.old) {
            std::filesystem::last_write_time(ws.shots + "/" + c.folder, long_ago);
        }
    }
    const RunResult run = stack(inputs, output());

    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(ws.shots + "/" + c.folder), !c.swept) << c.folder;
    }
}

// The result takes the output's place only whole: a fuser that exits 0 after writing an image cut
// short (as on a full disk) leaves the earlier output as it was.
TEST_F(Stacker, AResultCutShortNeverReplacesTheEarlierOutput) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string earlier = ws.root + "/stacked.png";
    write_file(earlier, "yesterday's result");
    write_script(ws, "enfuse", "truncated_png\nexit 0");
    const RunResult run = stack(inputs, earlier);

    expect_failure(run,
                   "ERROR: ERR_TOOL_FAILED | enfuse wrote an incomplete image: " + earlier + "\n");
    EXPECT_EQ(read_file(earlier), "yesterday's result");
}

// The user's output, as they named it: a name that is only an extension still sets the format,
// and the fuser's reason names the output, not the file it was given to write.
TEST_F(Stacker, TheOutputIsSpokenOfAsTheUserNamedIt) {
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string only_extension = ws.root + "/.tif";
    const RunResult run = stack(inputs, only_extension);
    expect_stacked(run, inputs, only_extension);
    EXPECT_TRUE(ends_with(read_calls(ws, "enfuse").at(0).args.at(8), "-partial.tif"));

    write_script(ws, "enfuse", "say enfuse: error: cannot write {output}\\n\nexit 1");
    const RunResult failed = stack(inputs, output());
    expect_failure(failed, "ERROR: ERR_TOOL_FAILED | enfuse " + exit_ending(1) +
                               ": enfuse: error: cannot write " + output() + "\n");
}

namespace {

mode_t mode_of(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

ino_t inode_of(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_ino;
}

}  // namespace

// The result takes the earlier output's permissions and extended attributes (a catalogue's
// rating); a new output gets what any new file of the user's gets.
TEST_F(LinuxHost, TheResultKeepsWhatWasSetOnTheEarlierOutput) {
    const std::vector<std::string> inputs = make_inputs(2);
    const struct {
        const char* name;
        mode_t earlier_mode;  // 0: no earlier output
        mode_t expected_mode;
    } cases[] = {
        {"private.tif", 0600, 0600},
        {"shared_with_group.tif", 0664, 0664},
        {"new.tif", 0, 0640},  // under umask 027
    };
    HostSetup host;
    host.wrapper = {"sh", "-c", "umask 027 && exec \"$0\" \"$@\""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stacked = ws.root + "/" + c.name;
        bool rated = false;
        if (c.earlier_mode != 0) {
            write_file(stacked, "earlier");
            chmod(stacked.c_str(), c.earlier_mode);
            rated = setxattr(stacked.c_str(), "user.rating", "5", 1, 0) == 0;
        }
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {stacked, "0"}), host);

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(stacked), contents_of(inputs));
        EXPECT_EQ(mode_of(stacked), c.expected_mode);
        if (rated) {
            char rating[8] = {};
            EXPECT_EQ(getxattr(stacked.c_str(), "user.rating", rating, sizeof rating), 1);
            EXPECT_EQ(std::string(rating), "5");
        }
    }

    // In a folder that hands down an ACL: an earlier output without an ACL stays without one,
    // and one with its own keeps it.
    const std::string album = ws.root + "/album";
    std::filesystem::create_directory(album);
    write_file(album + "/plain.tif", "earlier");
    write_file(album + "/granted.tif", "earlier");
    if (std::system(("setfacl -m u:12345:rw '" + album + "/granted.tif' && setfacl -d -m " +
                     "u:12345:rw '" + album + "' 2>/dev/null")
                        .c_str()) != 0) {
        GTEST_SKIP() << "needs setfacl and ACLs";
    }
    for (const std::string name : {"plain.tif", "granted.tif"}) {
        SCOPED_TRACE(name);
        const std::string stacked = album + "/" + name;
        const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {stacked, "0"}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(getxattr(stacked.c_str(), "system.posix_acl_access", nullptr, 0) >= 0,
                  name == "granted.tif");
        EXPECT_EQ(mode_of(stacked), 0644u | (name == "granted.tif" ? 0020u : 0u));
    }
}

// What the result may not replace is refused before anything runs (a write-protected output,
// even for root's run; another user's in a sticky folder); an output the user may write in a
// folder they may not write is written in place.
TEST_F(LinuxHost, AnOutputThatMayNotBeReplacedIsRefusedOrWrittenInPlace) {
    if (!workspace_open_to_another_user()) {
        GTEST_SKIP() << "needs root, to run the stacker as another user, with no launcher between";
    }
    namespace fs = std::filesystem;
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string sticky = ws.root + "/sticky";
    const std::string read_only = ws.root + "/read_only";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(read_only);
    write_file(sticky + "/stacked.tif", "root's");
    write_file(read_only + "/stacked.tif", "earlier");
    fs::permissions(read_only + "/stacked.tif",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    const std::string write_protected = ws.root + "/write_protected.tif";
    write_file(write_protected, "keep me");
    fs::permissions(write_protected,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Append-only and immutable files, which not even root may write over or replace.
    const std::string append_only = ws.root + "/append_only.tif";
    const std::string immutable = ws.root + "/immutable.tif";
    write_file(append_only, "log");
    write_file(immutable, "fixed");
    const bool attributes_set =
        std::system(("chattr +a '" + append_only + "' && chattr +i '" + immutable + "' 2>/dev/null")
                        .c_str()) == 0;
    const AtTestEnd attributes_cleared([&] {
        std::system(("chattr -a '" + append_only + "'; chattr -i '" + immutable + "'").c_str());
    });
    // Root's link in the sticky folder, and a file mounted on another of this file system.
    const std::string roots_link = sticky + "/link.tif";
    write_file(ws.root + "/link_target.tif", "root's target");
    fs::create_symlink(ws.root + "/link_target.tif", roots_link);
    const std::string bound = ws.root + "/bound.tif";
    write_file(ws.root + "/bound_source.tif", "earlier");
    write_file(bound, "");
    const bool bound_mounted =
        std::system(("mount --bind '" + ws.root + "/bound_source.tif' '" + bound + "' 2>/dev/null")
                        .c_str()) == 0;
    const AtTestEnd unmount([&] {
        if (bound_mounted) {
            std::system(("umount '" + bound + "'").c_str());
        }
    });
    // A file we may write but not read, in a folder we may not write: a drop box.
    const std::string drop_box = ws.root + "/drop_box";
    fs::create_directory(drop_box);
    write_file(drop_box + "/stacked.tif", "earlier");
    ASSERT_EQ(chmod((drop_box + "/stacked.tif").c_str(), 0222), 0);
    const HostSetup as_nobody = as_another_user();
    struct Case {
        const char* what;
        std::string output;
        HostSetup host;
        bool stacks;
    };
    std::vector<Case> cases = {
        {"write-protected, root's run", write_protected, HostSetup{}, false},
        {"write-protected", write_protected, as_nobody, false},
        {"another user's in a sticky folder", sticky + "/stacked.tif", as_nobody, false},
        {"another user's link in a sticky folder", roots_link, as_nobody, false},
        {"writable, in a folder we may not write", read_only + "/stacked.tif", as_nobody, true},
        {"writable but not readable, in a folder we may not write", drop_box + "/stacked.tif",
         as_nobody, true},
    };
    if (attributes_set) {
        cases.push_back({"append-only, root's run", append_only, HostSetup{}, false});
        cases.push_back({"immutable, root's run", immutable, HostSetup{}, false});
    }
    if (bound_mounted) {
        cases.push_back({"a bind mount of this file system", bound, HostSetup{}, true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        const std::string before = read_file(c.output);
        const ino_t inode = inode_of(c.output);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {c.output, "0"}), c.host);
        if (c.stacks) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(c.output), contents_of(inputs));
            EXPECT_EQ(inode_of(c.output), inode);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "ERROR: ERR_OUTPUT_NOT_WRITABLE | " + c.output + "\n");
            EXPECT_EQ(read_file(c.output), before);
            EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
        }
        EXPECT_EQ(list_folder(read_only), std::vector<std::string>{"stacked.tif"});
        // The earlier content's copy, made beside the run's folder, went with it.
        EXPECT_EQ(list_folder(ws.shots), (std::vector<std::string>{"frame_0.tif", "frame_1.tif"}));
    }
}

// The stacker run as another user through strace, which holds the call on the file for five
// seconds as it returns: long enough to kill the run there.
HostSetup holding_a_call_on(const std::string& file, const std::string& call) {
    HostSetup host;
    host.wrapper = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-P",
                    file,
                    "-e",
                    "trace=" + call,
                    "-e",
                    "inject=" + call + ":delay_exit=5000000",
                    "setpriv",
                    "--reuid=65534",
                    "--regid=65534",
                    "--clear-groups"};
    return host;
}

bool strace_works() {
    return std::system("strace -o /dev/null true 2>/dev/null") == 0;
}

// The copy of an earlier output that a run writing it in place left in its folder in the place.
std::string earlier_copy_left_in(const std::string& place) {
    for (const std::string& name : list_folder(place)) {
        const std::string copy = place + "/" + name + "/earlier-output";
        if (name.rfind("fst-", 0) == 0 && std::filesystem::exists(copy)) {
            return copy;
        }
    }
    return "";
}

// What a run that looked in a killed run's folder kept beside it, in the place: the earlier
// content's copy and the stacked image (their names, their content), and the note it wrote.
struct KeptBeside {
    std::string earlier;
    std::string stacked;
    std::string note;
};
KeptBeside kept_beside(const std::string& place, const std::string& output) {
    KeptBeside kept;
    for (const std::string& name : list_folder(place)) {
        if (name.rfind("fst-", 0) == 0 && ends_with(name, "-earlier.tif")) {
            kept.earlier = place + "/" + name;
        } else if (name.rfind("fst-", 0) == 0 && ends_with(name, "-partial.tif")) {
            kept.stacked = place + "/" + name;
        }
    }
    kept.note = "NOTE: a run was stopped while it wrote " + output +
                " in place: its earlier content is kept as " + kept.earlier +
                ", the stacked image as " + kept.stacked + "\n";
    return kept;
}

// A run killed outright while it writes an output in place: just after its first write into it,
// or once the result is in, the earlier content is whole in the run's folder. The next run that
// looks there writes nothing into the output, but keeps the copy and the stacked image beside the
// folder and says where: the user, not a record, decides what goes back. Nothing else is left.
TEST_F(LinuxHost, AKillWhileAnOutputIsWrittenInPlaceLeavesOneOfTheTwoWhole) {
    if (!workspace_open_to_another_user() || stacker_is_sanitized() || !strace_works()) {
        GTEST_SKIP() << "needs root, strace, and no launcher or sanitizer in the way";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string read_only = ws.root + "/read_only";
    const std::string output = read_only + "/stacked.tif";
    std::filesystem::create_directory(read_only);
    ASSERT_EQ(chmod(read_only.c_str(), 0755), 0);
    // Longer than the result, which is written over it and cut to length only at the end.
    const std::string earlier = "the earlier content, longer than the stacked image";
    const std::string result = contents_of(inputs);
    struct Case {
        const char* held_call;
        std::string output_reads_when_killed;
        bool readable;  // else a drop box's file, which we may write but not read: no copy
    };
    const Case cases[] = {
        {"write", result + earlier.substr(result.size()), true},
        {"fsync", result, true},
        {"write", result + earlier.substr(result.size()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held_call) + (c.readable ? "" : ", write-only"));
        write_file(output, earlier);
        ASSERT_EQ(chmod(output.c_str(), c.readable ? 0666 : 0222), 0);
        const long traced = start_program(ws, "focus_stacker", concat(inputs, {output, "0"}),
                                          holding_a_call_on(output, c.held_call), "killed");
        for (int waited_ms = 0; read_file(output) != c.output_reads_when_killed; waited_ms += 5) {
            ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, traced, "killed").err;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(std::system(("pkill -KILL -f '^bin/focus_stacker .*" + output + "'").c_str()), 0);
        finish_stacker(ws, traced, "killed");
        ASSERT_TRUE(workspace_processes_end(ws));
        EXPECT_EQ(read_file(earlier_copy_left_in(ws.shots)), c.readable ? earlier : "");

        const std::string next_output = ws.shots + "/next.tif";
        const RunResult next =
            run_program(ws, "focus_stacker", concat(inputs, {next_output, "0"}), as_another_user());

        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(read_file(output), c.output_reads_when_killed);
        const KeptBeside kept = kept_beside(ws.shots, output);
        // Without a copy the stacked image may be the only whole one: it is kept all the same.
        EXPECT_EQ(next.err, c.readable ? kept.note
                                       : "NOTE: a run was stopped while it wrote " + output +
                                             " in place: the stacked image is kept as " +
                                             kept.stacked + "\n");
        EXPECT_EQ(read_file(kept.earlier), c.readable ? earlier : "");
        EXPECT_EQ(read_file(kept.stacked), contents_of(inputs));
        std::filesystem::remove(next_output);
        std::filesystem::remove(kept.earlier);
        std::filesystem::remove(kept.stacked);
        EXPECT_EQ(list_folder(ws.shots), (std::vector<std::string>{"frame_0.tif", "frame_1.tif"}));
    }
}

// An output written in place keeps the room it had, and the room reserved for the result,
// throughout the write: another program that fills the disk the moment the write begins cannot
// take it, and the result goes in whole. strace holds the stacker just after its first write.
TEST_F(LinuxHost, AnOutputWrittenInPlaceKeepsItsRoomWhileAnotherFillsTheDisk) {
    if (!workspace_open_to_another_user() || stacker_is_sanitized() || !strace_works()) {
        GTEST_SKIP() << "needs root, strace, and no launcher or sanitizer in the way";
    }
    const std::string small = ws.root + "/small";
    if (!mount_small_disk(small)) {
        GTEST_SKIP() << "needs tmpfs mounts";
    }
    const AtTestEnd unmount([&small] { std::system(("umount '" + small + "'").c_str()); });
    const std::string output = small + "/stacked.tif";
    write_file(output, std::string(300 * 1024, 'e'));
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    std::vector<std::string> inputs;
    for (int i = 0; i < 2; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(inputs.back(), std::string(200 * 1024, static_cast<char>('a' + i)));
    }
    const std::string result = contents_of(inputs);
    HostSetup host = holding_a_call_on(output, "write");
    for (std::string& option : host.wrapper) {
        if (option.rfind("inject=", 0) == 0) {
            option = "inject=write:delay_exit=2000000:when=1";
        }
    }
    const long traced =
        start_program(ws, "focus_stacker", concat(inputs, {output, "0"}), host, "filled");
    for (int waited_ms = 0; read_file(output).substr(0, 1024) != result.substr(0, 1024);
         waited_ms += 5) {
        ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, traced, "filled").err;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Everything the disk has left, taken.
    const int filler = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    const RunResult run = finish_stacker(ws, traced, "filled");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output) == result, true);
}

// Where /proc cannot show the run's folders to its tools (a PID namespace that shares the host's
// /proc), they get plain paths: in a folder another member of a group may write, that would let
// them lead the tools' writes into a file of the user's, so the run is refused before any tool
// runs; in folders only the user may write, it stacks.
TEST_F(LinuxHost, WithoutProcTheToolsGetPlainPathsOnlyThroughFoldersNoOtherMayWrite) {
    if (!launched_directly() || std::system("unshare --pid --fork true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs PID namespaces (root), and no launcher in the way";
    }
    const std::string shared = ws.root + "/shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    const struct {
        std::string folder;
        bool stacks;
    } cases[] = {
        {ws.shots, true},
        {shared, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::vector<std::string> inputs = make_inputs(2, c.folder);
        const std::string stacked = c.folder + "/stacked.tif";
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        HostSetup host;
        host.wrapper = {"unshare", "--pid", "--fork"};
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {stacked, "0"}), host);
        if (c.stacks) {
            expect_stacked(run, inputs, stacked);
        } else {
            expect_failure(run, "ERROR: ERR_UNSUPPORTED_PATH | " + shared +
                                    " | another user may write a folder on its path, and this "
                                    "system shows the tools no path through the run's own "
                                    "folders (/proc)\n");
            EXPECT_TRUE(read_calls(ws, "align_image_stack").empty());
        }
    }
}

// A host that stops reading while a tool works in silence is noticed at once, not at the run's
// next line: the tool is stopped there, nothing is left, and the stacker ends by SIGPIPE.
TEST_F(LinuxHost, AHostThatLeavesWhileAToolIsSilentIsNoticedAtOnce) {
    const std::vector<std::string> inputs = make_inputs(2);
    write_script(ws, "align_image_stack", "say saving a0000.tif\\n\nsleep 30000\ncreate went_on");
    HostSetup host;
    host.output_read_for_two_bytes = true;
    before_run = user_files(ws.root);
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

    EXPECT_EQ(run.status, 128 + SIGPIPE);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(ws.bin + "/went_on"));
    expect_clean_aftermath(ws, before_run);
}

// A host that closes its end of the output once it has read 98, the fusion done: before the
// result has taken the output's place, the run stops there and the earlier output stays; once it
// has, the run ends as the success it is, with status 0, whatever the final line's write meets.
// strace holds the run at the moment: as it asks whether a stop signal is pending, once the
// fuser's image is checked and just before it takes the output's place (before), and at the
// flush of the output's folder after the rename (after).
TEST_F(LinuxHost, AHostThatLeavesAfterTheFusionGetsTheRunWhole) {
    if (!launched_directly() || stacker_is_sanitized() || !strace_works()) {
        GTEST_SKIP() << "needs strace, and no launcher or sanitizer in the way";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const struct {
        const char* when;
        std::vector<std::string> wrapper;
        int closed_after_ms;
        bool placed;
    } cases[] = {
        {"before the result took the output's place",
         {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rt_sigpending", "-e",
          "inject=rt_sigpending:delay_exit=2000000"},
         300,
         false},
        {"after the result took the output's place",
         {"strace", "-f", "-qq", "-o", "/dev/null", "-P", ws.root, "-e", "trace=fsync", "-e",
          "inject=fsync:delay_exit=3000000"},
         1000,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        write_file(output(), "earlier");
        HostSetup host;
        host.wrapper = c.wrapper;
        host.output_read_until = "98\n";
        host.output_closed_after_ms = c.closed_after_ms;
        before_run = user_files(ws.root);
        const RunResult run =
            run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);

        EXPECT_TRUE(ends_with(run.out, "\n98\n")) << run.out;
        EXPECT_EQ(run.err, "");
        if (c.placed) {
            EXPECT_EQ(run.status, 0);
            expect_clean_aftermath(ws, before_run, output());
            EXPECT_EQ(read_file(output()), contents_of(inputs));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(read_file(output()), "earlier");
            expect_clean_aftermath(ws, before_run);
        }
    }
}

// Another who may write the place, racing the run as it makes its folder (exchanging the new
// folder, the moment it appears, with an empty folder of the user's, 2775 as shared folders are):
// the run never takes the user's folder for its own, so never works in it nor removes it. strace
// holds the stacker just after each folder it makes, for the race to be won every time.
TEST_F(LinuxHost, AFolderSwappedInAsTheRunMakesItsOwnIsNeverTakenForIt) {
    if (!launched_directly() || stacker_is_sanitized() || !strace_works()) {
        GTEST_SKIP() << "needs strace, and no launcher or sanitizer in the way";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string incoming = ws.shots + "/incoming";
    std::filesystem::create_directory(incoming);
    ASSERT_EQ(chmod(incoming.c_str(), 02775), 0);
    struct stat made {};
    ASSERT_EQ(stat(incoming.c_str(), &made), 0);

    const pid_t racer = fork();
    if (racer == 0) {
        const int watch = inotify_init();
        inotify_add_watch(watch, ws.shots.c_str(), IN_CREATE | IN_ONLYDIR);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (name.rfind("fst-", 0) == 0) {
                    renameat2(AT_FDCWD, (ws.shots + "/" + name).c_str(), AT_FDCWD, incoming.c_str(),
                              RENAME_EXCHANGE);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    HostSetup host;
    host.wrapper = {"strace", "-qq",
                    "-o",     "/dev/null",
                    "-e",     "trace=mkdir,mkdirat",
                    "-e",     "inject=mkdir,mkdirat:delay_exit=300000"};
    const RunResult run = run_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host);
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(output()), contents_of(inputs));
    // The user's folder is still there, under whichever name the exchanges left it.
    bool users_folder_stays = false;
    for (const std::string& name : list_folder(ws.shots)) {
        struct stat status {};
        users_folder_stays =
            users_folder_stays || (stat((ws.shots + "/" + name).c_str(), &status) == 0 &&
                                   status.st_ino == made.st_ino && S_ISDIR(status.st_mode));
    }
    EXPECT_TRUE(users_folder_stays) << "the user's folder was removed";
}

// The disk of a machine that loses its power: everything not yet flushed is gone
// (EXT4_IOC_SHUTDOWN without flushing the journal).
void cut_power(const std::string& mount_point) {
    const int disk = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(disk, 0);
    std::uint32_t without_flushing_the_journal = 2;
    EXPECT_EQ(ioctl(disk, _IOR('X', 125, std::uint32_t), &without_flushing_the_journal), 0);
    close(disk);
}

// A power cut just after the result began to be written over an output in place (right away, or
// once that write has reached the disk): once the disk is back, the earlier content is whole in the
// run's folder, and the next run that looks there keeps it beside the folder, and says where.
TEST_F(LinuxHost, APowerCutWhileAnOutputIsWrittenInPlaceLosesNothing) {
    if (!workspace_open_to_another_user() || stacker_is_sanitized() || !strace_works()) {
        GTEST_SKIP() << "needs root, strace, and no launcher or sanitizer in the way";
    }
    const std::string image = ws.root + "/disk.img";
    const std::string disk = ws.root + "/disk";
    const std::string mount_disk = "mount -o loop '" + image + "' '" + disk + "' 2>/dev/null";
    std::filesystem::create_directory(disk);
    const AtTestEnd unmount(
        [&disk] { std::system(("umount '" + disk + "' 2>/dev/null").c_str()); });
    for (const bool cut_reached_the_disk : {false, true}) {
        SCOPED_TRACE(cut_reached_the_disk ? "once the cut reached the disk" : "right away");
        if (std::system(("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                         "' >/dev/null 2>&1 && " + mount_disk)
                            .c_str()) != 0) {
            GTEST_SKIP() << "needs ext4 on a loop device";
        }
        ASSERT_EQ(chmod(disk.c_str(), 0755), 0);
        const std::string shots = disk + "/shots";
        std::filesystem::create_directory(shots);
        std::filesystem::permissions(shots, std::filesystem::perms::all);
        const std::vector<std::string> inputs = make_inputs(2, shots);
        // Longer than the result, which is written over it: the output is damaged once the
        // first write is in.
        const std::string earlier = "the earlier content, longer than the stacked image";
        const std::string written_over =
            contents_of(inputs) + earlier.substr(contents_of(inputs).size());
        const std::string read_only = disk + "/read_only";
        const std::string output = read_only + "/stacked.tif";
        std::filesystem::create_directory(read_only);
        ASSERT_EQ(chmod(read_only.c_str(), 0755), 0);
        write_file(output, earlier);
        ASSERT_EQ(chmod(output.c_str(), 0666), 0);
        sync();
        const long traced = start_program(ws, "focus_stacker", concat(inputs, {output, "0"}),
                                          holding_a_call_on(output, "write"), "cut");
        for (int waited_ms = 0; read_file(output) != written_over; waited_ms += 5) {
            ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, traced, "cut").err;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (cut_reached_the_disk) {
            sync();
        }
        cut_power(disk);
        ASSERT_EQ(std::system(("pkill -KILL -f '^bin/focus_stacker .*" + output + "'").c_str()), 0);
        finish_stacker(ws, traced, "cut");
        ASSERT_TRUE(workspace_processes_end(ws));
        ASSERT_EQ(std::system(("umount '" + disk + "' && " + mount_disk).c_str()), 0);
        if (cut_reached_the_disk) {
            EXPECT_EQ(read_file(output), written_over);
        }
        EXPECT_EQ(read_file(earlier_copy_left_in(shots)), earlier);

        const std::string next_output = shots + "/next.tif";
        const RunResult next =
            run_program(ws, "focus_stacker", concat(inputs, {next_output, "0"}), as_another_user());

        EXPECT_EQ(next.status, 0) << next.err;
        const KeptBeside kept = kept_beside(shots, output);
        EXPECT_EQ(read_file(kept.earlier), earlier);
        EXPECT_EQ(next.err.rfind("NOTE: a run was stopped while it wrote " + output +
                                     " in place: its earlier content is kept as " + kept.earlier,
                                 0),
                  0u)
            << next.err;
        std::filesystem::remove(next_output);
        std::filesystem::remove(kept.earlier);
        std::filesystem::remove(kept.stacked);
        EXPECT_EQ(list_folder(shots), (std::vector<std::string>{"frame_0.tif", "frame_1.tif"}));
        ASSERT_EQ(std::system(("umount '" + disk + "'").c_str()), 0);
    }
}

// An output written in place on a disk without room for the result: found before the earlier
// output is cut, which stays as it was; the result is kept where the error says, and nothing else
// is left behind.
TEST_F(LinuxHost, AnOutputWrittenInPlaceOnAFullDiskStaysAsItWas) {
    if (!workspace_open_to_another_user()) {
        GTEST_SKIP() << "needs root, to run the stacker as another user, with no launcher between";
    }
    const std::string small = ws.root + "/small";
    if (!mount_small_disk(small)) {
        GTEST_SKIP() << "needs tmpfs mounts";
    }
    const AtTestEnd unmount([&small] { std::system(("umount '" + small + "'").c_str()); });
    const std::string output = small + "/stacked.tif";
    write_file(output, "earlier");
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    std::vector<std::string> inputs;
    for (int i = 0; i < 2; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(i) + ".tif");
        write_file(inputs.back(), std::string(700 * 1024, static_cast<char>('a' + i)));
    }
    const RunResult run =
        run_program(ws, "focus_stacker", concat(inputs, {output, "0"}), as_another_user());

    EXPECT_EQ(run.status, 1);
    const std::string kept_as = " | the stacked image is kept as ";
    const std::size_t kept_at = run.err.find(kept_as);
    ASSERT_NE(kept_at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(0, kept_at), "ERROR: ERR_WINAPI | 0x1c | " + output);
    const std::string kept =
        run.err.substr(kept_at + kept_as.size(), run.err.size() - kept_at - kept_as.size() - 1);
    EXPECT_EQ(read_file(kept), contents_of(inputs));
    EXPECT_EQ(read_file(output), "earlier");
    std::filesystem::remove(kept);
    EXPECT_EQ(list_folder(ws.shots), (std::vector<std::string>{"frame_0.tif", "frame_1.tif"}));
}

// An output written in place (a colleague's file we may write, in a folder we may not) that its
// owner swaps while the fuser works, for a link to a private file of the user's or for another
// file: nothing is written through the link nor into the other file, and the run fails, naming the
// output and where the result is kept.
TEST_F(LinuxHost, AnOutputSwappedWhileItIsWrittenInPlaceIsLeftAlone) {
    if (!workspace_open_to_another_user()) {
        GTEST_SKIP() << "needs root, to run the stacker as another user, with no launcher between";
    }
    namespace fs = std::filesystem;
    constexpr uid_t user = 65534;
    constexpr uid_t colleague = 12345;
    const std::vector<std::string> inputs = make_inputs(2);
    const std::string private_folder = ws.root + "/private";
    const std::string thesis = private_folder + "/thesis.tif";
    fs::create_directory(private_folder);
    write_file(thesis, "keep me");
    ASSERT_EQ(chown(private_folder.c_str(), user, user), 0);
    ASSERT_EQ(chown(thesis.c_str(), user, user), 0);
    ASSERT_EQ(chmod(private_folder.c_str(), 0700), 0);
    const std::string colleagues = ws.root + "/colleague";
    const std::string output = colleagues + "/stacked.tif";
    const struct {
        const char* what;
        std::function<bool()> swap;
    } cases[] = {
        {"for a link to the user's file",
         [&] { return symlink(thesis.c_str(), output.c_str()) == 0; }},
        {"for another file",
         [&] {
             write_file(output, "another");
             return chmod(output.c_str(), 0666) == 0;
         }},
    };
    write_script(ws, "enfuse", "create fusing\nwait_for swapped\nimages");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(colleagues);
        fs::remove(ws.bin + "/fusing");
        fs::remove(ws.bin + "/swapped");
        fs::create_directory(colleagues);
        write_file(output, "earlier");
        ASSERT_EQ(chmod(output.c_str(), 0666), 0);
        ASSERT_EQ(chown(output.c_str(), colleague, colleague), 0);
        ASSERT_EQ(chown(colleagues.c_str(), colleague, colleague), 0);
        const long run = start_program(ws, "focus_stacker", concat(inputs, {output, "0"}),
                                       as_another_user(), "swapped");
        for (int waited_ms = 0; !fs::exists(ws.bin + "/fusing"); waited_ms += 10) {
            ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, run, "swapped").err;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool swapped = as_user(colleague, colleague, [&] {
            return rename(output.c_str(), (colleagues + "/moved.tif").c_str()) == 0 && c.swap();
        });
        write_file(ws.bin + "/swapped", "");
        const RunResult swapped_run = finish_stacker(ws, run, "swapped");
        ASSERT_TRUE(swapped);

        EXPECT_EQ(swapped_run.status, 1);
        const std::string kept_as = " | the stacked image is kept as ";
        const std::size_t kept_at = swapped_run.err.find(kept_as);
        ASSERT_NE(kept_at, std::string::npos) << swapped_run.err;
        EXPECT_EQ(swapped_run.err.rfind("ERROR: ", 0), 0u) << swapped_run.err;
        EXPECT_NE(swapped_run.err.find(" | " + output + kept_as), std::string::npos)
            << swapped_run.err;
        const std::string kept = swapped_run.err.substr(kept_at + kept_as.size());
        EXPECT_EQ(read_file(kept.substr(0, kept.size() - 1)), contents_of(inputs));
        fs::remove(kept.substr(0, kept.size() - 1));
        EXPECT_EQ(read_file(thesis), "keep me");
        EXPECT_EQ(read_file(colleagues + "/moved.tif"), "earlier");
        if (!fs::is_symlink(output)) {
            EXPECT_EQ(read_file(output), "another");
        }
    }
}

namespace {

// A folder and its view through sshfs from an sshd of its own on a loopback address, which the
// test starts and ends. SFTP keeps whole seconds only: the view shows every file's time cut to
// the second. Outside the workspace, whose name no process may mention once its runs have ended.
class SshfsView {
public:
    SshfsView() {
        root_ = new_folder_outside_workspace("sshfs");
        if (root_.empty()) {
            return;
        }
        const std::string keys = root_ + "/keys";
        for (const char* part : {"/keys", "/served", "/view"}) {
            std::filesystem::create_directory(root_ + part);
        }
        std::filesystem::create_directories("/run/sshd");
        const std::string start =
            "ssh-keygen -q -t ed25519 -N '' -f '" + keys + "/host' && ssh-keygen -q -t ed25519 " +
            "-N '' -f '" + keys + "/client' && cp '" + keys + "/client.pub' '" + keys +
            "/authorized_keys' && /usr/sbin/sshd -f /dev/null -h '" + keys +
            "/host' -o ListenAddress=127.0.0.5:2224 -o 'AuthorizedKeysFile=" + keys +
            "/authorized_keys' -o 'PidFile=" + root_ +
            "/sshd.pid' -o UsePAM=no -o PermitRootLogin=prohibit-password -o StrictModes=no " +
            "-o 'Subsystem=sftp internal-sftp' && sshfs -o 'IdentityFile=" + keys +
            "/client,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,port=2224," +
            "BatchMode=yes' 'root@127.0.0.5:" + root_ + "/served' '" + root_ + "/view'";
        mounted_ = geteuid() == 0 && std::system((start + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~SshfsView() {
        if (!root_.empty()) {
            std::system(("fusermount -u '" + root_ + "/view' 2>/dev/null; kill $(cat '" + root_ +
                         "/sshd.pid' 2>/dev/null) 2>/dev/null")
                            .c_str());
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
    }
    SshfsView(const SshfsView&) = delete;
    SshfsView& operator=(const SshfsView&) = delete;

    bool mounted() const {
        return mounted_;
    }
    std::string served() const {
        return root_ + "/served";
    }
    std::string view() const {
        return root_ + "/view";
    }

private:
    std::string root_;
    bool mounted_ = false;
};

}  // namespace

// An input seen through sshfs, whose times keep whole seconds only, is still the input: refused as
// the output.
TEST_F(LinuxHost, AnInputSeenThroughSshfsIsNoOutput) {
    const SshfsView sshfs;
    if (!sshfs.mounted()) {
        GTEST_SKIP() << "needs root, sshd and sshfs";
    }
    const std::vector<std::string> inputs = make_inputs(2, sshfs.served());
    // A time with a part of a second, as most writes leave one.
    std::filesystem::last_write_time(inputs[0], std::filesystem::last_write_time(inputs[0]) +
                                                    std::chrono::nanoseconds(878210768));
    const std::string same_input = sshfs.view() + "/frame_0.tif";
    const RunResult run = stack(inputs, same_input);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: ERR_OUTPUT_IS_INPUT | " + same_input + "\n");
    EXPECT_EQ(read_file(inputs[0]), "frame 0\n");
}

// An input seen through another view of its folder (a FUSE view shows another device and inode)
// is still the input: refused as the output.
TEST_F(LinuxHost, AnInputSeenThroughAnotherViewIsNoOutput) {
    const TwoViews views;
    if (!views.mounted()) {
        GTEST_SKIP() << "needs bindfs and FUSE";
    }
    const std::vector<std::string> inputs = make_inputs(2, views.view(1));
    const std::string same_input = views.view(2) + "/frame_0.tif";
    const RunResult run = stack(inputs, same_input);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: ERR_OUTPUT_IS_INPUT | " + same_input + "\n");
    EXPECT_EQ(read_file(inputs[0]), "frame 0\n");
}

// Once the result has taken the output's place the run has succeeded: a stop that comes then
// (here while the rename is held up) no longer stops it.
TEST_F(LinuxHost, AStopAfterTheResultTookItsPlaceEndsAsTheSuccessItIs) {
    if (!launched_directly() || stacker_is_sanitized() ||
        std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs strace, with no launcher or sanitizer's leak check in the way";
    }
    const std::vector<std::string> inputs = make_inputs(2);
    HostSetup host;
    host.wrapper = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=renameat",
                    "-e",
                    "inject=renameat:delay_exit=1500000"};
    const long traced =
        start_program(ws, "focus_stacker", concat(inputs, {output(), "0"}), host, "stopped");
    // Half a minute at most: a stacker that fails never gets there.
    for (int waited_ms = 0; read_file(output()) != contents_of(inputs); waited_ms += 5) {
        ASSERT_LT(waited_ms, 30000) << finish_stacker(ws, traced, "stopped").err;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(std::system(("pkill -TERM -f '^bin/focus_stacker .*" + ws.shots + "'").c_str()), 0);
    const RunResult run = finish_stacker(ws, traced, "stopped");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ends_with(run.out, "98\n100\n")) << run.out;
    EXPECT_FALSE(has_scratch_folder(ws.root));
}

// A tool that the kernel's out-of-memory killer ends (SIGKILL, which the stacker did not send)
// ran out of memory: the aligner ends the run so, a fuser's fusion is retried on its halves. A
// SIGKILL that came from anyone else is a tool that failed, and says so. The tools take their
// memory in a memory control group of their own, whose limit the kernel enforces by its killer.
TEST_F(LinuxHost, OnlyTheKernelsOutOfMemoryKillerMakesAKilledToolOutOfMemory) {
    const ChildControlGroup small("memory", "focus_stacker_test_oom_killer",
                                  {"memory.limit_in_bytes", "67108864"},
                                  {"memory.max", "67108864"});
    if (small.folder().empty()) {
        GTEST_SKIP() << "no memory control group could be made";
    }
    const struct {
        std::string tool;
        std::string script;
        int images;
        std::string error;                      // empty: the series stacks
        std::vector<std::size_t> fusion_sizes;  // of a series that stacks
    } cases[] = {
        {"align_image_stack",
         "oom_kill_above 1 " + small.folder(),
         2,
         "ERROR: ERR_OUT_OF_MEMORY\n",
         {}},
        {"align_image_stack",
         "sigkill_above 1",
         2,
         "ERROR: ERR_TOOL_FAILED | align_image_stack killed by signal 9\n",
         {}},
        {"enfuse", "oom_kill_above 5 " + small.folder() + "\nimages", 8, "", {8, 4, 4, 2}},
        {"enfuse",
         "sigkill_above 5\nimages",
         8,
         "ERROR: ERR_TOOL_FAILED | enfuse killed by signal 9\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::vector<std::string> inputs = make_inputs(c.images);
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        write_script(ws, "align_image_stack", "images");
        write_script(ws, "enfuse", "images");
        write_script(ws, c.tool, c.script);
        write_file(output(), "earlier result\n");
        const RunResult run = stack(inputs, output());

        if (!c.error.empty()) {
            expect_failure(run, c.error);
            continue;
        }
        expect_stacked(run, inputs, output());
        std::vector<std::size_t> fusion_sizes;
        for (const ToolCall& call : read_calls(ws, "enfuse")) {
            fusion_sizes.push_back(call.args.size() - 9);
        }
        EXPECT_EQ(fusion_sizes, c.fusion_sizes);
    }
}
