#include "tool_runner/output_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tool_runner/chunk_progress.h"

// Only the tool's own lines count: what a line begins with, and for image names, exactly one of
// the run's images; an out-of-memory report in the tools' own words. A line split between reads
// is read whole, as soon as what it says is known.
TEST(ScanChunk, FindsTheToolsOwnLinesOnly) {
    const ToolMilestones milestones = {
        {"saving ", {"a0000.tif", "/s/fst-1/a0001.tif"}, 2, 500},
        {"enfuse: info: loading next image: ", {"/s/fst-1/a0000.tif", "./-x.tif"}, 2, 800},
        {"Optimizing Variables", {}, 4, 1000},
    };
    const std::string long_line(max_kept_line_bytes + 10, 'x');
    const struct {
        std::vector<std::string> chunks;
        std::vector<bool> named;
        bool out_of_memory;
    } cases[] = {
        {{"saving a0000.tif\n"}, {true, false, false}, false},
        {{"saving /s/fst-1/a0001.tif\r\n"}, {true, false, false}, false},
        {{"saving a0000.tif"}, {false, false, false}, false},  // may go on as "a0000.tiff"
        {{"saving a00", "00.tif\n"}, {true, false, false}, false},
        {{"x", "saving a0000.tif\n"}, {false, false, false}, false},
        {{"x\nsaving a0000.tif\n"}, {true, false, false}, false},
        {{"x\rsaving a0000.tif\n"}, {true, false, false}, false},
        {{"saving a0001.tif\n"}, {false, false, false}, false},  // not this run's
        {{"saving a0000.tiff\n"}, {false, false, false}, false},
        {{"loading a0000.tif\n"}, {false, false, false}, false},
        {{"remapping antenna01.tif\nsaving a0000.tif\n"}, {true, false, false}, false},
        {{"enfuse: info: loading next image: /s/fst-1/a0000.tif 1/1"}, {false, true, false}, false},
        {{"enfuse: info: loading next image: ./-x.tif 1/1\n"}, {false, true, false}, false},
        {{"enfuse: info: loading next image: /s/fst-1/a0000.tiff 1/1\n"},
         {false, false, false},
         false},
        {{"Optimizing Var", "iables\n"}, {false, false, true}, false},
        {{"Creating control points between Optimizing Variables 1.tif and b.tif\n"},
         {false, false, false},
         false},
        {{"enfuse: out of memory\n"}, {false, false, false}, true},
        {{"enfuse: std::bad_alloc"}, {false, false, false}, true},
        {{"out of memory"}, {false, false, false}, true},
        {{"terminate called after throwing an instance of 'std::bad_alloc'\n"},
         {false, false, false},
         true},
        {{"x\n  what():  std::bad_alloc\n"}, {false, false, false}, true},
        {{"ERROR: caught exception: std::bad_alloc\r\n"}, {false, false, false}, true},
        {{"ERROR: caught exception: bad allocation\n"}, {false, false, false}, true},
        {{"enfuse: bad allocation\n"}, {false, false, false}, true},
        {{"ERROR: caught exception: basic_string::_M_create\n"}, {false, false, false}, false},
        {{"loading ERROR: caught exception: std::bad_alloc.tif\n"}, {false, false, false}, false},
        {{"libgomp: Thread creation failed: Resource temporarily unavailable\n"},
         {false, false, false},
         true},
        {{"Out of memory\n"}, {false, false, false}, false},
        {{"Creating control points between /data/out of memory/a.tif and b.tif\n"},
         {false, false, false},
         false},
        {{"loading std::bad_alloc_3.tif\n"}, {false, false, false}, false},
        {{"x", "out of memory/a.tif and b.tif\n"}, {false, false, false}, false},
        {{std::string("saving a0000.tif\0\n", 18)}, {false, false, false}, false},
        {{long_line, "\nsaving a0000.tif\n"}, {true, false, false}, false},
        {{"saving ", long_line, "\n"}, {false, false, false}, false},
        {{""}, {false, false, false}, false},
    };
    for (const auto& c : cases) {
        LineInProgress line;
        std::vector<bool> named(milestones.size(), false);
        bool out_of_memory = false;
        for (const std::string& chunk : c.chunks) {
            const ChunkFindings findings = scan_chunk(milestones, chunk, line);
            for (std::size_t kind = 0; kind < named.size(); ++kind) {
                named[kind] = named[kind] || findings.named[kind];
            }
            out_of_memory = out_of_memory || findings.reports_out_of_memory;
        }
        const std::string shown = c.chunks.front().substr(0, 80);
        EXPECT_EQ(named, c.named) << shown;
        EXPECT_EQ(out_of_memory, c.out_of_memory) << shown;
    }
}

// A line is counted once, however many reads it takes to arrive.
TEST(ScanChunk, ALineSplitOverReadsCountsOnce) {
    const ToolMilestones milestones = {{"Optimizing Variables", {}, 4, 1000}};
    LineInProgress line;
    int chunks_naming = 0;
    // The beginning is complete with the second chunk, before any line end has come; the third and
    // fourth only lengthen the same line and must add nothing.
    for (const std::string chunk : {"Optimizing", " Variables", " again", " and again\n"}) {
        chunks_naming += scan_chunk(milestones, chunk, line).named[0] ? 1 : 0;
    }
    EXPECT_EQ(chunks_naming, 1);
}

TEST(ProgressValue, SpreadsTheRangeAndNeverPassesItsEnd) {
    // Values are rounded down: 1 of 3 in 40..98 is 40 + 58/3 = 59.3, so 59, and 3 of 51 in 10..98
    // is 10 + 264/51 = 15.2, so 15. A count above its total, such as 9 of 1, stays at the range's
    // end, and an empty range gives its one value.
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
        EXPECT_EQ(progress_value(c.range, {{"saving ", {}, c.total, 1000}}, {c.count}), c.value)
            << c.range.from << ".." << c.range.to << " " << c.count << "/" << c.total;
    }
}

// The numbers a kind's lines carry right after their start, where a later kind's phase follows
// them: read once the line is whole, however it is split; a line without a number, or with one
// too long to be the tool's, carries none; other kinds' lines carry none.
TEST(ScanChunk, ReadsTheNumbersThatForetellALaterPhase) {
    ToolMilestones milestones = {{"Number of good matches: ", {}, 10, 400},
                                 {"Creating control points", {}, 2, 400},
                                 {"after ", {}, 17, 500},
                                 {"saving ", {}, 3, 1000}};
    milestones[2].phase_from_numbers = {0, 0.01, 800, 400};
    const struct {
        std::vector<std::string> chunks;
        std::int64_t sum;
        int lines;
    } cases[] = {
        {{"Number of good matches: 8, bad matches: 4\n"}, 8, 1},
        {{"Number of good matches: 8, bad matches: 4\r\nNumber of good matches: 12, bad\n"}, 20, 2},
        {{"Number of good matches: 1", "7, bad matches: 0\n"}, 17, 1},
        {{"Number of good matches: ", "0\n"}, 0, 1},
        {{"Number of good matches: 999999999\n"}, 999'999'999, 1},
        // Cut by the end of the output: not whole, so not read.
        {{"Number of good matches: 8, bad matches: 4"}, 0, 0},
        {{"Number of good matches: x8\n"}, 0, 0},
        {{"Number of good matches: 1000000000\n"}, 0, 0},
        {{"Number of good matches: -3\n"}, 0, 0},
        {{"  Number of good matches: 8\n"}, 0, 0},
        {{"saving 5\nafter 3 iteration(s)\n"}, 0, 0},
    };
    for (const auto& c : cases) {
        LineInProgress line;
        NumbersSeen seen;
        for (const std::string& chunk : c.chunks) {
            const ChunkFindings findings = scan_chunk(milestones, chunk, line);
            for (std::size_t kind = 1; kind < milestones.size(); ++kind) {
                EXPECT_EQ(findings.numbers[kind].lines, 0) << kind;
            }
            seen.sum += findings.numbers[0].sum;
            seen.lines += findings.numbers[0].lines;
        }
        EXPECT_EQ(seen.sum, c.sum) << c.chunks.front();
        EXPECT_EQ(seen.lines, c.lines) << c.chunks.front();
    }
    // Where no later phase follows them, the same lines' numbers are not read.
    milestones[2].phase_from_numbers = {};
    LineInProgress line;
    EXPECT_TRUE(scan_chunk(milestones, "Number of good matches: 8, bad\n", line).numbers.empty());
}
