#include "pipeline/aligner_memory.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * 1024;

const ImageShape frame_1600x1200{1600, 1200, 3, 8};

}  // namespace

// The aligner's address space on one thread, as measured (peak VmPeak, -s 2): the model stays
// within a tenth of it.
TEST(AlignerMemory, OneThreadFollowsTheMeasuredPeaks) {
    const struct {
        ImageShape frame;
        double measured_mib;
    } cases[] = {
        {{1200, 800, 3, 8}, 69.1},   {frame_1600x1200, 78.3},      {{3000, 2000, 3, 8}, 107.7},
        {{4000, 3000, 3, 8}, 168.0}, {{2400, 1600, 3, 16}, 137.0}, {{6000, 4000, 3, 16}, 487.6},
    };
    for (const auto& c : cases) {
        const double modelled = static_cast<double>(aligner_one_thread_address_space(c.frame)) /
                                static_cast<double>(mib);
        EXPECT_NEAR(modelled, c.measured_mib, c.measured_mib * 0.1) << c.frame.width;
    }
}

// Without a limit, a thread for each CPU and a heap for each thread. Under one, the heaps that fit
// with room to spare, shared (measured on 8 x 1600x1200 under ulimit -v 250000: 15 threads with
// a heap each abort; 8 take 217 s; 4 take 10.6 s against 5.8 s with two heaps; 2 with a heap
// each take 5.9 s, as without the limit); and no more threads than their stacks leave room for.
TEST(AlignerMemory, UnderAnAddressSpaceLimitThreadsShareTheHeapsThatFit) {
    const struct {
        std::optional<ImageShape> frame;
        std::optional<std::uint64_t> limit_kib;
        unsigned cpus;
        unsigned threads;
        unsigned heaps;
    } cases[] = {
        {frame_1600x1200, std::nullopt, 15, 15, 0},
        {frame_1600x1200, 250000, 15, 15, 1},
        {frame_1600x1200, 250000, 8, 8, 1},
        {frame_1600x1200, 250000, 4, 4, 2},
        {frame_1600x1200, 250000, 2, 2, 0},
        {frame_1600x1200, 400000, 15, 15, 2},
        {frame_1600x1200, 4000000, 15, 15, 0},
        {frame_1600x1200, 100000, 15, 2, 1},  // the stacks of two fit, no further heap
        {frame_1600x1200, 50000, 15, 1, 0},   // not even one thread's measure: one thread
        {ImageShape{6000, 4000, 3, 16}, 600000, 15, 9, 1},
        {std::nullopt, 600000, 15, 9, 1},  // an unknown frame counts as 24 MP at 16 bits
    };
    for (const auto& c : cases) {
        const AlignerThreads plan = aligner_threads(
            c.frame, c.limit_kib ? std::optional<std::uint64_t>(*c.limit_kib * kib) : std::nullopt,
            c.cpus);
        const std::string trace = std::to_string(c.frame ? c.frame->width : 0) + ", " +
                                  std::to_string(c.limit_kib.value_or(0)) + " KiB, " +
                                  std::to_string(c.cpus) + " CPUs";
        EXPECT_EQ(plan.threads, c.threads) << trace;
        EXPECT_EQ(plan.heaps, c.heaps) << trace;
    }
}
