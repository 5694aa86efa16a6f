// The stacker with the real align_image_stack and enfuse, on a generated focus series: how it
// stacks, and how it behaves when the real tools fail.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/workspace.h"

namespace {

constexpr int frame_count = 4;

std::string series_file(const std::string& name) {
    return std::string(REAL_SERIES_DIR) + "/" + name;
}

// Root-mean-square difference (0 to 1) between an image and the sharp original, over the area
// the alignment kept: the stacked result is cropped to it, and its TIFF records where. The
// scratch folder takes the cropped copies.
double rms_error(const std::string& image, const std::string& stacked, const std::string& scratch) {
    const std::string result = scratch + "/rmse.txt";
    const std::string command = "kept=$(identify -format %g '" + stacked + "') && convert '" +
                                image + "' -alpha off -crop \"$kept\" +repage '" + scratch +
                                "/a.png' && convert '" + series_file("sharp.png") +
                                "' -alpha off -crop \"$kept\" +repage '" + scratch +
                                "/b.png' && compare -metric RMSE '" + scratch + "/a.png' '" +
                                scratch + "/b.png' null: 2> '" + result + "'";
    std::system(command.c_str());
    const std::string text = read_file(result);
    const std::size_t open = text.find('(');
    if (open == std::string::npos) {
        ADD_FAILURE() << "compare said: " << text;
        return 1.0;
    }
    return std::stod(text.substr(open + 1));
}

bool is_tiff(const std::string& path) {
    const std::string head = read_file(path).substr(0, 4);
    return head == std::string("II*\0", 4) || head == std::string("MM\0*", 4);
}

class RealTools : public ::testing::Test {
protected:
    Workspace ws = make_workspace(Tools::real);

    static void SetUpTestSuite() {
        // CTest makes the series once for all test processes; a run of this program alone makes
        // it here.
        if (!std::filesystem::exists(series_file("frame_03.tif"))) {
            const std::string command = std::string(MAKE_FOCUS_SERIES_SCRIPT) + " --frames " +
                                        std::to_string(frame_count) + " --size 1600x1200 '" +
                                        REAL_SERIES_DIR + "' >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }

    ~RealTools() override {
        remove_workspace(ws);
    }

    // Copies of the first frames under the given names, so each test works on files of its own.
    std::vector<std::string> copy_frames(const std::string& folder,
                                         const std::vector<std::string>& names) {
        std::filesystem::create_directories(folder);
        std::vector<std::string> copies;
        for (std::size_t i = 0; i < names.size(); ++i) {
            copies.push_back(folder + "/" + names[i]);
            std::filesystem::copy_file(series_file("frame_0" + std::to_string(i) + ".tif"),
                                       copies.back());
        }
        return copies;
    }

    std::vector<std::string> copy_series() {
        return copy_frames(ws.shots, {"f0.tif", "f1.tif", "f2.tif", "f3.tif"});
    }

    // Puts a script in the tool's place that appends "start <start_words>" to the log, runs the
    // real tool (moved beside it as <tool>.real, once) after the shell lines before_run, and
    // appends "end <end_words><status>" before it ends as the tool ended.
    void record_runs_of(const std::string& tool, const std::string& log,
                        const std::string& start_words, const std::string& before_run,
                        const std::string& end_words) {
        const std::string real = ws.bin + "/" + tool + ".real";
        if (!std::filesystem::exists(real)) {
            std::filesystem::rename(ws.bin + "/" + tool, real);
        }
        const std::string quoted_log = "'" + log + "'";
        write_file(ws.bin + "/" + tool, "#!/bin/sh\necho \"start " + start_words + "\" >> " +
                                            quoted_log + "\n" + before_run + "'" + real +
                                            "' \"$@\"\nstatus=$?\necho \"end " + end_words +
                                            "$status\" >> " + quoted_log + "\nexit $status\n");
        std::filesystem::permissions(ws.bin + "/" + tool, std::filesystem::perms::owner_all);
    }

    static std::vector<std::string> arguments(std::vector<std::string> inputs,
                                              const std::string& output) {
        inputs.insert(inputs.end(), {output, "0"});
        return inputs;
    }

    // The result is much closer to the sharp original than the best frame is.
    void expect_sharper_than_any_frame(const std::string& stacked) {
        ASSERT_TRUE(is_tiff(stacked)) << stacked;
        const double stacked_error = rms_error(stacked, stacked, ws.bin);
        for (int i = 0; i < frame_count; ++i) {
            const std::string frame = series_file("frame_0" + std::to_string(i) + ".tif");
            EXPECT_LT(stacked_error, rms_error(frame, stacked, ws.bin) * 0.75) << frame;
        }
    }
};

TEST_F(RealTools, StacksASeriesSharperThanAnyFrame) {
    const std::vector<std::string> inputs = copy_series();
    const FolderContents before = user_files(ws.root);
    const std::string output = ws.root + "/stacked.tif";
    const RunResult run = run_stacker(ws, arguments(inputs, output));

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // How the real tools' output falls into chunks depends on timing, so only the shape of the
    // progress is certain.
    const std::vector<int> progress = progress_lines(run.out);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
    EXPECT_GE(progress.size(), 3u) << run.out;
    EXPECT_EQ(progress.back(), 100);
    expect_sharper_than_any_frame(output);
    expect_clean_aftermath(ws, before, output);
}

TEST_F(RealTools, OneInputIsFusedAsItIs) {
    const std::vector<std::string> inputs = copy_frames(ws.shots, {"frame.tif"});
    const FolderContents before = user_files(ws.root);
    const std::string output = ws.root + "/single.tif";
    const RunResult run = run_stacker(ws, arguments(inputs, output));

    EXPECT_EQ(run.status, 0) << run.err;
    // Between the tools' lines progress moves with time, by how long each step took.
    EXPECT_TRUE(progress_follows(run.out, "40\n44\n77\n78\n81\n87\n98\n100\n")) << run.out;
    EXPECT_TRUE(is_tiff(output));
    expect_clean_aftermath(ws, before, output);
}

// Microscope and machine-vision cameras: frames too small for the aligner's usual scale, at which
// it aborts, align at a smaller one.
TEST_F(RealTools, SmallFramesStack) {
    const struct {
        const char* size;
        const char* format;  // as the camera writes its frames
    } series[] = {
        {"320x240", "tif"}, {"640x480", "tif"},
        {"800x600", "tif"}, {"640x480", "jpg"},  // machine-vision and microscope cameras
        {"320x240", "png"},
    };
    for (const auto& s : series) {
        SCOPED_TRACE(std::string(s.size) + " " + s.format);
        const std::string folder = ws.shots + "/" + s.size + "_" + s.format;
        const std::string command = std::string(MAKE_FOCUS_SERIES_SCRIPT) + " --frames 3 --size " +
                                    s.size + " '" + folder + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> frames;
        for (int i = 0; i < 3; ++i) {
            const std::string tiff = folder + "/frame_0" + std::to_string(i) + ".tif";
            frames.push_back(folder + "/frame_0" + std::to_string(i) + "." + s.format);
            if (frames.back() != tiff) {
                const std::string convert =
                    "convert '" + tiff + "' '" + frames.back() + "' && rm '" + tiff + "'";
                ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
            }
        }
        const FolderContents before = user_files(ws.root);
        const RunResult run = run_stacker(ws, arguments(frames, folder + "/stacked.tif"));

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(is_tiff(folder + "/stacked.tif"));
        expect_clean_aftermath(ws, before, folder + "/stacked.tif");
    }
}

// What exiftool reads of a file's fields, tab-separated, "-" for each that is not there.
std::string exif_fields(const std::string& path, const std::string& tags) {
    const std::string listing = path + ".fields";
    const std::string command =
        "exiftool -T -n " + tags + " '" + path + "' > '" + listing + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = read_file(listing);
    std::filesystem::remove(listing);
    return text.substr(0, text.find('\n'));
}

// A photographer's frames carry their camera, exposure, date, place, credit, rating and keywords,
// the way they face and their resolution: the result carries them too, in each format, from TIFF
// and JPEG frames alike; from frames without any, the result has none. A JPEG result keeps its
// detail (quality 95).
TEST_F(RealTools, TheResultCarriesTheFirstFramesMetadata) {
    if (std::system("exiftool -ver >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs exiftool (libimage-exiftool-perl)";
    }
    const std::string photograph =
        "-Make -Model -Artist -Copyright -Orientation -ExposureTime -FNumber -DateTimeOriginal "
        "-GPSLatitude -XMP:Rating -XMP:Subject -IPTC:Keywords";
    const std::string described =
        "Canon\tEOS R5\tAnn Author\t(c) Ann Author\t6\t0.008\t8\t2026:01:02 03:04:05\t"
        "48.1\t4\tbeetle\tmacro";
    const std::string tagging =
        "exiftool -q -overwrite_original -Make=Canon '-Model=EOS R5' '-Artist=Ann Author' "
        "'-Copyright=(c) Ann Author' -Orientation#=6 -XResolution=300 -YResolution=300 "
        "-ResolutionUnit=inches -ExposureTime=1/125 -FNumber=8 "
        "'-DateTimeOriginal=2026:01:02 03:04:05' -GPSLatitude=48.1 -GPSLatitudeRef=N "
        "-XMP:Rating=4 -XMP:Subject=beetle -IPTC:Keywords=macro ";
    const struct {
        const char* frames;
        bool tagged;
        const char* output;
    } cases[] = {
        {"tif", true, "tif"}, {"tif", true, "jpg"}, {"tif", true, "png"},
        {"jpg", true, "tif"}, {"png", true, "jpg"}, {"tif", false, "tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frames) + (c.tagged ? "" : " without metadata") + " to " +
                     c.output);
        const std::string folder =
            ws.shots + "/" + c.frames + (c.tagged ? "" : "_bare") + "_" + c.output;
        std::filesystem::create_directories(folder);
        std::vector<std::string> frames;
        for (int i = 0; i < 2; ++i) {
            frames.push_back(folder + "/frame_" + std::to_string(i) + "." + c.frames);
            const std::string make =
                "convert '" + series_file("frame_0" + std::to_string(i) + ".tif") +
                "' -resize 400x300 -quality 95 -compress lzw '" + frames.back() + "'" +
                (c.tagged ? " && " + tagging + "'" + frames.back() + "'" : "");
            ASSERT_EQ(std::system(make.c_str()), 0) << make;
        }
        const std::string output = folder + "/stacked." + c.output;

        const RunResult run = run_stacker(ws, arguments(frames, output));

        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // The fuser's TIFF writer says the image faces up; no other of its formats says so.
        EXPECT_EQ(exif_fields(output, photograph),
                  c.tagged
                      ? described
                      : std::string("-\t-\t-\t-\t") + (c.output == std::string("tif") ? "1" : "-") +
                            "\t-\t-\t-\t-\t-\t-\t-");
        if (c.tagged) {
            EXPECT_EQ(exif_fields(output, "-EXIF:XResolution -EXIF:ResolutionUnit"), "300\t2");
        }
        // 300 dpi in pixels per metre, where PNG keeps its resolution.
        if (c.tagged && std::string(c.output) == "png") {
            EXPECT_EQ(exif_fields(output, "-PNG:PixelsPerUnitX -PNG:PixelUnits"), "11811\t1");
        }
        if (std::string(c.output) == "jpg") {
            const std::string quality = folder + "/quality";
            std::system(("identify -format %Q '" + output + "' > '" + quality + "'").c_str());
            EXPECT_EQ(read_file(quality), "95");
        }
    }
}

TEST_F(RealTools, FailuresOfTheToolsAreReportedAndLeaveNothingBehind) {
    const std::string frame = copy_frames(ws.shots, {"frame.tif"})[0];
    const std::string flat = ws.shots + "/flat.tif";
    ASSERT_EQ(std::system(("convert -size 200x200 xc:gray50 '" + flat + "'").c_str()), 0);
    write_file(ws.root + "/a_file", "not a folder\n");
    const struct {
        std::vector<std::string> inputs;
        std::string output;
        std::string progress;  // the milestones' values
        std::string error;     // the error line starts so, ending with the tool's own reason
    } cases[] = {
        // The aligner finds no control points in images without features, after its first
        // milestone (its pair begun: 4, the 5 points that begun work shows at most, rounded down)
        // and its search of the grid's cells (whose good matches, none, leave the optimiser no
        // time), and says so in a paragraph before its "Exiting...".
        {{flat, flat},
         ws.root + "/out.tif",
         "4\n35\n",
         "ERROR: ERR_TOOL_FAILED | align_image_stack exited with status 1: After control points "
         "pruning reference images has no control points"},
        // The fuser cannot read its single input, and says why before its list of causes.
        {{ws.root + "/a_file"},
         ws.root + "/out.tif",
         "40\n",
         "ERROR: ERR_TOOL_FAILED | enfuse exited with status 1: enfuse: cannot process \"" +
             ws.root + "/a_file\"; not recognized as an image\n"},
        // A format the fuser does not write is found before the tools run.
        {{frame},
         ws.root + "/out.xyz",
         "",
         "ERROR: ERR_UNSUPPORTED_PATH | " + ws.root + "/out.xyz\n"},
        // An output folder that is missing, or a file, is found before the tools run.
        {{frame},
         ws.root + "/missing/out.tif",
         "",
         "ERROR: ERR_NO_SUCH_FILE | " + ws.root + "/missing/out.tif\n"},
        {{frame},
         ws.root + "/a_file/out.tif",
         "",
         "ERROR: ERR_NO_SUCH_FILE | " + ws.root + "/a_file/out.tif\n"},
    };
    for (const auto& c : cases) {
        const FolderContents before = user_files(ws.root);
        const RunResult run = run_stacker(ws, arguments(c.inputs, c.output));
        SCOPED_TRACE(c.output);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(progress_follows(run.out, c.progress)) << run.out;
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        expect_clean_aftermath(ws, before);
    }
}

// A frame cut short (TIFF, JPEG, PNG), which the aligner would align as far as it goes into a
// stack damaged where the frame ends, reported as a success: refused before anything runs,
// naming it.
TEST_F(RealTools, ADamagedFrameIsRefusedBeforeAnythingRuns) {
    for (const std::string extension : {".tif", ".jpg", ".png"}) {
        SCOPED_TRACE(extension);
        std::vector<std::string> frames;
        for (int i = 0; i < 3; ++i) {
            frames.push_back(ws.shots + "/f" + std::to_string(i) + extension);
            ASSERT_EQ(
                std::system(("convert '" + series_file("frame_0" + std::to_string(i) + ".tif") +
                             "' '" + frames.back() + "'")
                                .c_str()),
                0);
        }
        const std::string cut = frames[2];
        std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
        const FolderContents before = user_files(ws.root);
        const RunResult run = run_stacker(ws, arguments(frames, ws.root + "/out" + extension));

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "ERROR: ERR_DAMAGED_INPUT | " + cut +
                               " | its structure does not reach its end: it is cut short or "
                               "damaged\n");
        expect_clean_aftermath(ws, before);
        for (const std::string& frame : frames) {
            std::filesystem::remove(frame);
        }
    }
}

// Each real tool under a memory limit it cannot work in (the stacker itself runs free), saying
// so in its own words: the fuser's "enfuse: out of memory", the aligner's "ERROR: caught
// exception: std::bad_alloc".
TEST_F(RealTools, ToolsOutOfMemory) {
    const struct {
        std::string tool;
        int kilobytes;
        std::vector<std::string> frames;
        std::string progress;
    } cases[] = {
        {"enfuse", 49152, {"frame.tif"}, "40\n"},
        {"align_image_stack", 60000, {"f0.tif", "f1.tif"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Workspace limited = make_workspace(Tools::real);
        const std::string real_tool = limited.bin + "/" + c.tool + ".real";
        std::filesystem::rename(limited.bin + "/" + c.tool, real_tool);
        write_file(limited.bin + "/" + c.tool, "#!/bin/sh\nulimit -v " +
                                                   std::to_string(c.kilobytes) + "\nexec '" +
                                                   real_tool + "' \"$@\"\n");
        std::filesystem::permissions(limited.bin + "/" + c.tool, std::filesystem::perms::owner_all);
        const std::vector<std::string> inputs = copy_frames(limited.shots, c.frames);
        // The fuser empties its output as it starts: an earlier result must not be where it
        // writes.
        write_file(limited.root + "/out.tif", "earlier result\n");
        const FolderContents before = user_files(limited.root);

        const RunResult run = run_stacker(limited, arguments(inputs, limited.root + "/out.tif"));
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(progress_follows(run.out, c.progress)) << run.out;
        EXPECT_EQ(run.err, "ERROR: ERR_OUT_OF_MEMORY\n");
        expect_clean_aftermath(limited, before);
        remove_workspace(limited);
    }
}

// Six frames of 1600x1200 under an address space that one fusion of all six does not fit:
// the stacker, held to it with its tools, plans smaller fusions that fit, none of them tried
// again; and where only the fuser is held to it (behind the stacker's back), the fusion of six
// runs out of memory and is retried on its halves. Either way the series stacks, in more than one
// fusion, and nothing is left behind.
TEST_F(RealTools, ASeriesThatOneFusionCannotHoldStacksInSeveral) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    // Measured here: held to a limit, the fuser's threads share one heap and it reserves 149, 177
    // and 234 MB for 2, 4 and 8 of these images on two threads (so about 205 MB for 6), 8 MB less
    // on one thread and 8 MB more for each further thread: 190 MB holds five of them at most, on
    // any number of threads the stacker chooses. Behind the stacker's back, on two threads each
    // with a heap of its own, the fuser reserves 214, 243 and 301 MB: 250 MB holds three. The
    // aligner shares its heaps there as they fit.
    const std::string host_limit_kb = std::to_string(190 * 1024);
    const std::string fuser_limit_kb = std::to_string(250 * 1024);
    // Three frames twice each: six for the aligner.
    std::vector<std::string> inputs = copy_frames(ws.shots, {"f0.tif", "f1.tif", "f2.tif"});
    for (int i = 0; i < 3; ++i) {
        inputs.insert(inputs.begin() + 2 * i + 1, ws.shots + "/g" + std::to_string(i) + ".tif");
        std::filesystem::copy_file(inputs[static_cast<std::size_t>(2 * i)],
                                   inputs[static_cast<std::size_t>(2 * i + 1)]);
    }
    const struct {
        std::string enfuse_limit;  // the fuser's own, inside its wrapper
        std::vector<std::string> host_wrapper;
    } cases[] = {
        {"unlimited", {"sh", "-c", "ulimit -v " + host_limit_kb + " && exec \"$0\" \"$@\""}},
        {fuser_limit_kb, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enfuse_limit);
        // The fuser, recording the images of each run and how it ended (a run the stacker
        // stopped, to try again on its halves, records no end), by its process: fusions may run
        // side by side.
        // Behind the stacker's back, also two threads, as measured, whatever it asked for.
        const std::string threads = c.host_wrapper.empty() ? "OMP_NUM_THREADS=2 " : "";
        record_runs_of("enfuse", ws.bin + "/fusions", "$$ $(($# - 8))",
                       "ulimit -v " + c.enfuse_limit + "\n" + threads, "$$ ");
        std::filesystem::remove(ws.bin + "/fusions");
        const FolderContents before = user_files(ws.root);
        HostSetup host;
        host.wrapper = c.host_wrapper;
        const RunResult run =
            run_program(ws, "focus_stacker", arguments(inputs, ws.root + "/out.tif"), host);

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(is_tiff(ws.root + "/out.tif"));
        const std::string fusions = read_file(ws.bin + "/fusions");
        // Each fusion in the order it started: its images, and its status (-1: none recorded).
        std::vector<std::string> order;
        std::map<std::string, std::pair<int, int>> of_process;
        std::istringstream lines(fusions);
        for (std::string what, process; lines >> what >> process;) {
            int number = 0;
            lines >> number;
            if (what == "start") {
                order.push_back(process);
                of_process[process] = {number, -1};
            } else {
                of_process[process].second = number;
            }
        }
        EXPECT_GT(order.size(), 1u) << fusions;
        if (c.host_wrapper.empty()) {
            // Held to the limit behind the stacker's back, the fusion of all six ran out of
            // memory and was stopped.
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(of_process[order[0]], std::make_pair(6, -1)) << fusions;
        } else {
            // Planned to the limit: every fusion ran once, to its end (as none would with a heap
            // for each thread), some of three images or more (four fit), not only pairs.
            int largest = 0;
            for (const std::string& process : order) {
                largest = std::max(largest, of_process[process].first);
                EXPECT_EQ(of_process[process].second, 0) << fusions;
            }
            EXPECT_GE(largest, 3) << fusions;
        }
        expect_clean_aftermath(ws, before, ws.root + "/out.tif");
        std::filesystem::remove(ws.root + "/out.tif");
    }
}

// Under an address-space limit the aligner runs a thread for each CPU the run may use, sharing
// the heaps that fit: four frames of 1600x1200 under ulimit -v 250000 align in one run, to its
// end. (With a heap for each of 15 threads it aborted there; with one for each of 8 it crawled,
// 217 s for eight frames.)
TEST_F(RealTools, TheAlignerFitsAnAddressSpaceLimitOnEveryCpu) {
    if (!address_space_can_be_limited()) {
        GTEST_SKIP() << "a checker or sanitizer needs more address space than this";
    }
    let_tools_use_every_cpu();
    record_runs_of("align_image_stack", ws.bin + "/alignments", "$OMP_NUM_THREADS", "", "");
    const std::vector<std::string> inputs = copy_series();
    const FolderContents before = user_files(ws.root);
    HostSetup host;
    host.wrapper = {"sh", "-c", "ulimit -v 250000 && exec \"$0\" \"$@\""};
    const RunResult run =
        run_program(ws, "focus_stacker", arguments(inputs, ws.root + "/out.tif"), host);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(is_tiff(ws.root + "/out.tif"));
    EXPECT_EQ(read_file(ws.bin + "/alignments"),
              "start " + std::to_string(cpus_the_tests_may_use()) + "\nend 0\n");
    expect_clean_aftermath(ws, before, ws.root + "/out.tif");
}

TEST_F(RealTools, StoppedMidAlignmentItTakesTheAlignerWithItAndCleansUp) {
    const std::vector<std::string> inputs = copy_series();
    const FolderContents before = user_files(ws.root);
    const long stacker = start_stacker(ws, arguments(inputs, ws.root + "/out.tif"), "stopped");
    ASSERT_TRUE(wait_for_process(ws, "align_image_stack"));
    kill(static_cast<pid_t>(stacker), SIGTERM);

    const RunResult run = finish_stacker(ws, stacker, "stopped");
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.err, "");
    expect_clean_aftermath(ws, before);
}

TEST_F(RealTools, UserFilesWithIntermediateNamesInOddFoldersAreSafe) {
    const struct {
        std::string folder;
        std::string error;  // how the error line starts; empty: the run succeeds
    } cases[] = {
        {"with space ünï", ""},
        // The real aligner crashes on a double quote in its paths; the stacker says so.
        {"with \"quote\"", "ERROR: ERR_TOOL_FAILED | align_image_stack killed by signal 11: "},
    };
    for (const auto& c : cases) {
        const std::string folder = ws.shots + "/" + c.folder;
        const std::vector<std::string> files =
            copy_frames(folder, {"a0000.tif", "b0.tif", "a0002.tif", "a0001.tif"});
        const std::vector<std::string> inputs(files.begin(), files.begin() + 3);  // a0001 looks on
        const std::string output = folder + "/b1.tif";
        const FolderContents before = user_files(ws.root);

        const RunResult run = run_stacker(ws, arguments(inputs, output));
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;  // then the tool's reason
        EXPECT_EQ(run.err.empty(), c.error.empty()) << run.err;
        EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
        EXPECT_EQ(is_tiff(output), c.error.empty());
        expect_clean_aftermath(ws, before, output);
    }
}

TEST_F(RealTools, FileNamesThatLookLikeOptionsOrResponseFilesAreStackedAsFiles) {
    // Relative names, as a host in the photos' folder would pass them; "-o" alone goes straight
    // to the fuser. An "@" begins a response file's name for the fuser, and under "@trip" every
    // aligned image's; the fuser reads "x.tif[2]" as layer 2 of x.tif, the aligner as a name.
    const struct {
        std::vector<std::string> names;
        std::string output;
    } cases[] = {
        {{"-apwned", "--gpu", "-o.tif", "f3.tif"}, "-stacked.tif"},
        {{"-o"}, "single.tif"},
        {{"@f0.tif", "x.tif[2]"}, "@stacked.tif"},
        {{"@g.tif"}, "@single.tif"},
        {{"@trip/f0.tif", "@trip/f1.tif"}, "@trip/stacked.tif"},
    };
    std::filesystem::create_directory(ws.root + "/@trip");
    for (const auto& c : cases) {
        copy_frames(ws.root, c.names);
        const FolderContents before = user_files(ws.root);
        const RunResult run = run_stacker(ws, arguments(c.names, c.output));
        SCOPED_TRACE(c.output);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(is_tiff(ws.root + "/" + c.output));
        // Nothing written outside the output and the scratch folder (which is gone).
        expect_clean_aftermath(ws, before, ws.root + "/" + c.output);
    }
}

TEST_F(RealTools, TwoStackersOnOneFolderBothSucceed) {
    const std::vector<std::string> inputs = copy_series();
    const FolderContents before = user_files(ws.root);
    const std::string first_output = ws.shots + "/first.tif";
    const std::string second_output = ws.shots + "/second.tif";

    const long first = start_stacker(ws, arguments(inputs, first_output), "first");
    const long second = start_stacker(ws, arguments(inputs, second_output), "second");
    EXPECT_EQ(finish_stacker(ws, first, "first").status, 0);
    EXPECT_EQ(finish_stacker(ws, second, "second").status, 0);
    expect_sharper_than_any_frame(first_output);
    expect_sharper_than_any_frame(second_output);
    FolderContents after = user_files(ws.root);
    after.erase(first_output);
    after.erase(second_output);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(has_scratch_folder(ws.root));
}

}  // namespace

namespace {

// On a full disk the fuser writes a PNG cut short and exits 0, or a TIFF and aborts: either way
// the run fails saying so, and the earlier output stays. The output's folder is a small memory
// file system of the run's own (a mount namespace of its own, as root).
TEST_F(RealTools, OnAFullDiskTheEarlierOutputStays) {
    if (geteuid() != 0 ||
        std::system("unshare --mount sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' 2>/dev/null") !=
            0) {
        GTEST_SKIP() << "needs to mount a file system of its own";
    }
    const std::vector<std::string> inputs = copy_frames(ws.shots, {"frame.tif"});
    const std::string small_disk = ws.root + "/small_disk";
    std::filesystem::create_directory(small_disk);
    for (const std::string extension : {".png", ".tif"}) {
        SCOPED_TRACE(extension);
        const std::string output = small_disk + "/stacked" + extension;
        const std::string after = ws.root + "/after" + extension;
        HostSetup host;
        host.wrapper = {"unshare", "--mount", "sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs '" + small_disk +
                            "' && printf earlier > '" + output +
                            "' && \"$0\" \"$@\"; status=$?; cat '" + output + "' > '" + after +
                            "'; exit $status"};
        const RunResult run = run_program(ws, "focus_stacker", arguments(inputs, output), host);

        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the disk is full: " + output + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(read_file(after), "earlier");
    }
}

}  // namespace

// The batches of a long series fused side by side make the image that one after another makes,
// within the fuser's own variation: its distance (PSNR) from a run one at a time is no less than
// another such run's, but for a decibel. The aligner, whose work is another matter, only copies
// each frame as its aligned image here.
TEST_F(RealTools, FusionsSideBySideMakeTheImageOneAfterAnotherMakes) {
    if (cpus_the_tests_may_use() < 2) {
        GTEST_SKIP() << "two fusions at once need two CPUs";
    }
    std::vector<std::string> inputs;
    for (int i = 0; i < 41; ++i) {
        inputs.push_back(ws.shots + "/frame_" + std::to_string(100 + i) + ".tif");
        const std::string convert = "convert '" +
                                    series_file("frame_0" + std::to_string(i / 11) + ".tif") +
                                    "' -resize 400x300 '" + inputs.back() + "'";
        ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    }
    // bin/ links to the real aligner: the link goes, not what it links to.
    std::filesystem::remove(ws.bin + "/align_image_stack");
    write_file(ws.bin + "/align_image_stack",
               "#!/bin/sh\n"
               "while [ \"$1\" != -a ]; do shift; done\n"
               "prefix=$2; shift 2; i=0\n"
               "for frame; do cp \"$frame\" \"$(printf '%s%04d.tif' \"$prefix\" $i)\"; "
               "i=$((i + 1)); done\n");
    // The real fuser, each run's start and end told in the log.
    const std::string real_enfuse = ws.bin + "/enfuse.real";
    std::filesystem::rename(ws.bin + "/enfuse", real_enfuse);
    const std::string log = ws.bin + "/fusions";
    write_file(ws.bin + "/enfuse", "#!/bin/sh\necho start >> '" + log + "'\n'" + real_enfuse +
                                       "' \"$@\"\nstatus=$?\necho end >> '" + log +
                                       "'\nexit $status\n");
    for (const std::string tool : {"align_image_stack", "enfuse"}) {
        std::filesystem::permissions(ws.bin + "/" + tool, std::filesystem::perms::owner_all);
    }
    const auto stacked_on = [&](const std::string& cpus, const std::string& name) {
        std::filesystem::remove(log);
        HostSetup host;
        host.environment = {{"OMP_NUM_THREADS", cpus}};
        const std::string output = ws.root + "/" + name + ".tif";
        const RunResult run = run_program(ws, "focus_stacker", arguments(inputs, output), host);
        EXPECT_EQ(run.status, 0) << run.err;
        return output;
    };
    const auto psnr = [this](const std::string& a, const std::string& b) {
        const std::string result = ws.bin + "/psnr.txt";
        std::system(
            ("compare -metric PSNR '" + a + "' '" + b + "' null: 2> '" + result + "'").c_str());
        const std::string text = read_file(result);
        return text.rfind("inf", 0) == 0 ? 1000.0 : std::stod(text);
    };
    const std::string one_at_a_time = stacked_on("1", "one_at_a_time");
    EXPECT_EQ(read_file(log), "start\nend\nstart\nend\nstart\nend\n");
    const std::string again = stacked_on("1", "again");
    const std::string side_by_side = stacked_on("2", "side_by_side");
    EXPECT_EQ(read_file(log), "start\nstart\nend\nend\nstart\nend\n");

    const double between_runs = psnr(again, one_at_a_time);
    EXPECT_GT(between_runs, 40.0);
    EXPECT_GE(psnr(side_by_side, one_at_a_time), between_runs - 1.0);
}
