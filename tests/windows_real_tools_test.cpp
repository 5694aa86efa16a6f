// The Windows build under Wine with the real Windows tools beside it (enfuse.exe and
// align_image_stack.exe, cross-built by scripts/build_windows_tools.sh into the folder that
// REAL_TOOLS_UNDER_TEST names): it stacks as the Linux build does, in every form of path a
// Windows host hands over, and stops each tool when the host asks it to. The host program comes
// from the Windows build's test folder, beside FAKE_TOOL_UNDER_TEST.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/workspace.h"

namespace {

constexpr int frame_count = 3;

// CTest makes the series once for all test processes; a run of this program alone makes it here.
bool series_is_made() {
    const std::string last =
        std::string(WINDOWS_SERIES_DIR) + "/frame_0" + std::to_string(frame_count - 1) + ".tif";
    if (std::filesystem::exists(last)) {
        return true;
    }
    const std::string command = std::string(MAKE_FOCUS_SERIES_SCRIPT) + " --frames " +
                                std::to_string(frame_count) + " --size 1200x900 '" +
                                WINDOWS_SERIES_DIR + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string series_frame(int index) {
    return std::string(WINDOWS_SERIES_DIR) + "/frame_0" + std::to_string(index) + ".tif";
}

std::string windows_form(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// The peak signal-to-noise ratio between two images in dB (a large number where they are the
// same); 0 where they cannot be compared (other sizes, other crops, a missing file).
double psnr(const std::string& first, const std::string& second, const std::string& scratch) {
    const std::string result = scratch + "/psnr.txt";
    std::system(("compare -metric PSNR '" + first + "' '" + second + "' null: 2> '" + result + "'")
                    .c_str());
    const std::string text = read_file(result);
    if (text.rfind("inf", 0) == 0) {
        return 1000;
    }
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        ADD_FAILURE() << "compare said: " << text;
        return 0;
    }
}

class WindowsRealTools : public ::testing::Test {
protected:
    Workspace ws = make_workspace(Tools::real);
    FolderContents before_run;

    void SetUp() override {
        if (!testing_windows_build() || std::getenv("REAL_TOOLS_UNDER_TEST") == nullptr) {
            GTEST_SKIP() << "for the Windows build under Wine with the real Windows tools";
        }
        ASSERT_TRUE(series_is_made());
        const std::string folder =
            std::filesystem::path(std::getenv("FAKE_TOOL_UNDER_TEST")).parent_path().string();
        add_program(ws, folder + "/test_host.exe", "test_host");
    }

    ~WindowsRealTools() override {
        remove_workspace(ws);
    }

    // Copies of the series' frames in the folder, as many as asked for (the series over again).
    std::vector<std::string> copy_frames(const std::string& folder, int count = frame_count) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> copies;
        for (int i = 0; i < count; ++i) {
            copies.push_back(folder + "/f" + std::to_string(i) + ".tif");
            std::filesystem::copy_file(series_frame(i % frame_count), copies.back());
        }
        return copies;
    }

    std::string report_path() const {
        return ws.bin + "/exit_code";
    }

    std::vector<std::string> hosted(const std::vector<std::string>& host_options,
                                    const std::vector<std::string>& inputs,
                                    const std::string& output) const {
        std::vector<std::string> args = host_options;
        args.insert(args.end(), {"--report", report_path(), "--", "bin/focus_stacker.exe"});
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {output, "0"});
        return args;
    }

    RunResult run_hosted(const std::vector<std::string>& inputs, const std::string& output) {
        before_run = user_files(ws.root);
        return run_program(ws, "test_host", hosted({}, inputs, output));
    }

    // The Linux build with Debian's tools, on the same frames.
    std::string linux_result(const std::vector<std::string>& inputs) {
        const std::string output = ws.root + "/linux.tif";
        std::string command = "'" + std::string(LINUX_STACKER_PATH) + "'";
        for (const std::string& input : inputs) {
            command += " '" + input + "'";
        }
        command += " '" + output + "' 0 >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return output;
    }
};

// The same frames stacked by the Linux build with Debian's tools and by the Windows build with
// its own: the same picture, within the tools' own variation from run to run (two runs of one
// fuser differ by about 56 dB), whichever form the host gives the paths in.
TEST_F(WindowsRealTools, StacksAsTheLinuxBuildDoesInEveryFormOfPath) {
    const std::string shots = ws.shots + "/Focus series 2027";
    const std::vector<std::string> inputs = copy_frames(shots);
    const std::string reference = linux_result(inputs);
    const std::string output = shots + "/stacked.tif";
    const auto each = [](const std::vector<std::string>& paths, auto form) {
        std::vector<std::string> formed;
        std::transform(paths.begin(), paths.end(), std::back_inserter(formed), form);
        return formed;
    };
    const std::string verbatim = "\\\\?\\";
    const struct {
        std::string form;
        std::vector<std::string> inputs;
        std::string output;
    } cases[] = {
        {"forward slashes", inputs, output},
        {"backslashes", each(inputs, windows_form), windows_form(output)},
        {"drive-relative",
         each(inputs,
              [](const std::string& path) {
                  return "Z:shots\\Focus series 2027\\" +
                         std::filesystem::path(path).filename().string();
              }),
         "Z:shots\\Focus series 2027\\stacked.tif"},
        {"verbatim",
         each(inputs, [&](const std::string& path) { return verbatim + windows_form(path); }),
         verbatim + windows_form(output)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::filesystem::remove(output);
        const RunResult run = run_hosted(c.inputs, c.output);
        EXPECT_EQ(read_file(report_path()), "0x0") << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ends_with(run.out, "\n100\n")) << run.out;
        EXPECT_GT(psnr(output, reference, ws.bin), 45.0);
        expect_clean_aftermath(ws, before_run, output);
    }
}

// Frames and outputs in folders that the system's code page (1252) lacks characters of, or too
// deep for the tools, stack with the real tools, through the names the run gives them: the
// run's folder as the tools' current one, short names, links to the frames.
TEST_F(WindowsRealTools, StacksFromAndIntoFoldersBeyondTheToolsCodePageAndLength) {
    std::string deep = ws.shots;
    while (deep.size() < 300) {
        deep += "/dddddddd";  // its own short name
    }
    const struct {
        std::string what;
        std::vector<std::string> inputs;
        std::string output;
    } cases[] = {
        {"both in one folder", copy_frames(ws.shots + "/Ωμέγα"), ws.shots + "/Ωμέγα/stacked.tif"},
        {"frames outside", copy_frames(ws.shots + "/焦点"), ws.shots + "/stacked.tif"},
        {"output outside", copy_frames(ws.shots + "/plain"), ws.shots + "/📷/stacked.tif"},
        {"frames too deep", copy_frames(deep), ws.shots + "/stacked.tif"},
    };
    const std::string reference = linux_result(cases[2].inputs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(std::filesystem::path(c.output).parent_path());
        const RunResult run = run_hosted(c.inputs, c.output);
        EXPECT_EQ(read_file(report_path()), "0x0") << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ends_with(run.out, "\n100\n")) << run.out;
        EXPECT_GT(psnr(c.output, reference, ws.bin), 45.0);
        expect_clean_aftermath(ws, before_run, c.output);
        std::filesystem::remove(c.output);
    }
}

// Each tool's own reason for failing reaches the host, in the stacker's code page (UTF-8) where
// the tool wrote it in the system's: frames without a feature to align on, and a file that is no
// image, in a folder whose name the system's code page holds.
TEST_F(WindowsRealTools, AFailingToolsOwnReasonReachesTheHost) {
    const std::string flat = ws.shots + "/flat.tif";
    ASSERT_EQ(std::system(("convert -size 200x200 xc:gray50 '" + flat + "'").c_str()), 0);
    const std::string not_an_image = ws.shots + "/Café/a_file";
    std::filesystem::create_directories(ws.shots + "/Café");
    write_file(not_an_image, "not an image\n");
    const struct {
        std::vector<std::string> inputs;
        std::string error;  // the error line starts so
    } cases[] = {
        {{flat, flat},
         "ERROR: ERR_TOOL_FAILED | align_image_stack exited with status 0x1: After control points "
         "pruning reference images has no control points"},
        {{not_an_image},
         "ERROR: ERR_TOOL_FAILED | enfuse exited with status 0x1: enfuse: cannot process \"" +
             not_an_image + "\"; not recognized as an image\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs[0]);
        const RunResult run = run_hosted(c.inputs, ws.shots + "/out.tif");
        EXPECT_EQ(read_file(report_path()), "0x1");
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        expect_clean_aftermath(ws, before_run);
    }
}

// The real enfuse.exe out of memory: a frame of 108 megapixels in an address space of 2.1 GB,
// where Wine itself takes most (it starts from about 1.7 GB), so that the fuser says so in its own
// words ("enfuse: out of memory", "std::bad_alloc"). A single frame goes to the fuser alone, which
// has nothing to halve: the host hears ERR_OUT_OF_MEMORY, and nothing is left behind.
TEST_F(WindowsRealTools, AFusionOutOfMemoryIsToldAsSuch) {
    const std::string frame = ws.shots + "/large.tif";
    ASSERT_EQ(std::system(
                  ("convert '" + series_frame(0) + "' -resize 12000x9000! -depth 8 '" + frame + "'")
                      .c_str()),
              0);
    HostSetup small_machine;
    small_machine.wrapper = {"prlimit", "--as=2100000000"};
    before_run = user_files(ws.root);
    const RunResult run =
        run_program(ws, "test_host", hosted({}, {frame}, ws.shots + "/out.tif"), small_machine);
    EXPECT_EQ(read_file(report_path()), "0x1") << run.err;
    EXPECT_EQ(run.err, "ERROR: ERR_OUT_OF_MEMORY\n");
    EXPECT_EQ(run.out.find("\n100\n"), std::string::npos) << run.out;
    expect_clean_aftermath(ws, before_run);
}

// Ctrl+C as Windows delivers it, while each tool works: the tool is stopped, nothing is left
// behind, no 100, and the exit code is Windows' own for it. The series is long enough for the
// fuser to be caught at work.
TEST_F(WindowsRealTools, AConsoleStopDuringEachToolStopsItAndCleansUp) {
    const std::vector<std::string> inputs = copy_frames(ws.shots, 10);
    for (const std::string tool : {"align_image_stack", "enfuse"}) {
        SCOPED_TRACE(tool);
        const std::string go = ws.bin + "/go";
        std::filesystem::remove(go);
        before_run = user_files(ws.root);
        const long host = start_program(
            ws, "test_host", hosted({"--ctrl", "0", "--when", go}, inputs, ws.shots + "/out.tif"),
            {}, "stopped");
        ASSERT_TRUE(wait_for_process(ws, tool));
        write_file(go, "");
        const RunResult run = finish_stacker(ws, host, "stopped");
        EXPECT_EQ(read_file(report_path()), "0xc000013a") << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.find("\n100\n"), std::string::npos) << run.out;
        expect_clean_aftermath(ws, before_run);
    }
}

}  // namespace

// A long series' batches fused side by side by the Windows fuser make the image that one after
// another makes, within the fuser's own variation (as on Linux; see the real tools' tests). The
// stand-in aligner copies each frame as its aligned image: what is compared is the fusions.
TEST_F(WindowsRealTools, FusionsSideBySideMakeTheImageOneAfterAnotherMakes) {
    if (cpus_the_tests_may_use() < 2) {
        GTEST_SKIP() << "two fusions at once need two CPUs";
    }
    std::filesystem::remove(ws.bin + "/align_image_stack.exe");
    add_program(ws, std::getenv("FAKE_TOOL_UNDER_TEST"), "align_image_stack");
    std::vector<std::string> inputs;
    for (int i = 0; i < 41; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(100 + i) + ".tif");
        const std::string convert = "convert '" + series_frame(i * frame_count / 41) +
                                    "' -resize 400x300 '" + inputs.back() + "'";
        ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    }
    const auto stacked_on = [&](const std::string& cpus, const std::string& name) {
        HostSetup host;
        host.environment = {{"OMP_NUM_THREADS", cpus}};
        const std::string output = ws.root + "/" + name + ".tif";
        const RunResult run = run_program(ws, "test_host", hosted({}, inputs, output), host);
        EXPECT_EQ(read_file(report_path()), "0x0") << run.err;
        return output;
    };
    const std::string one_at_a_time = stacked_on("1", "one_at_a_time");
    const std::string again = stacked_on("1", "again");
    const std::string side_by_side = stacked_on("2", "side_by_side");

    const double between_runs = psnr(again, one_at_a_time, ws.bin);
    EXPECT_GT(between_runs, 40.0);
    EXPECT_GE(psnr(side_by_side, one_at_a_time, ws.bin), between_runs - 1.0);
}
