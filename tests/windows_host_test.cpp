// The Windows build under Wine as real Windows hosts run it: started by a host program of ours
// (tests/windows_host), which can put it in a job, hand it an inheritable handle and deliver
// console control events as Windows does; and in the system code pages users have. The programs
// come from the Windows build's test folder, beside FAKE_TOOL_UNDER_TEST.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/workspace.h"

namespace {

const std::string cyrillic_locale_folder = FOCUS_STACKER_LOCALE_FOLDER;

// Wine takes the ANSI code page from LC_CTYPE and the user's (and thread's) locale from
// LC_MESSAGES.
const Environment western_system = {{"LANG", "C.UTF-8"}};
const Environment cyrillic_system = {{"LANG", "ru_RU.UTF-8"}, {"LOCPATH", cyrillic_locale_folder}};
const Environment western_system_russian_user = {
    {"LANG", "C.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}, {"LOCPATH", cyrillic_locale_folder}};

constexpr const char* console_stop_exit_code = "0xc000013a";

HostSetup in_system(const Environment& environment) {
    HostSetup setup;
    setup.environment = environment;
    return setup;
}

class WindowsHost : public ::testing::Test {
protected:
    Workspace ws = make_workspace();
    FolderContents before_run;

    void SetUp() override {
        if (!testing_windows_build()) {
            GTEST_SKIP() << "for the Windows build under Wine";
        }
        const std::string folder =
            std::filesystem::path(std::getenv("FAKE_TOOL_UNDER_TEST")).parent_path().string();
        for (const std::string program :
             {"test_host", "focus_stacker_legacy_code_page", "focus_stacker_refusing_jobs"}) {
            add_program(ws, folder + "/" + program + ".exe", program);
        }
    }

    ~WindowsHost() override {
        remove_workspace(ws);
    }

    std::vector<std::string> make_inputs(const std::string& folder, int count = 2) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> inputs;
        for (int i = 0; i < count; ++i) {
            inputs.push_back(folder + "/frame_" + std::to_string(i) + ".tif");
            write_file(inputs.back(), "frame " + std::to_string(i) + "\n");
        }
        return inputs;
    }

    std::string output() const {
        return ws.shots + "/stacked.tif";
    }

    // The program (one of bin/'s stackers) with the inputs, output and GPU switch, started by
    // the host with its options.
    RunResult run_hosted(const std::vector<std::string>& host_options, const std::string& program,
                         const std::vector<std::string>& inputs, const std::string& stacked,
                         const Environment& environment = western_system) {
        std::vector<std::string> args = host_options;
        args.insert(args.end(), {"--report", report_path(), "--", "bin/" + program + ".exe"});
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {stacked, "0"});
        before_run = user_files(ws.root);
        return run_program(ws, "test_host", args, in_system(environment));
    }

    std::string report_path() const {
        return ws.bin + "/exit_code";
    }

    // The exit code exactly, as the host saw it.
    std::string exit_code() const {
        return read_file(report_path());
    }

    void expect_stacked(const RunResult& run, const std::vector<std::string>& inputs,
                        const std::string& stacked) {
        EXPECT_EQ(exit_code(), "0x0") << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ends_with(run.out, "\n100\n")) << run.out;
        std::string contents;
        for (const std::string& input : inputs) {
            contents += read_file(input);
        }
        EXPECT_EQ(read_file(stacked), contents);
        expect_clean_aftermath(ws, before_run, stacked);
    }
};

// Where Windows ignores the manifest's UTF-8, paths pass in the system's ANSI code page: every
// folder that code page holds works.
TEST_F(WindowsHost, LegacyCodePageStacksInFoldersItCanHold) {
    const struct {
        std::string folder;
        Environment system;
    } cases[] = {
        {"2024 – macro", western_system},
        {"Anna’s shots", western_system},
        {"Фото", cyrillic_system},
        // The thread's code page (1251 here) is not the one argv was made in (1252).
        {"Übung", western_system_russian_user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::vector<std::string> inputs = make_inputs(ws.shots + "/" + c.folder);
        const std::string stacked = ws.shots + "/" + c.folder + "/stacked.tif";
        const RunResult run =
            run_hosted({}, "focus_stacker_legacy_code_page", inputs, stacked, c.system);
        expect_stacked(run, inputs, stacked);
        const std::vector<ToolCall> aligns = read_calls(ws, "align_image_stack");
        ASSERT_FALSE(aligns.empty());
        EXPECT_EQ(aligns.back().args.back(), inputs.back());
    }
}

// A character the code page lacks arrives best-fitted ("Ω" as "O") or as "?": refused before
// anything runs, even where the look-alike names a file of its own.
TEST_F(WindowsHost, LegacyCodePageRefusesPathsItCannotHold) {
    std::vector<std::string> omega_inputs;
    for (const std::string letter : {"O", "Ω"}) {
        for (const std::string index : {"1", "2"}) {
            write_file(ws.shots + "/img_" + letter + "_" + index + ".tif", letter + index);
        }
    }
    const std::string omega_1 = ws.shots + "/img_Ω_1.tif";
    const std::string omega_2 = ws.shots + "/img_Ω_2.tif";
    const struct {
        std::vector<std::string> inputs;
        std::string stacked;
        std::string error;
    } cases[] = {
        {{omega_1, omega_2}, output(), ws.shots + "/img_O_1.tif"},
        {{ws.shots + "/img_O_1.tif", ws.shots + "/img_O_2.tif"},
         ws.shots + "/写真.tif",
         ws.shots + "/??.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const RunResult run = run_hosted({}, "focus_stacker_legacy_code_page", c.inputs, c.stacked);
        EXPECT_EQ(exit_code(), "0x1");
        EXPECT_EQ(run.err, "ERROR: ERR_NO_SUCH_FILE | " + c.error + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(ws.bin + "/align_image_stack.calls"));
        expect_clean_aftermath(ws, before_run);
    }
}

// Ctrl+C, Ctrl+Break and closing the console, delivered as Windows delivers them, mid-run: the
// tool is stopped, nothing is left behind, no 100, and the exit code is Windows' own for it.
// The build that runs its tools without a job stops them all the same.
TEST_F(WindowsHost, ConsoleControlEventsStopTheRunAndCleanUp) {
    const std::vector<std::string> inputs = make_inputs(ws.shots);
    for (const std::string program : {"focus_stacker", "focus_stacker_refusing_jobs"}) {
        for (const std::string event : {"0", "1", "2"}) {
            SCOPED_TRACE(program + " event " + event);
            write_script(ws, "align_image_stack", "stamp\nsleep 30000\nimages");
            std::filesystem::remove(ws.bin + "/align_image_stack.stamp");
            const RunResult run =
                run_hosted({"--ctrl", event, "--when", ws.bin + "/align_image_stack.stamp"},
                           program, inputs, output());
            EXPECT_EQ(exit_code(), console_stop_exit_code);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            expect_clean_aftermath(ws, before_run);
        }
    }
    // Mid-fusion, with the aligned images in the scratch folder.
    write_script(ws, "align_image_stack", "images");
    write_script(ws, "enfuse", "stamp\nsleep 30000\nimages");
    const RunResult run = run_hosted({"--ctrl", "0", "--when", ws.bin + "/enfuse.stamp"},
                                     "focus_stacker", inputs, output());
    EXPECT_EQ(exit_code(), console_stop_exit_code);
    EXPECT_TRUE(progress_follows(run.out, aligning_two)) << run.out;
    expect_clean_aftermath(ws, before_run);

    // While batches fuse side by side: every one of them is stopped.
    if (cpus_the_tests_may_use() >= 2) {
        const std::vector<std::string> series = make_inputs(ws.shots + "/series", 41);
        write_script(ws, "align_image_stack", "brief_images");
        write_script(ws, "enfuse", "meet_above 2 2\nstamp\nsleep 30000\nbrief_images");
        std::filesystem::remove(ws.bin + "/enfuse.stamp");
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        Environment two_cpus = western_system;
        two_cpus["OMP_NUM_THREADS"] = "2";
        run_hosted({"--ctrl", "0", "--when", ws.bin + "/enfuse.stamp"}, "focus_stacker", series,
                   output(), two_cpus);
        EXPECT_EQ(exit_code(), console_stop_exit_code);
        EXPECT_EQ(read_calls(ws, "enfuse").size(), 2u);
        expect_clean_aftermath(ws, before_run);
    }
}

// Hosts hand over paths in every form Windows has: verbatim ("\\\\?\\", as Rust's canonicalize
// and many hosts give them), for the inputs, the output and the program itself; drive-relative
// ("Z:shots\\1.tif", in drive Z's current folder). Some start it with no standard handles.
TEST_F(WindowsHost, TakesPathsInEveryWindowsFormAndNoStandardHandles) {
    const auto windows_form = [](std::string path) {
        std::replace(path.begin(), path.end(), '/', '\\');
        return "Z:" + path;
    };
    const std::vector<std::string> inputs = make_inputs(ws.shots, 2);
    const std::string verbatim = "\\\\?\\";
    const struct {
        std::vector<std::string> host_options;
        std::string program;
        std::vector<std::string> inputs;
        std::string stacked;
        std::string scratch_prefix;  // where the aligned images go
    } cases[] = {
        {{},
         verbatim + windows_form(ws.bin) + "\\focus_stacker.exe",
         {verbatim + windows_form(inputs[0]), verbatim + windows_form(inputs[1])},
         verbatim + windows_form(output()),
         verbatim + windows_form(ws.shots) + "\\fst-"},
        {{},
         "bin/focus_stacker.exe",
         {"Z:shots\\frame_0.tif", "Z:shots\\frame_1.tif"},
         "Z:shots\\stacked.tif",
         "Z:shots\\fst-"},
        {{"--no-handles"}, "bin/focus_stacker.exe", inputs, output(), ws.shots + "\\fst-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.inputs[0]);
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        std::filesystem::remove(output());
        std::vector<std::string> args = c.host_options;
        args.insert(args.end(), {"--report", report_path(), "--", c.program});
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        args.insert(args.end(), {c.stacked, "0"});
        before_run = user_files(ws.root);
        const RunResult run = run_program(ws, "test_host", args, in_system(western_system));

        EXPECT_EQ(exit_code(), "0x0") << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file(output()), "frame 0\nframe 1\n");
        expect_clean_aftermath(ws, before_run, output());
        const std::vector<ToolCall> aligns = read_calls(ws, "align_image_stack");
        ASSERT_EQ(aligns.size(), 1u);
        EXPECT_EQ(aligns[0].args.at(12).rfind(c.scratch_prefix, 0), 0u) << aligns[0].args.at(12);
    }
}

// Inside a host's kill-on-close job, and where the system refuses the stacker a job of its own
// (Windows 7 inside a host's job), the run goes on.
TEST_F(WindowsHost, StacksInsideAHostJobAndWithoutAJobOfItsOwn) {
    const std::vector<std::string> inputs = make_inputs(ws.shots, 3);
    for (const std::string program : {"focus_stacker", "focus_stacker_refusing_jobs"}) {
        SCOPED_TRACE(program);
        expect_stacked(run_hosted({"--job"}, program, inputs, output()), inputs, output());
    }
}

// An output that a viewer holds open, sharing only its reading, is refused before anything runs
// as in use, not as write-protected.
TEST_F(WindowsHost, AnOutputAViewerHoldsIsRefusedAsInUse) {
    const std::vector<std::string> inputs = make_inputs(ws.shots);
    write_file(output(), "earlier");
    const RunResult run = run_hosted({"--view", output()}, "focus_stacker", inputs, output());

    EXPECT_EQ(exit_code(), "0x1");
    EXPECT_EQ(run.err,
              "ERROR: ERR_OUTPUT_NOT_WRITABLE | " + output() + " | in use by another program\n");
    EXPECT_EQ(read_file(output()), "earlier");
    EXPECT_FALSE(std::filesystem::exists(ws.bin + "/align_image_stack.calls"));
}

// The tools run as many threads as the stacker has processors: those its affinity mask allows.
// (Wine has no CPU rate limit for jobs, the other limit the stacker heeds.)
TEST_F(WindowsHost, TheToolsRunAsManyThreadsAsTheRunHasProcessors) {
    let_tools_use_every_cpu();
    const unsigned hardware = cpus_the_tests_may_use();
    if (hardware < 2) {
        GTEST_SKIP() << "one processor is all this machine has";
    }
    const std::vector<std::string> inputs = make_inputs(ws.shots);
    const struct {
        std::vector<std::string> host_options;
        std::string threads;
    } cases[] = {
        {{}, std::to_string(hardware)},
        {{"--affinity", "1"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_options.empty() ? "every processor" : c.host_options[0]);
        std::filesystem::remove(ws.bin + "/enfuse.calls");
        expect_stacked(run_hosted(c.host_options, "focus_stacker", inputs, output()), inputs,
                       output());
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).omp_num_threads, c.threads);
        // The fuser's idle threads wait without spinning; the aligner's as its runtime likes.
        EXPECT_EQ(read_calls(ws, "enfuse").at(0).omp_wait_policy, "PASSIVE");
        EXPECT_EQ(read_calls(ws, "align_image_stack").back().omp_wait_policy, "<unset>");
    }
}

// The host's inheritable handles pass to the stacker, never on to its tools.
TEST_F(WindowsHost, ToolsInheritNoHandleOfTheHost) {
    const std::string marker = ws.bin + "/inherited_marker";
    // The probe does see a handle that is inherited.
    write_script(ws, "align_image_stack", "probe_handle");
    RunResult run = run_program(ws, "test_host",
                                {"--inherit", marker, "--", "bin/align_image_stack.exe", "-a",
                                 ws.bin + "/probe", ws.bin + "/none.tif"},
                                in_system(western_system));
    EXPECT_TRUE(ends_with(read_file(ws.bin + "/align_image_stack.handle"), "inherited_marker"))
        << read_file(ws.bin + "/align_image_stack.handle");

    const std::vector<std::string> inputs = make_inputs(ws.shots);
    write_script(ws, "align_image_stack", "probe_handle\nimages");
    run = run_hosted({"--inherit", marker}, "focus_stacker", inputs, output());
    expect_stacked(run, inputs, output());
    EXPECT_EQ(read_file(ws.bin + "/align_image_stack.handle"), "");
}

// A tool that Windows' loader cannot start, for a DLL it lacks (a tool copied without the DLLs
// beside it in Hugin's folder): the host is told which tool and why, at once, and nothing is left.
TEST_F(WindowsHost, AToolThatLacksADllIsNamedWithWhatItLacks) {
    const std::vector<std::string> inputs = make_inputs(ws.shots);
    const std::string folder =
        std::filesystem::path(std::getenv("FAKE_TOOL_UNDER_TEST")).parent_path().string();
    remove_tool(ws, "enfuse");
    add_program(ws, folder + "/needs_absent_library.exe", "enfuse");
    write_script(ws, "align_image_stack", "images");
    const RunResult run = run_hosted({}, "focus_stacker", inputs, output());
    EXPECT_EQ(exit_code(), "0x1");
    EXPECT_EQ(run.err,
              "ERROR: ERR_TOOL_FAILED | enfuse could not start: a DLL it needs is missing from its "
              "folder (status 0xc0000135)\n");
    expect_clean_aftermath(ws, before_run);
}

// A tool writes its words in the system's ANSI code page, as narrow programs do: they reach the
// host in the stacker's (UTF-8, or the same code page where Windows ignores the manifest).
TEST_F(WindowsHost, AToolsReasonReachesTheHostInTheStackersCodePage) {
    const std::vector<std::string> inputs = make_inputs(ws.shots);
    const struct {
        std::string program;
        Environment system;
        std::string reason;
    } cases[] = {
        {"focus_stacker", western_system, "Unable to open caf\xc3\xa9.tif"},
        {"focus_stacker", cyrillic_system, "Unable to open caf\xd0\xb9.tif"},
        {"focus_stacker_legacy_code_page", western_system, "Unable to open caf\xe9.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.system.at("LANG"));
        write_script(ws, "align_image_stack", "say Unable to open caf\xe9.tif\\n\nexit 1");
        const RunResult run = run_hosted({}, c.program, inputs, output(), c.system);
        EXPECT_EQ(exit_code(), "0x1");
        EXPECT_EQ(run.err, "ERROR: ERR_TOOL_FAILED | align_image_stack exited with status 0x1: " +
                               c.reason + "\n");
        expect_clean_aftermath(ws, before_run);
    }
}

// The tools are narrow programs that take their paths in the system's ANSI code page, of fewer
// than 260 characters, whatever the stacker's own. A frame or an output beyond either reaches
// them by a name the run makes that they open exactly: the run's folder as their current one, a
// short name, a link to the frame in the run's folder. Never by a look-alike: "café" best-fitted
// to "cafe" in code page 1251 would name the other frames of a folder "cafe".
TEST_F(WindowsHost, PathsBeyondTheToolsCodePageOrLengthReachThemByNamesTheyOpen) {
    for (const std::string& frame : make_inputs(ws.shots + "/cafe")) {
        write_file(frame, "another frame\n");
    }
    const std::vector<std::string> accented = make_inputs(ws.shots + "/café");
    const std::vector<std::string> greek = make_inputs(ws.shots + "/Ωμέγα");
    const std::vector<std::string> plain = make_inputs(ws.shots + "/plain");
    // Names of eight letters are their own short names: only a link is short enough.
    std::string deep = ws.shots;
    while (deep.size() < 300) {
        deep += "/dddddddd";
    }
    const std::vector<std::string> too_long = make_inputs(deep);
    const struct {
        std::string what;
        std::vector<std::string> inputs;
        std::string stacked;
        Environment system;
    } cases[] = {
        {"frames and output outside the code page", greek, ws.shots + "/Ωμέγα/stacked.tif",
         western_system},
        {"frames outside it", greek, output(), western_system},
        {"a best fit beside other frames", accented, output(), cyrillic_system},
        {"an output outside it", plain, ws.shots + "/📷/stacked.tif", western_system},
        {"frames too deep", too_long, output(), western_system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(std::filesystem::path(c.stacked).parent_path());
        std::filesystem::remove(ws.bin + "/align_image_stack.calls");
        const RunResult run = run_hosted({}, "focus_stacker", c.inputs, c.stacked, c.system);
        expect_stacked(run, c.inputs, c.stacked);
        std::filesystem::remove(c.stacked);
    }
}

// Only a frame that no name the tools open can reach is refused, before any tool runs, naming
// why: here one too deep on another file system, where no link to it can be made.
TEST_F(WindowsHost, AFrameNoNameOfTheRunsCanReachIsRefusedBeforeAnythingRuns) {
    std::string deep = "/dev/shm/" + std::filesystem::path(ws.root).filename().string();
    const std::string top = deep;
    while (deep.size() < 300) {
        deep += "/dddddddd";
    }
    const std::vector<std::string> inputs = make_inputs(deep);
    const RunResult run = run_hosted({}, "focus_stacker", inputs, output());
    std::filesystem::remove_all(top);
    EXPECT_EQ(exit_code(), "0x1");
    EXPECT_EQ(run.err, "ERROR: ERR_UNSUPPORTED_PATH | " + inputs[0] +
                           " | the tools take paths of fewer than 260 characters\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(ws.bin + "/align_image_stack.calls"));
    expect_clean_aftermath(ws, before_run);
}

// A host that closes its end of the output while a tool is silent and the bar has nothing to
// show (the aligner's first work not done): the run notices within a second (a write of no bytes
// to the pipe fails once its reader has gone), stops the tool and leaves nothing behind, as when
// a write fails; it never waits for the tool's next words.
TEST_F(WindowsHost, AHostThatLeavesWhileAToolIsSilentIsNoticedAtOnce) {
    const std::vector<std::string> inputs = make_inputs(ws.shots + "/frames");
    write_script(ws, "align_image_stack", "sleep 30000\ncreate went_on");
    const RunResult run =
        run_hosted({"--close-output-after", "0"}, "focus_stacker", inputs, output());
    EXPECT_EQ(exit_code(), "0x1") << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(ws.bin + "/went_on"));
    expect_clean_aftermath(ws, before_run);
}

// 139 frames of 231 characters each: the host's command line fits what Windows starts a program
// with (32767 characters), but the aligner's, with its options and its scratch folder, would not
// (Wine cuts such a line short, and the aligner would leave the last frames out): refused before
// anything runs, naming the first frame that does not fit.
TEST_F(WindowsHost, ASeriesPastTheCommandLineLimitIsRefusedBeforeAnythingRuns) {
    const std::string folder = ws.shots + "/" + std::string(200 - ws.shots.size(), 'd');
    std::filesystem::create_directories(folder);
    std::vector<std::string> inputs;
    for (int i = 0; i < 139; ++i) {
        const std::string name = "frame_" + std::to_string(1000 + i) + ".tif";
        inputs.push_back(folder + "/" + std::string(231 - folder.size() - 1 - name.size(), 'f') +
                         name);
        write_file(inputs.back(), "frame\n");
    }
    ASSERT_EQ(inputs[0].size(), 231u);
    const RunResult run = run_hosted({}, "focus_stacker", inputs, output());
    EXPECT_EQ(exit_code(), "0x1");
    const std::string reason =
        " | the aligner's command line would pass the 32767 characters Windows starts a program "
        "with\n";
    ASSERT_TRUE(ends_with(run.err, reason)) << run.err;
    const std::string named = run.err.substr(0, run.err.size() - reason.size());
    const auto first_left_out =
        std::find(inputs.begin(), inputs.end(),
                  named.substr(std::string("ERROR: ERR_UNSUPPORTED_PATH | ").size()));
    ASSERT_NE(first_left_out, inputs.end()) << run.err;
    EXPECT_GT(first_left_out - inputs.begin(), 120);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(ws.bin + "/align_image_stack.calls"));
    expect_clean_aftermath(ws, before_run);
}

}  // namespace
