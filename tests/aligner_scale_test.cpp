#include "pipeline/aligner_scale.h"

#include <gtest/gtest.h>

// As measured with the real aligner: -s 2 aborts where the shorter side is below 640, -s 1 below
// 320.
TEST(AlignerScale, SmallFramesAlignAtASmallerScale) {
    const struct {
        std::uint32_t width;
        std::uint32_t height;
        int scale;
    } cases[] = {
        {6000, 4000, 2}, {1024, 768, 2}, {853, 640, 2}, {640, 853, 2}, {832, 624, 1},
        {1200, 600, 1},  {800, 600, 1},  {640, 480, 1}, {427, 320, 1}, {400, 300, 0},
        {320, 240, 0},   {2000, 300, 0}, {1, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aligner_scale(ImageShape{c.width, c.height, 3, 8}), c.scale)
            << c.width << "x" << c.height;
    }
    // A header that cannot be read: the scale for large frames, as ever.
    EXPECT_EQ(aligner_scale(std::nullopt), 2);
}
