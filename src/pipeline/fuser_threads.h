#pragma once

// How many threads the fuser runs, chosen with the plan. Each thread beyond the first reserves a
// stack of its own, so under an address-space limit more threads leave room for fewer images a
// fusion, and a plan of more, smaller fusions; while more threads gain the fuser little (enfuse
// 4.2 does almost all of its work on one: about 1.14 times one thread's speed at best). The
// count whose plan the cost model finds fastest is taken: where memory does not bind, as many as
// the run may use.

#include "image_files/image_header.h"
#include "platform/memory_and_cpus/memory_budget.h"

// The fuser's speed with that many threads, as a multiple of its speed with one.
double fuser_speed_up(unsigned threads);

struct FuserThreads {
    unsigned threads = 1;
    int images_per_fusion = 1;  // the most one fusion then fits (a very large count: no limit)
};

// For a fusion stage of image_count images of that shape within the budget, with at most
// max_threads threads.
FuserThreads choose_fuser_threads(int image_count, const ImageShape& shape,
                                  const MemoryBudget& budget, unsigned max_threads,
                                  double first_image_weight);
