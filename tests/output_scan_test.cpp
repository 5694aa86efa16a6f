#include "tool_runner/output_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "tool_runner/chunk_progress.h"

TEST(ScanChunk, FindsImageNamesAndMemoryFailuresAnywhere) {
    const OutputPatterns patterns = compile_output_patterns();
    const struct {
        std::string chunk;
        bool names_image;
        bool out_of_memory;
    } cases[] = {
        {"saving a0000.tif\n", true, false},
        {"enfuse: info: loading next image: /s/b7.tif 1/1", true, false},
        {"a0000.tif a0001.tif", true, false},
        {"a1.tif", true, false},
        {"a10000.tif", false, false},
        {"a000\n.tif", false, false},
        {"a000\r.tif", false, false},
        {"A0000.tif", false, false},
        {"f0.tif", false, false},
        {"a0000xtif", true, false},
        {"a0000.ti", false, false},
        {"enfuse: out of memory", false, true},
        {"Out of memory", false, false},
        {"terminate called after throwing an instance of 'std::bad_alloc'", false, true},
        {"saving a0002.tif\nout of memory", true, true},
        {std::string("a0\0.tif\0\0", 9), false, false},
        {std::string("\0\0a0001.tif", 11), true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const ChunkFindings findings = scan_chunk(patterns, c.chunk);
        EXPECT_EQ(findings.names_image, c.names_image) << c.chunk;
        EXPECT_EQ(findings.reports_out_of_memory, c.out_of_memory) << c.chunk;
    }
}

TEST(ProgressValue, SpreadsTheRangeAndNeverPassesItsEnd) {
    const struct {
        StageRange range;
        int count;
        int total;
        int value;
    } cases[] = {
        {{0, 40}, 1, 3, 13},  {{0, 40}, 2, 3, 26},   {{0, 40}, 3, 3, 40},   {{40, 98}, 1, 3, 59},
        {{40, 98}, 3, 3, 98}, {{0, 40}, 4, 3, 40},   {{0, 40}, 9, 1, 40},   {{40, 40}, 5, 39, 40},
        {{40, 90}, 1, 2, 65}, {{10, 98}, 1, 51, 11}, {{10, 98}, 3, 51, 15}, {{0, 40}, 1, 2001, 0},
    };
    for (const auto& c : cases) {
        // One kind of milestone over the whole run: the images named.
        EXPECT_EQ(progress_value(c.range, {{"", c.total, 1000}}, {c.count}), c.value)
            << c.range.from << ".." << c.range.to << " " << c.count << "/" << c.total;
    }
}
