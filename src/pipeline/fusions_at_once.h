#pragma once

// How many fusions of one level of the plan run side by side. They read images of their own and
// write images of their own, and enfuse does almost all of its work on one thread: a long
// series' batches, fused one after another, leave all but one CPU idle.

#include <cstdint>
#include <optional>

#include "image_files/image_header.h"
#include "platform/memory_and_cpus/memory_budget.h"

struct FusionsAtOnce {
    int at_once = 1;
    unsigned threads_each = 1;  // each fusion's share of the CPUs, at most what the plan chose
};

// For a level of that many fusions, on the CPUs the run may use, with the physical memory that
// the fusions may fill together (nothing where nothing limits it: an address-space limit holds
// each tool alone) and each fusion's planned peak in it: as many as there are CPUs and room for
// (each at least one CPU), and at most most_tools_at_once. planned_threads is the plan's thread
// count for one fusion (0: as many as the run may use).
FusionsAtOnce fusions_at_once(int fusions, unsigned cpus, unsigned planned_threads,
                              std::optional<std::uint64_t> room, std::uint64_t peak_each);

// How many of the fusions of a plan for images of that shape, images_per_fusion at most each,
// fusions_at_once would let run side by side on those CPUs within the budget: with room for
// only one at that size (memory shaped it), one; under an address-space limit, which holds each
// tool alone, as many as there are CPUs. One where every image fits one fusion.
int planned_fusions_at_once(int images, int images_per_fusion, const ImageShape& shape,
                            unsigned cpus, unsigned threads, const MemoryBudget& budget);
