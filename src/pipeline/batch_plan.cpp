#include "pipeline/batch_plan.h"

#include <algorithm>
#include <optional>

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

// Each fusion's range: the boundaries, not the widths, rounded, so that every fusion gets its
// exact share and progress moves through any number of them. An image that goes on as it is
// takes none.
void share_out(std::vector<FusionBatch*>& fusions, int from, int to) {
    int fused = 0;
    for (const FusionBatch* batch : fusions) {
        fused += batch->passes_on ? 0 : 1;
    }
    int done = 0;
    for (FusionBatch* batch : fusions) {
        const auto boundary = [&](int count) {
            return from + static_cast<int>((static_cast<long long>(to - from) * 2 * count + fused) /
                                           (2 * fused));
        };
        const int start = boundary(done);
        done += batch->passes_on ? 0 : 1;
        batch->range = {start, boundary(done)};
    }
}

}  // namespace

FusionPlan plan_fusion(int image_count, int images_per_fusion) {
    // Fewer than two images a fusion would never end: pairs are the least that joins anything.
    const int fits = std::max(images_per_fusion, 2);
    const int largest_batch = std::min(fits, BATCH_LIMIT);
    FusionPlan plan;
    int count = image_count;
    while (count > (plan.levels.empty() ? largest_batch : fits)) {
        std::optional<FusionLevel> last_but_one;
        if (fits < BATCH_LIMIT) {
            last_but_one = level_before_the_last(count, fits);
        }
        plan.levels.push_back(last_but_one ? *last_but_one
                                           : balanced_batches(count, largest_batch));
        count = static_cast<int>(plan.levels.back().size());
    }
    plan.levels.push_back(FusionLevel{FusionBatch{0, count, {0, 0}, false}});

    std::size_t level_index = 0;
    int from = fusion_start;
    if (plan.levels.size() > 1) {
        std::vector<FusionBatch*> first;
        for (FusionBatch& batch : plan.levels.front()) {
            first.push_back(&batch);
        }
        share_out(first, fusion_start, fusion_start + batched_share);
        from = fusion_start + batched_share;
        level_index = 1;
    }
    std::vector<FusionBatch*> later;
    for (std::size_t i = level_index; i < plan.levels.size(); ++i) {
        for (FusionBatch& batch : plan.levels[i]) {
            later.push_back(&batch);
        }
    }
    share_out(later, from, fusion_end);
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
