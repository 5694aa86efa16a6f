#include "pipeline/batch_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
        std::vector<std::vector<int>> ranges;  // the batches', then the final fusion's
    } cases[] = {
        {41, {20, 21}, {{40, 65}, {65, 90}, {90, 98}}},
        {50, {25, 25}, {{40, 65}, {65, 90}, {90, 98}}},
        {80, {40, 40}, {{40, 65}, {65, 90}, {90, 98}}},
        {81, {27, 27, 27}, {{40, 57}, {57, 73}, {73, 90}, {90, 98}}},
        {121, {30, 30, 30, 31}, {{40, 53}, {53, 65}, {65, 78}, {78, 90}, {90, 98}}},
    };
    for (const auto& c : cases) {
        const FusionPlan plan = plan_fusion(c.n);
        ASSERT_EQ(plan.levels.size(), 2u) << c.n;
        const FusionLevel& batches = plan.levels[0];
        EXPECT_EQ(sizes(batches), c.sizes) << c.n;
        int next_first = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            EXPECT_EQ(batches[i].first, next_first) << c.n << " batch " << i;
            next_first += batches[i].size;
        }
        // The final fusion reads every batch image and picks up where the last batch ended.
        EXPECT_EQ(sizes(plan.levels[1]), std::vector<int>{static_cast<int>(c.sizes.size())});
        EXPECT_EQ(ranges(plan), c.ranges) << c.n;
    }
}

// Every fusion gets its exact share, the boundaries rounded: through any number of batches,
// progress moves on, never back, and no fusion reads a single image.
TEST(FusionPlan, ProgressMovesThroughAnyNumberOfFusions) {
    const struct {
        int n;
        int fits;
    } cases[] = {{2001, unlimited_images}, {200, 3}, {45, 2}, {7, 2}, {3, 2}, {2001, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " images, " + std::to_string(c.fits) + " fit");
        const FusionPlan plan = plan_fusion(c.n, c.fits);
        int at = 40;
        int fusions = 0;
        for (std::size_t level = 0; level < plan.levels.size(); ++level) {
            for (const FusionBatch& batch : plan.levels[level]) {
                if (batch.passes_on) {
                    EXPECT_EQ(batch.size, 1);
                    EXPECT_EQ(batch.range.from, batch.range.to);
                    continue;
                }
                ++fusions;
                EXPECT_GE(batch.size, 2);
                // At most 40 aligned images; the batch images as many as fit.
                EXPECT_LE(batch.size, level == 0 ? std::min(c.fits, BATCH_LIMIT) : c.fits);
                EXPECT_EQ(batch.range.from, at);
                EXPECT_GE(batch.range.to, batch.range.from);
                at = batch.range.to;
            }
            // Batches of the usual shape share 40 to 90.
            if (level == 0 && plan.levels.size() > 1 && c.fits >= BATCH_LIMIT) {
                EXPECT_EQ(at, 90);
            }
        }
        EXPECT_EQ(at, 98);
        EXPECT_EQ(plan.levels.back().size(), 1u);
        EXPECT_GE(fusions, (c.n - 1) / std::min(c.fits, BATCH_LIMIT));
    }
    // Beyond fifty batches each moves the bar by one point, or none, and never holds it long.
    const FusionPlan many = plan_fusion(2001);
    ASSERT_EQ(many.levels[0].size(), 51u);
    int unmoved_in_a_row = 0;
    for (const FusionBatch& batch : many.levels[0]) {
        unmoved_in_a_row = batch.range.to == batch.range.from ? unmoved_in_a_row + 1 : 0;
        EXPECT_LE(batch.range.to - batch.range.from, 1);
        EXPECT_LE(unmoved_in_a_row, 1);
    }
}

// An odd count in pairs: the image left over goes on to the next level as it is.
TEST(FusionPlan, AnImageLeftOverGoesOnAsItIs) {
    const FusionPlan plan = plan_fusion(7, 2);
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_EQ(sizes(plan.levels[0]), (std::vector<int>{1, 2, 2, 2}));
    EXPECT_TRUE(plan.levels[0][0].passes_on);
    EXPECT_EQ(sizes(plan.levels[1]), (std::vector<int>{2, 2}));
    EXPECT_EQ(sizes(plan.levels[2]), std::vector<int>{2});
    EXPECT_EQ(ranges(plan),
              (std::vector<std::vector<int>>{
                  {40, 40}, {40, 50}, {50, 59}, {59, 69}, {69, 79}, {79, 88}, {88, 98}}));
}

// As much as memory lets one fusion take: the largest balanced batches that fit, further levels
// where the batch images are more than one fusion can take, and the fewest fusions before the
// last. Each fusion takes the part of 40 to 98 its time takes: fusions of one size take equal
// parts, and a larger one a larger part, the more so the more images it reads.
TEST(FusionPlan, BatchesFitWhatOneFusionCanTake) {
    const struct {
        int n;
        int fits;
        std::vector<std::vector<int>> levels;
        std::vector<std::vector<int>> ranges;
    } cases[] = {
        {8, 8, {{8}}, {{40, 98}}},
        // The level before the last fuses only what it must: the others go on as they are.
        {8,
         5,
         {{1, 1, 1, 1, 4}, {5}},
         {{40, 40}, {40, 40}, {40, 40}, {40, 40}, {40, 66}, {66, 98}}},
        {10,
         3,
         {{2, 2, 3, 3}, {1, 1, 2}, {3}},
         {{40, 48}, {48, 56}, {56, 67}, {67, 79}, {79, 79}, {79, 79}, {79, 87}, {87, 98}}},
        {8,
         2,
         {{2, 2, 2, 2}, {2, 2}, {2}},
         {{40, 48}, {48, 57}, {57, 65}, {65, 73}, {73, 81}, {81, 90}, {90, 98}}},
        {9, 3, {{3, 3, 3}, {3}}, {{40, 55}, {55, 69}, {69, 84}, {84, 98}}},
        // Three fusions of nine, the last with seven frames and two batch images: a third each.
        {25,
         9,
         {{1, 1, 1, 1, 1, 1, 1, 9, 9}, {9}},
         {{40, 40},
          {40, 40},
          {40, 40},
          {40, 40},
          {40, 40},
          {40, 40},
          {40, 40},
          {40, 59},
          {59, 79},
          {79, 98}}},
        // Less than a pair is planned as pairs: only trying can tell.
        {3, 1, {{1, 2}, {2}}, {{40, 40}, {40, 69}, {69, 98}}},
        // Memory for more than 40 still batches by 40, and the batch images in one fusion.
        {100, 1000, {{33, 33, 34}, {3}}, {{40, 57}, {57, 73}, {73, 90}, {90, 98}}},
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

// Where fusions of a level run side by side, fewer fusions are not sooner done when the last one
// must then fuse the images passed on to it: balanced batches are taken where the cost model,
// with as many at once as may run, finds them faster. One at a time, or with room for every
// image in one fusion, the plan is as ever.
TEST(FusionPlan, FusionsSideBySideTakeBalancedBatchesWhereTheyAreSoonerDone) {
    const struct {
        int n;
        int fits;
        int at_once;
        std::vector<std::vector<int>> levels;
    } cases[] = {
        {45, 12, 1, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 12, 12, 12}, {12}}},
        {45, 12, 2, {{11, 11, 11, 12}, {4}}},
        {45, 12, 8, {{9, 9, 9, 9, 9}, {5}}},
        // One at a time, three fusions of 12 and the last of 12; two at once, three of 15 would
        // leave one idle: four fill both rounds.
        {45, 15, 1, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 12, 12, 12}, {12}}},
        {45, 15, 2, {{11, 11, 11, 12}, {4}}},
        {8, 5, 1, {{1, 1, 1, 1, 4}, {5}}},
        {8, 5, 2, {{4, 4}, {2}}},
        // Three images that fit two: a pair and the image passed on, either way.
        {3, 2, 4, {{1, 2}, {2}}},
        {41, unlimited_images, 4, {{20, 21}, {2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " images, " + std::to_string(c.fits) + " fit, " +
                     std::to_string(c.at_once) + " at once");
        const FusionPlan plan = plan_fusion(c.n, c.fits, 1.0, c.at_once);
        ASSERT_EQ(plan.levels.size(), c.levels.size());
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            EXPECT_EQ(sizes(plan.levels[i]), c.levels[i]) << "level " << i;
        }
        EXPECT_EQ(ranges(plan).back().back(), 98);
    }
}

// Side by side, each level takes the part of 40 to 98 that its time takes as its fusions run,
// each fusion its part of the level: eight images that fit two, four at once, are three levels
// of a pair's time each, where one at a time their seven pairs take a seventh each.
TEST(FusionPlan, FusionsSideBySideShareTheRangeByTheirLevelsTime) {
    const FusionPlan side_by_side = plan_fusion(8, 2, 1.0, 4);
    EXPECT_EQ(ranges(side_by_side),
              (std::vector<std::vector<int>>{
                  {40, 45}, {45, 50}, {50, 54}, {54, 59}, {59, 69}, {69, 79}, {79, 98}}));
    const FusionPlan one_at_a_time = plan_fusion(8, 2, 1.0, 1);
    EXPECT_EQ(ranges(one_at_a_time),
              (std::vector<std::vector<int>>{
                  {40, 48}, {48, 57}, {57, 65}, {65, 73}, {73, 81}, {81, 90}, {90, 98}}));
}

// Every fusion is a run of the fuser of its own, whose first image may take two later ones'
// time: that counts once in each fusion's part, so the pairs' parts grow beside the fusions of
// three (with one: 40-48, 48-56, 56-67, 67-79, then 79-87, 87-98).
TEST(FusionPlan, EachFusionsSlowerFirstImageCountsInItsPart) {
    const FusionPlan plan = plan_fusion(10, 3, 2.0);
    EXPECT_EQ(sizes(plan.levels[0]), (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(ranges(plan),
              (std::vector<std::vector<int>>{
                  {40, 48}, {48, 57}, {57, 68}, {68, 79}, {79, 79}, {79, 79}, {79, 87}, {87, 98}}));
}

TEST(FusionPlan, BatchImagesMoreThanOneFusionCanTakeAreBatchedAgain) {
    // 51 batches of 39 or 40 images, their images in two batches, then the output.
    const FusionPlan plan = plan_fusion(2001, 45);
    ASSERT_EQ(plan.levels.size(), 3u);
    EXPECT_EQ(plan.levels[0].size(), 51u);
    EXPECT_EQ(sizes(plan.levels[1]), (std::vector<int>{25, 26}));
    EXPECT_EQ(sizes(plan.levels[2]), std::vector<int>{2});
    // Next to 51 fusions of 40, a pair's fusion is hardly any of the work.
    EXPECT_EQ(ranges(plan).back(), (std::vector<int>{98, 98}));
}
