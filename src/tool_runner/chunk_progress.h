#pragma once

#include <cstddef>
#include <string_view>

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

// Scans one chunk of the tool's output and prints a progress line when it names an image. Nothing
// after the chunk's end is scanned. Returns true when the chunk reports that the tool ran out of
// memory.
bool handle_chunk(RunProgress& progress, std::string_view chunk);

// Keeps the last line of what one read gave and hands it to handle_chunk in consecutive chunks of
// at most chunk_size bytes.
// Returns true at the first chunk that reports the tool ran out of memory; the rest is not
// scanned, as it would not have been read.
bool handle_output(RunProgress& progress, std::string_view output);
