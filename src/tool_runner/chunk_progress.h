#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tool_runner/last_line.h"
#include "tool_runner/output_scan.h"

// How a tool's output is read, on every platform: a pass at least every poll interval, each taking
// what the pipe holds in reads of up to pass_read_size bytes (one system call each, where a
// flooding tool would otherwise cost one per chunk), and scanning it as consecutive chunks of at
// most chunk_size bytes: the chunks that reads of chunk_size bytes would have given.
constexpr int poll_interval_ms = 50;
constexpr std::size_t chunk_size = 246;
// A whole number of chunks (about 64 KiB), so that a read that fills it ends where a chunk ends.
constexpr std::size_t pass_read_size = chunk_size * 266;

// The share of the 0 to 100 scale that one tool run spreads its progress lines over.
struct StageRange {
    int from;
    int to;
};

// Where in the range the milestones seen so far put the run: the furthest point any kind has
// reached, a kind's count capped at what was expected so that a tool saying more than expected
// never pushes progress past the end of its range (and one whose lines start its work counted
// once the work is done). Whole numbers, rounded down.
int progress_value(StageRange range, const ToolMilestones& milestones,
                   const std::vector<int>& counts);

// What one tool run has seen of its output so far.
struct RunProgress {
    StageRange range;
    ToolMilestones milestones;
    std::vector<int> counts;  // per milestone, the chunks that named it
    LineInProgress line;
    LastLine last_line;
};

RunProgress start_run_progress(StageRange range, ToolMilestones milestones);

// Scans one chunk of the tool's output, counts each milestone it names once, and prints the
// progress line when that moves the run on. Nothing after the chunk's end is scanned. Returns true
// when the chunk reports that the tool ran out of memory.
bool handle_chunk(RunProgress& progress, std::string_view chunk);

// Keeps the last line of what one read gave and hands it to handle_chunk in consecutive chunks of
// at most chunk_size bytes.
// Returns true at the first chunk that reports the tool ran out of memory; the rest is not
// scanned, as it would not have been read.
bool handle_output(RunProgress& progress, std::string_view output);
