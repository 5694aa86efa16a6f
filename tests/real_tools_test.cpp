// The stacker with the real align_image_stack and enfuse on a generated focus series.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/workspace.h"

namespace {

constexpr int frame_count = 4;

// Root-mean-square difference (0 to 1) between an image and the original, over the area the
// alignment kept: the stacked result is cropped to it, and its TIFF records where the crop sits.
double rms_error(const std::string& image, const std::string& original, const std::string& stacked,
                 const std::string& scratch) {
    const std::string result = scratch + "/rmse.txt";
    const std::string command =
        "kept=$(identify -format %g '" + stacked + "') && convert '" + image +
        "' -alpha off -crop \"$kept\" +repage '" + scratch + "/a.png' && convert '" + original +
        "' -alpha off -crop \"$kept\" +repage '" + scratch + "/b.png' && compare -metric RMSE '" +
        scratch + "/a.png' '" + scratch + "/b.png' null: 2> '" + result + "'";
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
    static inline Workspace series;  // generated once: frames and the sharp original in shots/
    Workspace ws = make_workspace(Tools::real);

    static void SetUpTestSuite() {
        series = make_workspace(Tools::real);
        const std::string command = std::string(MAKE_FOCUS_SERIES_SCRIPT) + " --frames " +
                                    std::to_string(frame_count) + " --size 1600x1200 '" +
                                    series.shots + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() {
        remove_workspace(series);
    }

    ~RealTools() override {
        remove_workspace(ws);
    }

    static std::vector<std::string> frames() {
        std::vector<std::string> paths;
        for (int i = 0; i < frame_count; ++i) {
            paths.push_back(series.shots + "/frame_0" + std::to_string(i) + ".tif");
        }
        return paths;
    }

    void expect_series_folder_untouched() {
        std::vector<std::string> expected = {"sharp.png"};
        for (int i = 0; i < frame_count; ++i) {
            expected.push_back("frame_0" + std::to_string(i) + ".tif");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_folder(series.shots), expected);
    }
};

TEST_F(RealTools, StacksASeriesSharperThanAnyFrame) {
    std::vector<std::string> args = frames();
    const std::string output = ws.root + "/stacked.tif";
    args.insert(args.end(), {output, "0"});
    const RunResult run = run_stacker(ws, args);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // How the real tools' output falls into chunks depends on timing, so only the shape of the
    // progress is certain.
    const std::vector<int> progress = progress_lines(run.out);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << run.out;
    EXPECT_GE(progress.size(), 3u) << run.out;
    EXPECT_EQ(progress.back(), 100);
    ASSERT_TRUE(is_tiff(output));
    const std::string sharp = series.shots + "/sharp.png";
    const double stacked_error = rms_error(output, sharp, output, ws.root);
    for (const std::string& frame : frames()) {
        EXPECT_LT(stacked_error, rms_error(frame, sharp, output, ws.root) * 0.75) << frame;
    }
    expect_series_folder_untouched();
}

TEST_F(RealTools, OneInputIsFusedAsItIs) {
    const std::string output = ws.root + "/single.tif";
    const RunResult run = run_stacker(ws, {frames()[0], output, "0"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "40\n100\n");
    EXPECT_TRUE(is_tiff(output));
    expect_series_folder_untouched();
}

TEST_F(RealTools, FailuresOfTheRealToolsAreNotReportedAsSuccess) {
    // The aligner aborts on images without features.
    const std::string flat = ws.shots + "/flat.tif";
    ASSERT_EQ(std::system(("convert -size 200x200 xc:gray50 '" + flat + "'").c_str()), 0);
    RunResult run = run_stacker(ws, {flat, flat, ws.root + "/flat_out.tif", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: ERR_TOOL_FAILED | align_image_stack killed by signal 6\n");
    EXPECT_EQ(list_folder(ws.shots), std::vector<std::string>{"flat.tif"});

    // The fuser fails when the output's folder does not exist.
    run = run_stacker(ws, {frames()[0], ws.root + "/missing/out.tif", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "40\n");
    EXPECT_EQ(run.err, "ERROR: ERR_TOOL_FAILED | enfuse exited with status 1\n");
    expect_series_folder_untouched();
}

}  // namespace
