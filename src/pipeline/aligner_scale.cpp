// The aligner's scale for a shape of frame.

#include "pipeline/aligner_scale.h"

#include <algorithm>

#include "pipeline/command_lines.h"

namespace {

// The aligner aborts when the frames, scaled down for finding control points, have a side shorter
// than about 160 pixels (measured: 640 aligns at scale 2 and 624 does not; 320 at scale 1 and 300
// does not; in landscape and portrait alike). Scale 0 aligns 320x240 as well.
constexpr std::uint32_t shorter_side_for_scale_2 = 640;
constexpr std::uint32_t shorter_side_for_scale_1 = 320;

}  // namespace

int aligner_scale(const std::optional<ImageShape>& shape) {
    if (!shape) {
        return default_aligner_scale;
    }
    const std::uint32_t shorter_side = std::min(shape->width, shape->height);
    if (shorter_side >= shorter_side_for_scale_2) {
        return default_aligner_scale;
    }
    return shorter_side >= shorter_side_for_scale_1 ? 1 : 0;
}
