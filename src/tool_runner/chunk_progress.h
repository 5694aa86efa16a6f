#pragma once

#include <cstddef>
#include <string_view>

#include "tool_runner/last_line.h"
#include "tool_runner/output_scan.h"

// How a tool's output is read, on every platform: a pass at least every poll interval, each read
// into a zero-filled buffer and at most max_read_size bytes long.
constexpr int poll_interval_ms = 50;
constexpr std::size_t read_buffer_size = 256;
constexpr std::size_t max_read_size = 246;

// The share of the 0 to 100 scale that one tool run spreads its progress lines over.
struct StageRange {
    int from;
    int to;
};

// from + (to - from) * count / total in integer arithmetic, with count capped at total so that a
// tool naming more images than it was given never pushes progress past the end of its range.
int progress_value(StageRange range, int count, int total);

// What one tool run has seen of its output so far.
struct RunProgress {
    StageRange range;
    int total;
    int count;
    OutputPatterns patterns;
    LastLine last_line;
};

RunProgress start_run_progress(StageRange range, int total);

// Scans one chunk as read from the tool and prints a progress line when it names an image; keeps
// the last line.
// Returns true when the chunk reports that the tool ran out of memory.
bool handle_chunk(RunProgress& progress, std::string_view chunk);
