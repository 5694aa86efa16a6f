// How many fusions run side by side, and with how many threads each.

#include "pipeline/fusions_at_once.h"

#include <algorithm>

#include "pipeline/fusion_memory.h"
#include "tool_runner/tool_runner.h"

FusionsAtOnce fusions_at_once(int fusions, unsigned cpus, unsigned planned_threads,
                              std::optional<std::uint64_t> room, std::uint64_t peak_each) {
    std::uint64_t at_once = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(std::max(fusions, 1)), std::max(cpus, 1u), most_tools_at_once});
    if (room) {
        at_once = std::min(at_once, *room / std::max<std::uint64_t>(peak_each, 1));
    }
    at_once = std::max<std::uint64_t>(at_once, 1);
    const unsigned share = std::max(1u, std::max(cpus, 1u) / static_cast<unsigned>(at_once));
    const unsigned planned = planned_threads > 0 ? planned_threads : std::max(cpus, 1u);
    return FusionsAtOnce{static_cast<int>(at_once), std::min(share, planned)};
}

int planned_fusions_at_once(int images, int images_per_fusion, const ImageShape& shape,
                            unsigned cpus, unsigned threads, const MemoryBudget& budget) {
    if (images_per_fusion >= images) {
        return 1;
    }
    return fusions_at_once(images, cpus, threads, usable_resident_room(budget),
                           fusion_resident_bytes(shape, images_per_fusion))
        .at_once;
}
