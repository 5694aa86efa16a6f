// Which fusions a series takes, batch by batch and level by level, and each fusion's range of
// the progress.

#include "pipeline/batch_plan.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "pipeline/tool_milestones.h"

namespace {

constexpr int fusion_start = 40;
constexpr int batched_share = 50;
constexpr int fusion_end = 98;

// The last count images of the level's image_count in that many balanced batches (sizes differ
// by at most one, the larger last). A batch of one image would be a whole fusion that rewrites one
// image: it goes on to the next level as it is.
void add_balanced_batches(FusionLevel& level, int image_count, int count, int batches) {
    for (int remaining = count, left = batches; left > 0; --left) {
        const int size = remaining / left;
        level.push_back(FusionBatch{image_count - remaining, size, {0, 0}, size == 1});
        remaining -= size;
    }
}

FusionLevel balanced_batches(int image_count, int largest) {
    FusionLevel level;
    add_balanced_batches(level, image_count, image_count, (image_count - 1) / largest + 1);
    return level;
}

// Where memory limits the fusions and a few of them can bring the level's images down to what
// one fusion takes, only those few are made and the other images go on to the last fusion as they
// are: every plan reads each image once and each batch image once more, so fewer fusions read
// fewer images. Those that go on come first, the fusions after them, balanced (the larger last),
// with the last fusion about as large as they are. Nothing where one level cannot do it.
std::optional<FusionLevel> level_before_the_last(int image_count, int fits) {
    // Each fusion of k images leaves k - 1 fewer: enough of them to leave no more than fit.
    const int batches = (image_count - 2) / (fits - 1);
    if (batches > fits) {
        return std::nullopt;
    }
    const int last_size = std::min(fits, (image_count + 2 * batches) / (batches + 1));
    const int fused = image_count + batches - last_size;
    FusionLevel level;
    for (int first = 0; first < image_count - fused; ++first) {
        level.push_back(FusionBatch{first, 1, {0, 0}, true});
    }
    add_balanced_batches(level, image_count, fused, batches);
    return level;
}

// A fusion's part of its range: an equal one, or one in proportion to its time by the cost model.
double share_of(const FusionBatch& batch, bool by_cost, double first_image_weight) {
    return batch.passes_on ? 0 : by_cost ? fusion_cost(batch.size, first_image_weight) : 1;
}

// Each fusion's range: the boundaries, not the widths, rounded, so that every fusion gets its
// exact share and progress moves through any number of them. An image that goes on as it is
// takes none.
void share_out(const std::vector<FusionBatch*>& fusions, int from, int to, bool by_cost,
               double first_image_weight = 1.0) {
    double total = 0;
    for (const FusionBatch* batch : fusions) {
        total += share_of(*batch, by_cost, first_image_weight);
    }
    double done = 0;
    const auto boundary = [&] {
        return from + static_cast<int>(std::lround((to - from) * done / total));
    };
    for (FusionBatch* batch : fusions) {
        const int start = boundary();
        done += share_of(*batch, by_cost, first_image_weight);
        batch->range = {start, boundary()};
    }
}

// A level's time by the cost model, its fusions side by side, up to that many at once, each
// started, in order, as soon as one before it has ended.
double level_time(const FusionLevel& level, double first_image_weight, int fusions_at_once) {
    std::vector<double> ends(static_cast<std::size_t>(std::max(fusions_at_once, 1)), 0.0);
    for (const FusionBatch& batch : level) {
        if (!batch.passes_on) {
            *std::min_element(ends.begin(), ends.end()) +=
                fusion_cost(batch.size, first_image_weight);
        }
    }
    return *std::max_element(ends.begin(), ends.end());
}

// The fusions of levels [first_level, end_level) in the plan's order.
std::vector<FusionBatch*> fusions_of(FusionPlan& plan, std::size_t first_level,
                                     std::size_t end_level) {
    std::vector<FusionBatch*> fusions;
    for (std::size_t i = first_level; i < end_level; ++i) {
        for (FusionBatch& batch : plan.levels[i]) {
            fusions.push_back(&batch);
        }
    }
    return fusions;
}

// The plan's levels: with fewest_fusions, a level before the last that fuses only what it must
// where it can (level_before_the_last); with first_batches, that many balanced batches first.
std::vector<FusionLevel> levels_of(int image_count, int fits, bool fewest_fusions,
                                   int first_batches = 0) {
    const int largest_batch = std::min(fits, BATCH_LIMIT);
    std::vector<FusionLevel> levels;
    int count = image_count;
    while (count > (levels.empty() ? largest_batch : fits)) {
        std::optional<FusionLevel> last_but_one;
        if (levels.empty() && first_batches > 0) {
            last_but_one = FusionLevel{};
            add_balanced_batches(*last_but_one, count, count, first_batches);
        } else if (fewest_fusions && fits < BATCH_LIMIT) {
            last_but_one = level_before_the_last(count, fits);
        }
        levels.push_back(last_but_one ? *last_but_one : balanced_batches(count, largest_batch));
        count = static_cast<int>(levels.back().size());
    }
    levels.push_back(FusionLevel{FusionBatch{0, count, {0, 0}, false}});
    return levels;
}

}  // namespace

FusionPlan plan_fusion(int image_count, int images_per_fusion, double first_image_weight,
                       int fusions_at_once) {
    // Fewer than two images a fusion would never end: pairs are the least that joins anything.
    const int fits = std::max(images_per_fusion, 2);
    FusionPlan plan{levels_of(image_count, fits, true)};
    // Fusions side by side: the fewest fusions may take longer, where the last must wait for
    // them and then fuse the images they passed on as well, and so may the fewest batches, where
    // their count leaves some at once idle (45 images, 15 a fusion, 2 at once: 3 fusions of 15
    // and then one of their 3 images take 33 of a fusion's images in time; 4 of 11 or 12 and then
    // one of the 4 batch images take 27). Of the counts of first batches up to the next whole
    // number of rounds, the one sooner done by the cost model; the fewest fusions where none is.
    if (fusions_at_once > 1 && fits < BATCH_LIMIT && image_count > fits) {
        const int fewest_batches = (image_count - 1) / fits + 1;
        const int rounds = (fewest_batches - 1) / fusions_at_once + 1;
        const int most_batches = std::min(rounds * fusions_at_once, image_count / 2);
        double best = plan_cost(plan, first_image_weight, fusions_at_once);
        for (int batches = fewest_batches; batches <= most_batches; ++batches) {
            FusionPlan balanced{levels_of(image_count, fits, false, batches)};
            const double time = plan_cost(balanced, first_image_weight, fusions_at_once);
            if (time < best) {
                best = time;
                plan = std::move(balanced);
            }
        }
    }

    // Where memory shaped the plan, the fusions differ in size and in number from the usual: each
    // takes the part of 40 to 98 its time takes. Otherwise the batches share 40 to 90 equally,
    // and what follows them the rest.
    const int unlimited_largest =
        std::max(std::min(image_count, BATCH_LIMIT), (image_count - 1) / BATCH_LIMIT + 1);
    // Side by side, a level takes the part its time takes as its fusions run, and each of them
    // its part of the level by its own time: their parts, which the line sums, then fill the
    // level's as its time goes by (with all of them in one part of 40 to 98, many small fusions
    // at once ran through most of it, and their join, as long as one of them, took its last
    // tenth).
    if (fits < unlimited_largest && fusions_at_once > 1) {
        double total = 0;
        for (const FusionLevel& level : plan.levels) {
            total += level_time(level, first_image_weight, fusions_at_once);
        }
        double done = 0;
        const auto boundary = [&] {
            return fusion_start +
                   static_cast<int>(std::lround((fusion_end - fusion_start) * done / total));
        };
        for (std::size_t level = 0; level < plan.levels.size(); ++level) {
            const int from = boundary();
            done += level_time(plan.levels[level], first_image_weight, fusions_at_once);
            share_out(fusions_of(plan, level, level + 1), from, boundary(), true,
                      first_image_weight);
        }
    } else if (fits < unlimited_largest) {
        share_out(fusions_of(plan, 0, plan.levels.size()), fusion_start, fusion_end, true,
                  first_image_weight);
    } else if (plan.levels.size() > 1) {
        share_out(fusions_of(plan, 0, 1), fusion_start, fusion_start + batched_share, false);
        share_out(fusions_of(plan, 1, plan.levels.size()), fusion_start + batched_share, fusion_end,
                  false);
    } else {
        share_out(fusions_of(plan, 0, 1), fusion_start, fusion_end, false);
    }
    return plan;
}

int largest_fusion(const FusionPlan& plan) {
    int largest = 0;
    for (const FusionLevel& level : plan.levels) {
        for (const FusionBatch& batch : level) {
            largest = std::max(largest, batch.passes_on ? 0 : batch.size);
        }
    }
    return largest;
}

double plan_cost(const FusionPlan& plan, double first_image_weight, int fusions_at_once) {
    double time = 0;
    for (const FusionLevel& level : plan.levels) {
        time += level_time(level, first_image_weight, fusions_at_once);
    }
    return time;
}
