/*
 * Pins down how the switch's text becomes on or off: leading white space, a plus sign and zeros
 * are passed over, and trailing letters ignored, but "10" is not one.
 */
#include <gtest/gtest.h>

#include "front_end/arguments.h"

TEST(GpuSwitch, ReadsALeadingZeroOrOneAndTreatsAnythingElseAsOff) {
    const struct {
        const char* text;
        bool gpu;
    } cases[] = {
        {"1", true},   {"0", false},   {" 1", true},    {"\t\n1", true}, {"1x", true},
        {"0x", false}, {"01", true},   {"2", false},    {"10", false},   {"-1", false},
        {"", false},   {"yes", false}, {"true", false}, {" ", false},    {"+1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_gpu_switch(c.text), c.gpu) << '"' << c.text << '"';
    }
}
