#include "pipeline/tool_milestones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "real_tool_output.h"

namespace {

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
// kind is seen as often as expected, and progress rises step by step to the end of the range.
TEST(ToolMilestones, RealToolOutputMovesProgressThroughTheWholeRange) {
    const struct {
        const char* tool;
        std::string output;
        ToolMilestones milestones;
        StageRange range;
        std::size_t least_values;
    } cases[] = {
        // Two pairs, four optimisation steps, three images saved.
        {"align_image_stack", real_aligner_output, aligner_milestones(3), {0, 40}, 9},
        // Three images loaded, one mask, six Gaussian pyramids, one collapsed.
        {"enfuse", real_fuser_output, fuser_milestones(3), {40, 98}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        std::vector<int> counts;
        const std::vector<int> values = values_for(c.output, c.milestones, c.range, counts);
        for (std::size_t kind = 0; kind < c.milestones.size(); ++kind) {
            EXPECT_EQ(counts[kind], c.milestones[kind].expected) << c.milestones[kind].text;
        }
        ASSERT_GE(values.size(), c.least_values);
        EXPECT_GT(values.front(), c.range.from);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_LE(values.back(), c.range.to);
        EXPECT_EQ(values.back(), c.range.to);
    }
}
