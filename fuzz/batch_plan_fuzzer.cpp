// For any series of 1 to 5000 images and any number of images one fusion can take: every level's
// batches cover its images in order, the images that go on as they are first, the fusions after
// them differing in size by at most one with the larger ones last, and none holds more than a
// fusion can take (nor more than the limit of aligned images); no fusion
// reads one image but a single input's; the last level is one fusion; and the progress lines of
// the whole run never go back and stay within 0 to 100.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pipeline/batch_plan.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Every progress line of a run, as each tool names each of its images once (its one milestone,
// across its whole range).
void append_run(std::vector<int>& lines, StageRange range, int total) {
    const ToolMilestones names_only = {{"saving ", {}, total, 1000}};
    for (int count = 1; count <= total; ++count) {
        lines.push_back(progress_value(range, names_only, {count}));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const int images = (data[0] << 8 | data[1]) % 5000 + 1;
    const int fits = data[2] == 0 ? unlimited_images : data[2] % 80 + 1;
    const FusionPlan plan = plan_fusion(images, fits);

    std::vector<int> lines;
    append_run(lines, {0, 40}, images);
    int count = images;
    for (std::size_t level = 0; level < plan.levels.size(); ++level) {
        const FusionLevel& batches = plan.levels[level];
        const int largest =
            level == 0 ? std::min(std::max(fits, 2), BATCH_LIMIT) : std::max(fits, 2);
        int next_first = 0;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            require(batches[i].first == next_first);
            require(batches[i].size >= 1 && batches[i].size <= largest);
            if (i > 0 && !batches[i - 1].passes_on) {
                const int growth = batches[i].size - batches[i - 1].size;
                require(!batches[i].passes_on && (growth == 0 || growth == 1));
            }
            next_first += batches[i].size;
            // An image that goes on as it is is never fused alone, and takes no progress.
            if (batches[i].passes_on) {
                require(batches[i].size == 1 && level + 1 < plan.levels.size());
                require(batches[i].range.from == batches[i].range.to);
                continue;
            }
            require(batches[i].size >= 2 || (images == 1 && level + 1 == plan.levels.size()));
            append_run(lines, batches[i].range, batches[i].size);
        }
        require(next_first == count);
        count = static_cast<int>(batches.size());
    }
    require(plan.levels.back().size() == 1);
    lines.push_back(100);

    require(std::is_sorted(lines.begin(), lines.end()));
    require(lines.front() >= 0 && lines.back() == 100);
    return 0;
}
