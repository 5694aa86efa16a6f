// For any series of 1 to 5000 images: the batches cover the series in order, differ in size by at
// most one with the larger ones last, and none holds more than the limit; and the progress lines
// of the whole run never go back and stay within 0 to 100.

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

// Every progress line of a run, as each tool names each of its images once.
void append_run(std::vector<int>& lines, StageRange range, int total) {
    for (int count = 1; count <= total; ++count) {
        lines.push_back(progress_value(range, count, total));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int images = (data[0] << 8 | data[1]) % 5000 + 1;
    const FusionPlan plan = plan_fusion(images);

    std::vector<int> lines;
    append_run(lines, {0, 40}, images);
    int next_first = 0;
    for (std::size_t i = 0; i < plan.batches.size(); ++i) {
        const FusionBatch& batch = plan.batches[i];
        require(batch.first == next_first);
        require(batch.size >= 1 && batch.size <= BATCH_LIMIT);
        if (i > 0) {
            const int growth = batch.size - plan.batches[i - 1].size;
            require(growth == 0 || growth == 1);
        }
        next_first += batch.size;
        append_run(lines, batch.range, batch.size);
    }
    require(plan.batches.empty() ? images <= BATCH_LIMIT : next_first == images);
    const int final_images = plan.batches.empty() ? images : static_cast<int>(plan.batches.size());
    append_run(lines, plan.final_range, final_images);
    lines.push_back(100);

    require(std::is_sorted(lines.begin(), lines.end()));
    require(lines.front() >= 0 && lines.back() == 100);
    return 0;
}
