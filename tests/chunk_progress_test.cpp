#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner/chunk_progress.h"

namespace {

struct Outcome {
    std::string progress_lines;
    bool out_of_memory;
    int count;
};

// What the run prints and finds when the output arrives in reads of read_size bytes (each read
// taking read_size bytes while the pipe holds more), as the platform runners hand it over.
Outcome read_in_pieces(const std::string& output, std::size_t read_size) {
    std::ostringstream printed;
    std::streambuf* const standard_output = std::cout.rdbuf(printed.rdbuf());
    RunProgress progress = start_run_progress(StageRange{0, 40}, {{"saving ", {}, 100, 1000}});
    bool out_of_memory = false;
    for (std::size_t start = 0; start < output.size() && !out_of_memory; start += read_size) {
        out_of_memory = handle_output(progress, std::string_view(output).substr(start, read_size));
    }
    std::cout.rdbuf(standard_output);
    return Outcome{printed.str(), out_of_memory, progress.counts[0]};
}

}  // namespace

// One large read gives exactly what reads of one chunk each gave: the same chunks, so the same
// names counted and missed (and so the same progress values), and the same stop at an
// out-of-memory report.
TEST(ChunkProgress, LargeReadsScanTheChunksThatChunkSizedReadsWouldHaveGiven) {
    std::string output;
    for (int i = 0; i < 400; ++i) {
        output += "saving a" + std::to_string(1000 + i) + ".tif, and a line of chatter\n";
    }
    // A line split where a chunk ends, which neither chunk holds whole.
    const std::size_t to_boundary = chunk_size - output.size() % chunk_size;
    std::string split(to_boundary + chunk_size * 40 - 4, '.');
    split += "\nsaving a0042.tif\n";
    const std::string with_split = output + split + std::string(600, '-') + "\n";
    const std::string with_stop = with_split + "std::bad_alloc\n" + output;

    for (const std::string& text : {output, with_split, with_stop}) {
        const Outcome by_chunk = read_in_pieces(text, chunk_size);
        EXPECT_GT(by_chunk.count, 0);
        // Reads that fill the buffer, and one read of all.
        for (const std::size_t read_size : {pass_read_size, chunk_size * 3, text.size()}) {
            const Outcome large = read_in_pieces(text, read_size);
            EXPECT_EQ(large.out_of_memory, by_chunk.out_of_memory) << read_size;
            EXPECT_EQ(large.count, by_chunk.count) << read_size;
        }
    }
    EXPECT_TRUE(read_in_pieces(with_stop, pass_read_size).out_of_memory);
    // Each chunk counts once however many lines name a milestone, and the split line once, read
    // whole.
    EXPECT_EQ(read_in_pieces(with_split, pass_read_size).count,
              read_in_pieces(output, pass_read_size).count + 1);
}

// Each kind's lines spread over its share of the run, after the kinds before it; the furthest
// kind reached sets the value, so a kind that says less than expected costs nothing once a later
// one comes, and one that says more stops at the end of its share.
TEST(ChunkProgress, MilestonesMoveProgressThroughTheirSharesOfTheRange) {
    const ToolMilestones milestones = {
        {"pair", {}, 2, 400}, {"step", {}, 4, 600}, {"saving ", {}, 4, 1000}};
    const struct {
        StageRange range;
        std::vector<int> counts;
        int value;
    } cases[] = {
        {{0, 40}, {0, 0, 0}, 0},   {{0, 40}, {1, 0, 0}, 8},   {{0, 40}, {2, 0, 0}, 16},
        {{0, 40}, {2, 2, 0}, 20},  {{0, 40}, {9, 0, 0}, 16},  {{0, 40}, {1, 0, 2}, 32},
        {{0, 40}, {2, 4, 4}, 40},  {{0, 40}, {2, 4, 9}, 40},  {{40, 98}, {1, 0, 0}, 51},
        {{40, 98}, {2, 4, 3}, 92}, {{90, 98}, {0, 1, 0}, 93}, {{40, 41}, {2, 4, 3}, 40},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_value(c.range, milestones, c.counts), c.value)
            << c.range.from << ".." << c.range.to << ": " << c.counts[0] << " " << c.counts[1]
            << " " << c.counts[2];
    }
    // A kind that a run cannot print (no pairs in one frame) never divides by zero.
    EXPECT_EQ(progress_value({0, 40}, {{"pair", {}, 0, 400}, {"saving ", {}, 1, 1000}}, {3, 1}),
              40);
}

// A pair's control points count once they are done: when the next pair starts, or a later kind
// of work.
TEST(ChunkProgress, WorkThatALineStartsCountsOnceItIsDone) {
    const ToolMilestones milestones = {{"pair", {}, 3, 600, true}, {"saving ", {}, 2, 1000}};
    const struct {
        std::vector<int> counts;
        int value;
    } cases[] = {
        {{0, 0}, 0}, {{1, 0}, 0}, {{2, 0}, 20}, {{3, 0}, 40}, {{1, 1}, 80}, {{3, 2}, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_value({0, 100}, milestones, c.counts), c.value)
            << c.counts[0] << " " << c.counts[1];
    }
    // Work that counts half as it starts (an image loading): half a line's share at once, but
    // never more than most_points_for_work_begun (5) of the bar.
    const ToolMilestones loading = {{"load", {}, 20, 800, true, true}, {"end", {}, 1, 1000}};
    EXPECT_EQ(progress_value({0, 100}, loading, {1, 0}), 2);
    EXPECT_EQ(progress_value({0, 100}, loading, {2, 0}), 6);
    EXPECT_EQ(progress_value({0, 100}, loading, {20, 1}), 100);
    const ToolMilestones large = {{"load", {}, 2, 800, true, true}, {"end", {}, 1, 1000}};
    EXPECT_EQ(progress_value({0, 100}, large, {1, 0}), 5);
    EXPECT_EQ(progress_value({0, 100}, large, {2, 0}), 45);
    EXPECT_EQ(progress_value({40, 98}, large, {2, 0}), 68);  // 23 done, 5 begun
    EXPECT_EQ(progress_value({40, 43}, large, {1, 0}), 40);  // half of a turn of 1.2 points
    EXPECT_EQ(progress_value({0, 100}, large, {2, 1}), 100);
}

// Two kinds that end at the same time spread over the same work (a pair's grid cells, and the
// pairs), the further of them counting.
TEST(ChunkProgress, KindsThatEndTogetherShareTheirTime) {
    const ToolMilestones milestones = {
        {"cell", {}, 10, 400}, {"pair", {}, 2, 400, true, true}, {"saving ", {}, 4, 1000}};
    const struct {
        std::vector<int> counts;
        int value;
    } cases[] = {
        {{5, 0, 0}, 20}, {{0, 2, 0}, 25}, {{5, 1, 0}, 20}, {{10, 2, 0}, 40}, {{0, 0, 2}, 70},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_value({0, 100}, milestones, c.counts), c.value)
            << c.counts[0] << " " << c.counts[1] << " " << c.counts[2];
    }
}

// A frame's turn of work announced by three lines (its loading, remapping and saving begin): each
// kind counts the turns before its last line and its own turn up to where that line comes.
TEST(ChunkProgress, LinesThatComePartWayThroughATurnCountUpToThere) {
    const ToolMilestones milestones = {{"optimiser", {}, 1, 200},
                                       {"loading ", {}, 2, 1000, false, false, 0},
                                       {"remapping ", {}, 2, 1000, false, false, 100},
                                       {"saving ", {}, 2, 1000, false, false, 800},
                                       {"written", {}, 1, 1000}};
    const struct {
        std::vector<int> counts;
        int value;
    } cases[] = {
        {{1, 1, 0, 0, 0}, 20},
        {{1, 1, 1, 0, 0}, 24},
        {{1, 1, 1, 1, 0}, 52},
        {{1, 2, 1, 1, 0}, 60},
        {{1, 2, 2, 2, 0}, 92},
        {{1, 2, 2, 2, 1}, 100},
        // A version that prints only the saving lines.
        {{1, 0, 0, 1, 0}, 52},
        {{1, 0, 0, 5, 0}, 92},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_value({0, 100}, milestones, c.counts), c.value)
            << c.counts[1] << " " << c.counts[2] << " " << c.counts[3];
    }
}

// Between the tool's lines the value moves at the pace of the work done so far, from where the
// run was shown when the milestones last moved it, and stops short of what the next line would
// say.
TEST(ChunkProgress, BetweenLinesTheValueMovesWithTime) {
    using std::chrono::milliseconds;
    const ToolMilestones milestones = {{"pair", {}, 2, 400, true, true}, {"saving ", {}, 4, 1000}};
    const ProgressClock::time_point start{};
    const struct {
        StageRange range;
        std::vector<int> counts;
        int moved_at_ms;  // when the milestones last moved the run
        int quiet_since_ms;
        int now_ms;
        int value;
        double earlier_points_per_second = 0;   // the pace of the tool runs before
        int shown_when_moved = -1;              // the last line then
        double foretold_points_per_second = 0;  // the cost model's, at the runs' speed
    } cases[] = {
        // One pair done and the next begun (the milestones say 25, 20 of it done and 5 begun) in
        // 2 s: 10 a second, on from 25, which is shown.
        {{0, 100}, {2, 0}, 2000, 2000, 3000, 35},
        {{0, 100}, {2, 0}, 2000, 2000, 3500, 40},
        {{0, 100}, {2, 0}, 2000, 2000, 60000, 54},  // one line would say 55
        {{40, 98}, {2, 0}, 2000, 2000, 3500, 65},
        {{0, 100}, {2, 2}, 2000, 1500, 2100, 73},  // 70 done, 35 a second; the next says 85
        {{0, 100}, {2, 2}, 2000, 2000, 3000, 84},
        // Shown above its milestones (56; a fusion tried again after the first one ran out of
        // memory showed 60): on from 60, never climbing unseen below it.
        {{40, 98}, {2, 0}, 2000, 1500, 2300, 61, 0, 60},
        {{40, 98}, {2, 0}, 2000, 1500, 3000, 65, 0, 60},
        // Only begun (5 for a pair, the most a line that begins work shows): the pace of the runs
        // before, if any, from 5.
        {{0, 100}, {1, 0}, 2000, 2000, 60000, 5},
        {{0, 100}, {1, 0}, 2000, 2000, 3000, 7, 2.0},
        {{0, 100}, {1, 0}, 2000, 2000, 8000, 17, 2.0},
        {{0, 100}, {1, 0}, 2000, 2000, 60000, 24, 2.0},  // the next line says 25
        // The pace the cost model foretells serves before the bar's own, up to the same bound.
        {{0, 100}, {1, 0}, 2000, 2000, 3000, 15, 2.0, -1, 10.0},
        {{0, 100}, {1, 0}, 2000, 2000, 3000, 15, 0, -1, 10.0},
        {{0, 100}, {1, 0}, 2000, 2000, 60000, 24, 2.0, -1, 10.0},
        // That pace is known from the run's start (a fusion's large first image may take less
        // than a second): 5 and a point.
        {{0, 100}, {1, 0}, 300, 300, 800, 6, 2.0},
        // No pace yet: too early in the run for its own, or a line just written.
        {{0, 100}, {2, 0}, 200, 200, 900, 0},
        {{0, 100}, {2, 0}, 2000, 3400, 3500, 0},
        // Every line said: nothing left to estimate.
        {{0, 100}, {2, 4}, 2000, 2000, 60000, 0},
    };
    for (const auto& c : cases) {
        RunPace pace;
        pace.started = start;
        pace.moved_at = start + milliseconds(c.moved_at_ms);
        pace.quiet_since = start + milliseconds(c.quiet_since_ms);
        pace.earlier_points_per_second = c.earlier_points_per_second;
        pace.shown_when_moved = c.shown_when_moved;
        pace.foretold_points_per_second = c.foretold_points_per_second;
        EXPECT_EQ(
            estimated_value(c.range, milestones, c.counts, pace, start + milliseconds(c.now_ms)),
            c.value)
            << c.counts[0] << " " << c.counts[1] << " at " << c.now_ms << " ms";
    }
}

// The model's seconds foretell a run's pace at the speed the runs before did the model's work:
// only runs that ran alone count, each as long as its own numbers had foretold it by its end.
TEST(ChunkProgress, TheModelForetellsARunsPaceAtTheSpeedOfTheRunsBefore) {
    using std::chrono::milliseconds;
    // Twice the model's speed: a fusion the model gives 2 s runs its 58 points in 1 s.
    EXPECT_DOUBLE_EQ(foretold_points_per_second({40, 98}, 2.0, 2.0), 58.0);
    EXPECT_DOUBLE_EQ(foretold_points_per_second({40, 98}, 4.0, 1.0), 14.5);
    EXPECT_EQ(foretold_points_per_second({40, 98}, 0.0, 2.0), 0.0);  // no model for the run
    EXPECT_EQ(foretold_points_per_second({40, 98}, 2.0, 0.0), 0.0);  // no run before

    ToolMilestones milestones = {
        {"Number of good matches: ", {}, 4, 400}, {"after ", {}, 2, 500}, {"saving ", {}, 2, 1000}};
    milestones[1].phase_from_numbers = {0, 1.0, 4, 2};
    const ProgressClock::time_point start{};
    const auto ended = [&](const char* output, int runs_beside, double modelled_seconds,
                           int took_ms) {
        std::ostringstream ignored;
        std::streambuf* const standard_output = std::cout.rdbuf(ignored.rdbuf());
        RunProgress progress =
            start_run_progress({0, 40}, milestones, runs_beside, modelled_seconds);
        handle_output(progress, output);
        std::cout.rdbuf(standard_output);
        progress.pace.started = start;
        return std::pair{progress, start + milliseconds(took_ms)};
    };
    ModelSpeed speed;
    EXPECT_EQ(model_seconds_per_second(speed), 0.0);
    // 10 model seconds in 5: twice as fast as the model's machine.
    auto [alone, at] = ended("saving a0000.tif\n", 1, 10.0, 5000);
    note_run_ended(speed, alone, at);
    EXPECT_DOUBLE_EQ(model_seconds_per_second(speed), 2.0);
    // Beside others, or without a model, a run says nothing of the speed.
    auto [beside, beside_at] = ended("saving a0000.tif\n", 2, 10.0, 1000);
    note_run_ended(speed, beside, beside_at);
    auto [unmodelled, unmodelled_at] = ended("saving a0000.tif\n", 1, 0.0, 1000);
    note_run_ended(speed, unmodelled, unmodelled_at);
    EXPECT_DOUBLE_EQ(model_seconds_per_second(speed), 2.0);
    // Its numbers foretold 600 per mille of optimiser where 100 were planned: 1500 of the plan,
    // 15 model seconds, in 15: now 25 in 20.
    auto [stretched, stretched_at] = ended(
        "Number of good matches: 100, bad matches: 0\nNumber of good matches: 200, bad "
        "matches: 0\n",
        1, 10.0, 15000);
    note_run_ended(speed, stretched, stretched_at);
    EXPECT_DOUBLE_EQ(model_seconds_per_second(speed), 25.0 / 20.0);
}

// A phase that follows numbers (the optimiser, the control points found) lasts as long as those
// seen foretell once enough have come: the phases before it keep their shares of one another, as
// do those after it, and the whole is spread over the run again.
TEST(ChunkProgress, APhaseThatFollowsNumbersTakesTheShareTheyForetell) {
    ToolMilestones planned = {{"Number of good matches: ", {}, 10, 400},
                              {"pair", {}, 2, 400, true, true},
                              {"after ", {}, 17, 500},
                              {"saving ", {}, 3, 1000}};
    // A quarter per mille of the plan for each number; 800 lines in the run, known after 400.
    planned[2].phase_from_numbers = {0, 0.25, 800, 400};
    const std::vector<int> planned_ends = {400, 400, 500, 1000};
    const struct {
        NumbersSeen seen;
        std::vector<int> ends;
    } cases[] = {
        {{1000, 399}, {400, 400, 500, 1000}},  // too few yet
        {{200, 400}, {400, 400, 500, 1000}},   // 400 foretold: as planned
        {{400, 400}, {364, 364, 545, 1000}},   // 800 foretold: 200 per mille of 1100
        {{1200, 800}, {333, 333, 583, 1000}},  // all come: 300 of 1200
        {{900, 900}, {356, 356, 556, 1000}},   // more lines than expected: all count
        {{0, 800}, {444, 444, 444, 1000}},     // none: no time at all
    };
    for (const auto& c : cases) {
        std::vector<NumbersSeen> numbers(planned.size());
        numbers[0] = c.seen;
        EXPECT_EQ(ends_for_numbers(planned, planned_ends, numbers), c.ends)
            << c.seen.sum << " in " << c.seen.lines;
    }
    // However many a tool claims, every phase keeps its order and the run ends at its end.
    std::vector<NumbersSeen> numbers(planned.size());
    numbers[0] = {INT64_MAX / 2, 400};
    const std::vector<int> flooded = ends_for_numbers(planned, planned_ends, numbers);
    EXPECT_EQ(flooded[0], 0);
    EXPECT_LE(flooded[2], 1000);
    EXPECT_EQ(flooded[3], 1000);
}

// The numbers come with the tool's lines, and the run's phases are revised as they arrive: from
// the plan until enough have come, then on each line that carries one.
TEST(ChunkProgress, PhasesAreRevisedAsTheNumbersCome) {
    ToolMilestones planned = {{"Number of good matches: ", {}, 4, 400},
                              {"pair", {}, 2, 400, true, true},
                              {"after ", {}, 2, 500},
                              {"saving ", {}, 2, 1000}};
    // A per mille of the plan for each number; four lines in the run, known after two.
    planned[2].phase_from_numbers = {0, 1.0, 4, 2};
    const struct {
        const char* output;
        int control_points_end;
        int optimiser_end;
    } steps[] = {
        {"pair\n", 400, 500},
        {"Number of good matches: 7, bad matches: 1\n", 400, 500},
        {"pair\nNumber of good matches: 29", 400, 500},             // not whole yet
        {"3, bad matches: 0\n", 267, 667},                          // 600 foretold: 600 of 1500
        {"Number of good matches: 0, bad matches: 2\n", 308, 615},  // 400 of 1300
        {"Number of good matches: 0, bad matches: 2\n", 333, 583},  // all: 300 of 1200
        {"after 1 iteration(s)\n", 333, 583},
    };
    std::ostringstream ignored;
    std::streambuf* const standard_output = std::cout.rdbuf(ignored.rdbuf());
    RunProgress progress = start_run_progress({0, 100}, planned);
    for (const auto& step : steps) {
        handle_output(progress, step.output);
        EXPECT_EQ(progress.milestones[0].ends_at, step.control_points_end) << step.output;
        EXPECT_EQ(progress.milestones[1].ends_at, step.control_points_end) << step.output;
        EXPECT_EQ(progress.milestones[2].ends_at, step.optimiser_end) << step.output;
        EXPECT_EQ(progress.milestones[3].ends_at, 1000);
    }
    std::cout.rdbuf(standard_output);
    EXPECT_EQ(progress.planned_ends, (std::vector<int>{400, 400, 500, 1000}));
    EXPECT_EQ(progress.numbers[0].sum, 300);
    EXPECT_EQ(progress.numbers[0].lines, 4);
}
