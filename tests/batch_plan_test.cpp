#include "pipeline/batch_plan.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

TEST(FusionPlan, UpToFortyImagesFuseInOneRun) {
    for (int n : {1, 2, 39, 40}) {
        const FusionPlan plan = plan_fusion(n);
        EXPECT_TRUE(plan.batches.empty()) << n;
        EXPECT_EQ(plan.final_range.from, 40) << n;
        EXPECT_EQ(plan.final_range.to, 98) << n;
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
        ASSERT_EQ(plan.batches.size(), c.sizes.size()) << c.n;
        int next_first = 0;
        for (std::size_t i = 0; i < plan.batches.size(); ++i) {
            const FusionBatch& batch = plan.batches[i];
            EXPECT_EQ(batch.first, next_first) << c.n << " batch " << i;
            EXPECT_EQ(batch.size, c.sizes[i]) << c.n << " batch " << i;
            EXPECT_EQ(batch.range.from, c.range_starts[i]) << c.n << " batch " << i;
            EXPECT_EQ(batch.range.to, c.range_starts[i] + c.span) << c.n << " batch " << i;
            next_first += batch.size;
        }
        EXPECT_EQ(next_first, c.n);
        // The final fusion picks up where the last batch ended.
        EXPECT_EQ(plan.final_range.from, plan.batches.back().range.to) << c.n;
        EXPECT_EQ(plan.final_range.to, 98) << c.n;
    }
}

TEST(FusionPlan, BeyondFiftyBatchesEveryBatchSitsAtForty) {
    const FusionPlan plan = plan_fusion(2001);
    ASSERT_EQ(plan.batches.size(), 51u);
    for (std::size_t i = 0; i < plan.batches.size(); ++i) {
        EXPECT_EQ(plan.batches[i].size, i < 39 ? 39 : 40) << i;
        EXPECT_EQ(plan.batches[i].range.from, 40) << i;
        EXPECT_EQ(plan.batches[i].range.to, 40) << i;
    }
    EXPECT_EQ(plan.final_range.from, 40);
}
