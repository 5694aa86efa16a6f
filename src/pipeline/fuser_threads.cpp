// The fuser's thread count, by the plan each count allows.

#include "pipeline/fuser_threads.h"

#include <algorithm>

#include "pipeline/batch_plan.h"
#include "pipeline/fusion_memory.h"

namespace {

// Measured on the real enfuse 4.2 with its idle threads waiting passively: 1.14 times one
// thread's speed at best on 15 CPUs, 1.22 on 2 (bench/fuser_threads.py); the lower is taken, so
// that a plan is never made worse for threads that may not pay.
constexpr double best_speed_up = 1.14;

}  // namespace

double fuser_speed_up(unsigned threads) {
    return threads > 1 ? best_speed_up : 1.0;
}

FuserThreads choose_fuser_threads(int image_count, const ImageShape& shape,
                                  const MemoryBudget& budget, unsigned max_threads,
                                  double first_image_weight) {
    FuserThreads best;
    double best_time = 0;
    for (unsigned threads = 1; threads <= std::max(max_threads, 1u); ++threads) {
        const int fits = images_one_fusion_fits(shape, budget, threads);
        // A fusion takes two images at least: a count that leaves room for fewer would fail.
        if (threads > 1 && image_count > 1 && fits < 2) {
            break;
        }
        const double time =
            plan_cost(plan_fusion(image_count, fits, first_image_weight), first_image_weight) /
            fuser_speed_up(threads);
        // Among plans as fast, the most threads.
        if (threads == 1 || time <= best_time) {
            best = FuserThreads{threads, fits};
            best_time = time;
        }
    }
    return best;
}
