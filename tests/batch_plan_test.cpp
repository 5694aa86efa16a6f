#include "pipeline/batch_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A level as its batch sizes.
std::vector<int> sizes(const FusionLevel& level) {
    std::vector<int> sizes;
    for (const FusionBatch& batch : level) {
        sizes.push_back(batch.size);
    }
    return sizes;
}

// Every fusion's range, level by level.
std::vector<std::vector<int>> ranges(const FusionPlan& plan) {
    std::vector<std::vector<int>> all;
    for (const FusionLevel& level : plan.levels) {
        for (const FusionBatch& batch : level) {
            all.push_back({batch.range.from, batch.range.to});
        }
    }
    return all;
}

}  // namespace

TEST(FusionPlan, UpToFortyImagesFuseInOneRun) {
    for (int n : {1, 2, 39, 40}) {
        const FusionPlan plan = plan_fusion(n);
        ASSERT_EQ(plan.levels.size(), 1u) << n;
        EXPECT_EQ(sizes(plan.levels[0]), std::vector<int>{n});
        EXPECT_EQ(ranges(plan), (std::vector<std::vector<int>>{{40, 98}})) << n;
    }
}

TEST(FusionPlan, LongSeriesSplitIntoBalancedBatches) {
    const struct {
        int n;
        std::vector<int> sizes;
        std::vector<int> range_starts;
        int span;
    } cases[] = {
        {41, {20, 21}, {40, 65}, 25},
        {50, {25, 25}, {40, 65}, 25},
        {80, {40, 40}, {40, 65}, 25},
        {81, {27, 27, 27}, {40, 56, 72}, 16},
        {121, {30, 30, 30, 31}, {40, 52, 64, 76}, 12},
    };
    for (const auto& c : cases) {
        const FusionPlan plan = plan_fusion(c.n);
        ASSERT_EQ(plan.levels.size(), 2u) << c.n;
        const FusionLevel& batches = plan.levels[0];
        EXPECT_EQ(sizes(batches), c.sizes) << c.n;
        int next_first = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i].first, next_first) << c.n << " batch " << i;
            EXPECT_EQ(batches[i].range.from, c.range_starts[i]) << c.n << " batch " << i;
            EXPECT_EQ(batches[i].range.to, c.range_starts[i] + c.span) << c.n << " batch " << i;
            next_first += batches[i].size;
        }
        // The final fusion reads every batch image and picks up where the last batch ended.
        EXPECT_EQ(sizes(plan.levels[1]), std::vector<int>{static_cast<int>(c.sizes.size())});
        EXPECT_EQ(plan.levels[1][0].range.from, batches.back().range.to) << c.n;
        EXPECT_EQ(plan.levels[1][0].range.to, 98) << c.n;
    }
}

TEST(FusionPlan, BeyondFiftyBatchesEveryBatchSitsAtForty) {
    const FusionPlan plan = plan_fusion(2001);
    ASSERT_EQ(plan.levels.size(), 2u);
    const FusionLevel& batches = plan.levels[0];
    ASSERT_EQ(batches.size(), 51u);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].size, i < 39 ? 39 : 40) << i;
        EXPECT_EQ(batches[i].range.from, 40) << i;
        EXPECT_EQ(batches[i].range.to, 40) << i;
    }
    EXPECT_EQ(sizes(plan.levels[1]), std::vector<int>{51});
}

// As much as memory lets one fusion take: the largest balanced batches that fit, and further
// levels where the batch images are more than one fusion can take.
TEST(FusionPlan, BatchesFitWhatOneFusionCanTake) {
    const struct {
        int n;
        int fits;
        std::vector<std::vector<int>> levels;
        std::vector<std::vector<int>> ranges;
    } cases[] = {
        {8, 8, {{8}}, {{40, 98}}},
        {8, 5, {{4, 4}, {2}}, {{40, 65}, {65, 90}, {90, 98}}},
        {8,
         2,
         {{2, 2, 2, 2}, {2, 2}, {2}},
         {{40, 52}, {52, 64}, {64, 76}, {76, 88}, {88, 91}, {91, 94}, {94, 98}}},
        {9, 3, {{3, 3, 3}, {3}}, {{40, 56}, {56, 72}, {72, 88}, {88, 98}}},
        // Less than a pair is planned as pairs: only trying can tell.
        {3, 1, {{1, 2}, {2}}, {{40, 65}, {65, 90}, {90, 98}}},
        // Memory for more than 40 still batches by 40, and the batch images in one fusion.
        {100, 1000, {{33, 33, 34}, {3}}, {{40, 56}, {56, 72}, {72, 88}, {88, 98}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " images, " + std::to_string(c.fits) + " fit");
        const FusionPlan plan = plan_fusion(c.n, c.fits);
        ASSERT_EQ(plan.levels.size(), c.levels.size());
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            EXPECT_EQ(sizes(plan.levels[i]), c.levels[i]) << "level " << i;
        }
        EXPECT_EQ(ranges(plan), c.ranges);
    }
}

TEST(FusionPlan, BatchImagesMoreThanOneFusionCanTakeAreBatchedAgain) {
    // 51 batches of 39 or 40 images, their images in two batches, then the output.
    const FusionPlan plan = plan_fusion(2001, 45);
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_EQ(plan.levels[0].size(), 51u);
    EXPECT_EQ(sizes(plan.levels[1]), (std::vector<int>{25, 26}));
    EXPECT_EQ(sizes(plan.levels[2]), std::vector<int>{2});
    EXPECT_EQ(ranges(plan).back(), (std::vector<int>{78, 98}));
}
