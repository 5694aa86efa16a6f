#include "pipeline/tool_milestones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "real_tool_output.h"

namespace {

// The aligned images the real tools' output names (the aligner by their file names), from
// frames of 1600x900 at the aligner's scale 2.
const std::vector<std::string> aligned_images = {"scratch/a0000.tif", "scratch/a0001.tif",
                                                 "scratch/a0002.tif"};

ToolMilestones real_aligner_milestones() {
    return aligner_milestones(aligned_images, ImageShape{1600, 900, 3, 8}, 2, 2);
}

// The progress values a run gives for this output, read a line at a time as the tools print
// their milestones (seconds apart): the value after each read that named a milestone.
std::vector<int> values_for(const std::string& output, const ToolMilestones& milestones,
                            StageRange range, std::vector<int>& counts) {
    std::ostringstream ignored;
    std::streambuf* const standard_output = std::cout.rdbuf(ignored.rdbuf());
    RunProgress progress = start_run_progress(range, milestones);
    std::vector<int> values;
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = std::min(output.find('\n', start), output.size() - 1) + 1;
        const std::vector<int> before = progress.counts;
        handle_output(progress, std::string_view(output).substr(start, end - start));
        start = end;
        if (progress.counts != before) {
            values.push_back(progress_value(range, progress.milestones, progress.counts));
        }
    }
    std::cout.rdbuf(standard_output);
    counts = progress.counts;
    return values;
}

}  // namespace

// The milestones are the real tools' own words: on what they printed for three frames, every
// kind is seen as often as it came, and progress rises step by step to the end of the range.
TEST(ToolMilestones, RealToolOutputMovesProgressThroughTheWholeRange) {
    const struct {
        const char* tool;
        std::string output;
        ToolMilestones milestones;
        StageRange range;
        std::size_t least_values;
        std::vector<int> counts;  // as many as the output holds of each kind
        // The fuser's last line starts its last phase (the collapse, then the saving): the
        // runner shows the range's end once the fusion has written its image.
        bool last_line_ends_range;
    } cases[] = {
        // Four of the grid cells' lines (kept of hundreds), two pairs, fifteen of the optimiser's
        // iterations, three frames loaded, remapped and saved, and the last words.
        {"align_image_stack",
         real_aligner_output,
         real_aligner_milestones(),
         {0, 40},
         8,
         {4, 2, 15, 3, 3, 3, 1},
         true},
        // Three images loaded (the first, slower, and two more), one mask, six Gaussian
        // pyramids, one collapsed.
        {"enfuse",
         real_fuser_output,
         fuser_milestones(aligned_images, 2.0),
         {40, 98},
         10,
         {1, 2, 1, 6, 1},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        std::vector<int> counts;
        const std::vector<int> values = values_for(c.output, c.milestones, c.range, counts);
        EXPECT_EQ(counts, c.counts);
        ASSERT_GE(values.size(), c.least_values);
        // The first pair's control points count once it is done, when the second starts.
        EXPECT_GT(values[1], c.range.from);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_LE(values.back(), c.range.to);
        if (c.last_line_ends_range) {
            EXPECT_EQ(values.back(), c.range.to);
        } else {
            EXPECT_LT(values.back(), c.range.to);
            EXPECT_GT(values.back(), values[values.size() - 2]);
        }
    }
}

// Inputs and folders named like the tools' milestones or memory reports, as the real aligner
// echoes them (its pairs, and each input loaded and remapped): progress moves exactly as for
// plain names, and nothing reads as running out of memory.
TEST(ToolMilestones, NamesOfInputsAndFoldersAreNeverTakenForTheToolsWords) {
    std::vector<int> counts;
    const std::vector<int> plain =
        values_for(real_aligner_output, real_aligner_milestones(), {0, 40}, counts);
    const std::vector<std::vector<std::string>> odd_names = {
        {"shots/antenna01.tif", "shots/antenna02.tif", "shots/antenna03.tif"},
        {"shots/larva3.tif", "shots/camera0001.tif", "shots/well_b3.tif"},
        {"b1/tiffs/a0000.tif", "b1/tiffs/a0001.tif", "b1/tiffs/a0002.tif"},
        {"shots/Optimizing Variables 1.tif", "shots/saving a0001.tif",
         "shots/collapsing Laplacian pyramid.tif"},
        {"/data/out of memory/1.tif", "/data/std::bad_alloc_3.tif",
         "/data/enfuse: out of memory.tif"},
    };
    const std::string plain_names[] = {"shots/frame_00.tif", "shots/frame_03.tif",
                                       "shots/frame_07.tif"};
    for (const std::vector<std::string>& names : odd_names) {
        SCOPED_TRACE(names[0]);
        std::string output = real_aligner_output;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The pairs name the paths, the loading and remapping the file names.
            const std::string plain_file = plain_names[i].substr(plain_names[i].rfind('/') + 1);
            const std::string odd_file = names[i].substr(names[i].rfind('/') + 1);
            for (const auto& [from, to] :
                 {std::pair{plain_names[i], names[i]},
                  std::pair{" " + plain_file + "\n", " " + odd_file + "\n"}}) {
                for (std::size_t at = output.find(from); at != std::string::npos;
                     at = output.find(from, at + to.size())) {
                    output.replace(at, from.size(), to);
                }
            }
        }
        ASSERT_NE(output, real_aligner_output);
        RunProgress progress = start_run_progress({0, 40}, real_aligner_milestones());
        std::ostringstream ignored;
        std::streambuf* const standard_output = std::cout.rdbuf(ignored.rdbuf());
        bool out_of_memory = false;
        for (std::size_t start = 0; start < output.size();) {
            const std::size_t end = std::min(output.find('\n', start), output.size() - 1) + 1;
            out_of_memory =
                handle_output(progress, std::string_view(output).substr(start, end - start)) ||
                out_of_memory;
            start = end;
        }
        std::cout.rdbuf(standard_output);
        EXPECT_FALSE(out_of_memory);
        EXPECT_EQ(values_for(output, real_aligner_milestones(), {0, 40}, counts), plain);
    }
}

// The fuser's first image takes a little longer than a later one where the heap keeps an
// image's buffers for the next (glibc keeps blocks up to 32 MiB, and every block where the fuser
// is told to keep what it frees), and as long as one where every image's are mapped afresh: as
// measured on aligned images (an alpha channel besides the colours) with the fuser as it runs.
TEST(ToolMilestones, TheFusersFirstImageWeighsMoreWhereItsBuffersAreReused) {
    constexpr std::uint64_t glibc = std::uint64_t{32} << 20;
    constexpr std::uint64_t kept = std::uint64_t{4} << 30;
    constexpr std::uint64_t windows = std::uint64_t{1016} << 10;
    constexpr double reused = 1.15;  // 1.10 to 1.17 x measured on 2 and 15 CPUs
    const struct {
        ImageShape shape;
        std::uint64_t largest_reused_block;
        double weight;
    } cases[] = {
        {{1600, 900, 4, 8}, glibc, reused}, {{2150, 1450, 4, 8}, glibc, reused},
        {{2200, 1500, 4, 8}, glibc, 1.0},   {{4000, 3000, 4, 8}, glibc, 1.0},
        {{4000, 3000, 4, 8}, kept, reused}, {{1200, 900, 4, 16}, glibc, reused},
        {{1250, 1000, 4, 16}, glibc, 1.0},  {{2500, 1400, 2, 8}, glibc, reused},
        {{4000, 3000, 2, 8}, glibc, 1.0},   {{1600, 900, 4, 8}, windows, 1.0},
        {{0, 0, 0, 0}, glibc, 1.0},  // nothing known of the images
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.shape.width) + "x" + std::to_string(c.shape.height) + "x" +
                     std::to_string(c.shape.channels) + " at " + std::to_string(c.shape.bits));
        EXPECT_EQ(fuser_first_image_weight(c.shape, c.largest_reused_block), c.weight);
    }
}

// The aligner's optimiser works through the control points its grid found, which depend on the
// frames' content: once the first pair's grid is searched, its good matches foretell the
// optimiser's share of the run. Measured on 12 frames of 2400x1600 at 16 bits (2 threads): 20533
// good matches, 4.67 a cell, and the optimiser 29.7 % of the run, where the model of frame count
// and size alone gives it 6 %.
TEST(ToolMilestones, TheOptimisersShareFollowsTheGoodMatchesOfTheFirstPair) {
    std::vector<std::string> aligned;
    for (int frame = 0; frame < 12; ++frame) {
        aligned.push_back("scratch/a00" + std::to_string(10 + frame) + ".tif");
    }
    const ToolMilestones planned = aligner_milestones(aligned, ImageShape{2400, 1600, 3, 16}, 2, 2);
    // The optimiser's share: from the end of the control points (the grid's and the pairs') to
    // its own.
    const auto optimiser_share = [](const ToolMilestones& milestones) {
        return milestones[2].ends_at - milestones[1].ends_at;
    };
    const struct {
        int cells;
        int matches_in_three_cells;  // spread over the cells
        int least, most;             // the optimiser's share, per mille of the run
    } cases[] = {
        {399, 14, optimiser_share(planned), optimiser_share(planned)},  // the pair not searched
        {400, 14, 297 - 70, 297 + 70},                                  // as measured
        {400, 0, 0, 0},
        {400, 1, 1, optimiser_share(planned)},
        {400, 60, 500, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells, " +
                     std::to_string(c.matches_in_three_cells));
        std::string output = "Creating control points between frame_00.tif and frame_01.tif\n";
        for (int cell = 0; cell < c.cells; ++cell) {
            const int matches = c.matches_in_three_cells * (cell % 3 + 1) / 3 -
                                c.matches_in_three_cells * (cell % 3) / 3;
            output += "Number of good matches: " + std::to_string(matches) + ", bad matches: 1\n";
        }
        std::ostringstream ignored;
        std::streambuf* const standard_output = std::cout.rdbuf(ignored.rdbuf());
        RunProgress progress = start_run_progress({0, 40}, planned);
        handle_output(progress, output);
        std::cout.rdbuf(standard_output);
        EXPECT_GE(optimiser_share(progress.milestones), c.least);
        EXPECT_LE(optimiser_share(progress.milestones), c.most);
        EXPECT_EQ(progress.milestones.back().ends_at, 1000);
    }
}

// The aligner's control points and its remapping run on its threads, its optimiser on one: the
// more threads, the larger the optimiser's share. Measured on 20 frames of 1200x800 (8 bits,
// scale 2; bench/fit_phase_model.py --cpus 2,all): the control points end at 337 per mille of the
// run on 2 CPUs and at 287 on 15, the optimiser at 730 and 859. Threads that share one heap
// (under an address-space limit) find control points as slowly as one thread, and remap as fast
// as all: 25 such frames on 15 threads, one heap, under `ulimit -v 250000`, 441 and 913 (19.5 s),
// where with a heap each they are 232 and 887 (14.2 s). 16-bit frames take longer to remap and
// save than 8-bit ones of the same size.
TEST(ToolMilestones, TheAlignersSharesFollowItsThreadsAndTheFramesDepth) {
    const struct {
        int frames, threads, heaps;
        int control_points_end, optimiser_end;
    } measured[] = {{20, 2, 0, 337, 730}, {20, 15, 0, 287, 859}, {25, 15, 1, 441, 913}};
    for (const auto& m : measured) {
        SCOPED_TRACE(std::to_string(m.threads) + " threads, " + std::to_string(m.heaps) + " heaps");
        const AlignerShares shares =
            aligner_shares(m.frames, 1200 * 800 / 1e6, 2, m.threads, 8, m.heaps);
        EXPECT_NEAR(shares.control_points_end, m.control_points_end, 25);
        EXPECT_NEAR(shares.optimiser_end, m.optimiser_end, 25);
    }
    const auto optimiser = [](const AlignerShares& shares) {
        return shares.optimiser_end - shares.control_points_end;
    };
    const AlignerShares on_two = aligner_shares(8, 24.0, 2, 2, 8);
    const AlignerShares on_thirty_two = aligner_shares(8, 24.0, 2, 32, 8);
    EXPECT_GT(optimiser(on_thirty_two), optimiser(on_two));
    EXPECT_GT(on_thirty_two.optimiser_per_mille_per_match, on_two.optimiser_per_mille_per_match);
    // The remapping and saving: the rest of the run.
    EXPECT_GT(1000 - aligner_shares(8, 24.0, 2, 2, 16).optimiser_end, 1000 - on_two.optimiser_end);
}
