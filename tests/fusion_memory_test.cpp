#include "pipeline/fusion_memory.h"

#include "pipeline/batch_plan.h"
#include "pipeline/fuser_threads.h"
#include "pipeline/fusions_at_once.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t megabyte = 1 << 20;
constexpr std::uint64_t gigabyte = 1 << 30;

const ImageShape example{1600, 900, 4, 8};
const ImageShape camera_20_mp_16_bit{6000, 3375, 4, 16};
const ImageShape camera_45_mp_16_bit{8256, 5504, 4, 16};

}  // namespace

// The real enfuse's peaks, as measured (docs/memory.md): the model stays within a tenth above them
// and never much below.
TEST(FusionMemory, ModelFollowsTheMeasuredPeaks) {
    const struct {
        ImageShape shape;
        int images;
        double measured_mb;
    } cases[] = {
        // Aligned frames: the crop makes them a little smaller than the camera's.
        {{1584, 890, 4, 8}, 2, 92},     {{1584, 890, 4, 8}, 6, 141},
        {{1584, 890, 4, 16}, 6, 160},   {{2971, 1980, 4, 8}, 4, 425},
        {{2971, 1980, 4, 16}, 2, 369},  {{2971, 1980, 4, 16}, 6, 616},
        {{5941, 3341, 4, 16}, 2, 1208}, {{5941, 3341, 4, 16}, 6, 2041},
    };
    for (const auto& c : cases) {
        const double modelled = static_cast<double>(fusion_resident_bytes(c.shape, c.images)) /
                                static_cast<double>(megabyte);
        EXPECT_GT(modelled, c.measured_mb * 0.95) << c.shape.width << " x " << c.images;
        EXPECT_LT(modelled, c.measured_mb * 1.10) << c.shape.width << " x " << c.images;
    }
}

TEST(FusionMemory, ImagesOneFusionFitsTheTightestLimit) {
    const struct {
        ImageShape shape;
        MemoryBudget budget;
        unsigned threads;
        int fits;
    } cases[] = {
        // Nothing known limits it.
        {camera_20_mp_16_bit, {}, 8, std::numeric_limits<int>::max()},
        // A 16 GB laptop with 12 GB free: 20 MP frames by the dozen, 45 MP ones fewer.
        {camera_20_mp_16_bit, {12 * gigabyte, std::nullopt}, 8, 48},
        {camera_45_mp_16_bit, {12 * gigabyte, std::nullopt}, 8, 19},
        // The tighter of the two limits counts; the address space also holds each thread's
        // stack, more with more threads.
        {camera_20_mp_16_bit, {12 * gigabyte, 2 * gigabyte}, 8, 5},
        {example, {std::nullopt, 300 * megabyte}, 2, 16},
        {example, {std::nullopt, 300 * megabyte}, 8, 12},
        {example, {std::nullopt, 400 * megabyte}, 2, 25},
        // What ulimit -v leaves small frames with two threads: as many as the measured peaks fit
        // (1180x886: 12 at about 178 MB of 195 MB; 1576x1182: 9 at about 248 MB of 273 MB).
        {{1180, 886, 4, 8}, {std::nullopt, 200000 * 1024ull}, 2, 12},
        {{1576, 1182, 4, 8}, {std::nullopt, 280000 * 1024ull}, 2, 9},
        // Not even one: one, for the plan to try pairs.
        {camera_45_mp_16_bit, {gigabyte, std::nullopt}, 8, 1},
        {example, {std::nullopt, 100 * megabyte}, 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(images_one_fusion_fits(c.shape, c.budget, c.threads), c.fits)
            << c.shape.width << " pixels wide";
    }
}

// Pages still to be written out are worth writing out first only where the memory they hold
// back is what keeps a fusion from taking more images.
TEST(FusionMemory, WritingOutPaysWhereItFitsMoreImages) {
    const auto with = [](std::optional<std::uint64_t> resident,
                         std::optional<std::uint64_t> once_written_out) {
        MemoryBudget budget{resident, std::nullopt};
        budget.resident_once_written_out = once_written_out;
        return budget;
    };
    const struct {
        MemoryBudget budget;
        bool pays;
    } cases[] = {
        // 8 x 1600x1200 in a 260 MiB group, its aligned images not yet on disk: 4, then 8.
        {with(130 * megabyte, 250 * megabyte), true},
        {with(130 * megabyte, 131 * megabyte), false},
        {with(250 * megabyte, 250 * megabyte), false},
        {with(130 * megabyte, std::nullopt), false},
        {with(std::nullopt, std::nullopt), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writing_out_fits_more({1576, 1182, 4, 8}, c.budget, 2), c.pays)
            << (c.budget.resident ? *c.budget.resident : 0);
    }
}

// The address space the real enfuse reached (VmPeak) with its threads sharing one heap, as
// measured with one, two and four threads (docs/memory.md): what it fills and each thread's stack.
TEST(FusionMemory, AddressSpaceFollowsTheMeasuredPeaks) {
    const struct {
        ImageShape shape;
        int images;
        unsigned threads;
        double measured_mb;
    } cases[] = {
        {{783, 589, 4, 8}, 2, 2, 72},    {{1180, 886, 4, 8}, 4, 2, 120},
        {{1180, 886, 4, 8}, 8, 2, 152},  {{1576, 1182, 4, 8}, 4, 2, 177},
        {{1576, 1182, 4, 8}, 8, 2, 234}, {{1576, 1182, 4, 8}, 8, 1, 228},
        {{783, 589, 4, 8}, 8, 4, 110},   {{1576, 1182, 4, 8}, 8, 4, 250},
        {{2971, 1980, 4, 8}, 8, 2, 631},
    };
    for (const auto& c : cases) {
        const double modelled =
            static_cast<double>(fusion_address_space_bytes(c.shape, c.images, c.threads)) /
            static_cast<double>(megabyte);
        EXPECT_GT(modelled, c.measured_mb * 0.99) << c.shape.width << " x " << c.images;
        EXPECT_LT(modelled, c.measured_mb * 1.05) << c.shape.width << " x " << c.images;
    }
}

TEST(FusionMemory, MarginsAreProportions) {
    EXPECT_EQ(usable_resident(10 * gigabyte), 9 * gigabyte);
    EXPECT_EQ(usable_resident(100 * megabyte), 90 * megabyte);
    EXPECT_EQ(usable_address_space(100 * megabyte), 97 * megabyte);
    EXPECT_EQ(usable_address_space(0), 0u);
}

// Under an address-space limit each further thread of the fuser reserves a stack, room for fewer
// images a fusion; threads gain it little. The thread count is chosen with the plan, so that a
// series planned as one fusion on 2 CPUs is one fusion on 15 too, and where nothing binds the
// fuser runs as many threads as the run may use.
TEST(FuserThreads, ThreadsAreChosenWithThePlanSoThatACPUCountNeverSplitsAFusion) {
    const ImageShape aligned{1584, 1190, 4, 8};
    MemoryBudget held;
    held.address_space = 280000ull * 1024;
    for (const unsigned cpus : {2u, 15u, 32u}) {
        SCOPED_TRACE(cpus);
        const FuserThreads chosen = choose_fuser_threads(8, aligned, held, cpus, 1.0);
        EXPECT_EQ(plan_fusion(8, chosen.images_per_fusion).levels.size(), 1u);
        EXPECT_GE(chosen.threads, 1u);
        // The most threads that still fit the one fusion.
        EXPECT_GE(images_one_fusion_fits(aligned, held, chosen.threads), 8);
        EXPECT_TRUE(chosen.threads == cpus ||
                    images_one_fusion_fits(aligned, held, chosen.threads + 1) < 8);
        // On 2 CPUs both threads fit; as many threads as a larger machine has would split it.
        if (cpus == 2) {
            EXPECT_EQ(chosen.threads, 2u);
        } else {
            EXPECT_LT(images_one_fusion_fits(aligned, held, cpus), 8);
        }
    }
    const FuserThreads free = choose_fuser_threads(8, aligned, MemoryBudget{}, 15, 1.0);
    EXPECT_EQ(free.threads, 15u);
    EXPECT_EQ(plan_fusion(8, free.images_per_fusion).levels.size(), 1u);
    // Where even one thread cannot fit them all, the fewest fusions: one thread, if it fits more.
    MemoryBudget tight;
    tight.address_space = 160000ull * 1024;
    const FuserThreads squeezed = choose_fuser_threads(8, aligned, tight, 15, 1.0);
    EXPECT_EQ(squeezed.images_per_fusion, images_one_fusion_fits(aligned, tight, 1));
}

// A level's fusions side by side: as many as the CPUs, the fusions and the room for their peaks
// together allow, each on its share of the CPUs, never more threads than the plan chose.
TEST(FusionsAtOnce, AsManyAsTheCPUsAndTheMemoryHold) {
    constexpr std::uint64_t peak = 300 * megabyte;
    const struct {
        int fusions;
        unsigned cpus;
        unsigned planned_threads;
        std::optional<std::uint64_t> room;
        int at_once;
        unsigned threads_each;
    } cases[] = {
        {2, 15, 0, std::nullopt, 2, 7},    // a 45-frame series' two batches
        {3, 2, 0, std::nullopt, 2, 1},     // more fusions than CPUs
        {7, 15, 2, std::nullopt, 7, 2},    // the plan's threads, under an address-space limit
        {7, 15, 0, 4 * peak - 1, 3, 5},    // a memory group holds three of them
        {4, 15, 0, peak - 1, 1, 15},       // not even one more: one at a time
        {64, 64, 0, std::nullopt, 32, 2},  // at most 32 at once
        {5, 1, 0, std::nullopt, 1, 1},     // one CPU
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fusions) + " fusions, " + std::to_string(c.cpus) + " CPUs");
        const FusionsAtOnce chosen =
            fusions_at_once(c.fusions, c.cpus, c.planned_threads, c.room, peak);
        EXPECT_EQ(chosen.at_once, c.at_once);
        EXPECT_EQ(chosen.threads_each, c.threads_each);
    }
}
