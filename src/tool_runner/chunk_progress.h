#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A line that starts a turn of work shows half the turn done (the middle of the time until the
// next line, where lines alone tell the time), but never more than this many points of the bar:
// a large frame's turn takes seconds, and the time moves the bar through it (a fusion of two
// 12 MP images showed a fifth of its range at its first image's first line).
constexpr int most_points_for_work_begun = 5;

// The least per mille of the run above what the counts reach that one more milestone line of
// some kind would reach, or -1 when no line could move the run on.
std::int64_t next_line_per_mille(StageRange range, const ToolMilestones& milestones,
                                 std::vector<int> counts);

// Between the tool's lines, which may be far apart (a large frame's loading, a pair's control
// points), progress moves with time: at the run's pace so far, from where the run was shown when
// the milestones last moved it (never climbing unseen below a value already shown), so that it
// comes to the next line's value when the pace says that line is due, and no further. It waits
// for the tool's first lines to give a pace (while they tell only of work begun, the pace of the
// tool runs before this one serves), and for a quiet spell, so that a tool that talks as it works
// is followed by its lines alone.
using ProgressClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds pace_known_after{1000};
constexpr std::chrono::milliseconds quiet_before_estimate{250};

struct RunPace {
    ProgressClock::time_point started;
    ProgressClock::time_point moved_at;     // when the milestones last moved the run
    std::int64_t reached = 0;               // per mille, where they put it
    std::int64_t done = 0;                  // per mille, the work they said was done
    ProgressClock::time_point quiet_since;  // when the last progress line was written
    int last_line = -1;
    int shown_when_moved = -1;             // the last progress line when the milestones moved it
    double earlier_points_per_second = 0;  // the bar's pace in the tool runs before this one
    // The pace the tools' cost model foretells for this run, at the speed the runs before did
    // the model's work on this machine (0: not known).
    double foretold_points_per_second = 0;
};

// The value the time gone by puts the run at: no less than where the milestones put it, and
// range.from while the time says nothing yet.
int estimated_value(StageRange range, const ToolMilestones& milestones,
                    const std::vector<int>& counts, const RunPace& pace,
                    ProgressClock::time_point now);

// Where each kind ends (per mille of the run): as planned, but with the phase of each kind that
// follows numbers (PhaseFromNumbers) as long as the numbers seen so far foretell, once enough have
// come; the phases before it keep their shares of one another, those after it theirs, and all are
// spread over the whole run again.
std::vector<int> ends_for_numbers(const ToolMilestones& milestones,
                                  const std::vector<int>& planned_ends,
                                  const std::vector<NumbersSeen>& numbers);

// What one tool run has seen of its output so far.
struct RunProgress {
    StageRange range;
    ToolMilestones milestones;         // their ends as ends_for_numbers has them now
    std::vector<int> planned_ends;     // where each kind ended as the run began
    std::vector<NumbersSeen> numbers;  // per milestone, of all its lines so far
    std::vector<int> counts;           // per milestone, the chunks that named it
    LineInProgress line;
    LineStarts line_starts;  // line_starts_of(milestones)
    LastLine last_line;
    RunPace pace;
    // Beside other runs (see run_tools_side_by_side), a run's values are not the host's line but
    // its own part of it: the furthest value it has reached, which the runner sums with theirs.
    // Alone (runs_beside 1), they are the host's line itself.
    int runs_beside = 1;
    int shown = -1;
    double modelled_seconds = 0;  // the run's length by the cost model (0: not known)
};

// runs_beside: how many tool runs share the host's line with this one, itself among them;
// modelled_seconds: the run's length by the tools' cost model, in the model's seconds.
RunProgress start_run_progress(StageRange range, ToolMilestones milestones, int runs_beside = 1,
                               double modelled_seconds = 0);

// The pace a run that the cost model gives modelled_seconds is foretold to move through its range
// at, on a machine that does model_seconds_per_second of the model's work a second: the tools'
// silences (the fuser's first image, loaded and weighed without a word) then move as the work
// does, where the bar's own pace so far (the aligner's 40 points) may be several times faster or
// slower than a fusion's 58. 0 where either is not known.
double foretold_points_per_second(StageRange range, double modelled_seconds,
                                  double model_seconds_per_second);

// How fast this machine does the work the tools' cost model foretells: the model's seconds of the
// tool runs that ran alone to their end, and the clock's.
struct ModelSpeed {
    double modelled_seconds = 0;
    double seconds = 0;
};
double model_seconds_per_second(const ModelSpeed& speed);  // 0 until a run has counted
ModelSpeed& program_model_speed();  // the program's, which start_run_progress foretells by

// Called as a tool run ends by exiting with status 0: a run alone whose length the model gave
// adds the model's seconds (as its own numbers foretold them by its end) and the clock's. Runs
// side by side, sharing the machine, do not count.
void note_run_ended(ModelSpeed& speed, const RunProgress& progress, ProgressClock::time_point now);

// The furthest value the run has shown: where it shares the line, its own; alone, the line's.
int shown_value(const RunProgress& progress);

// Scans one chunk of the tool's output, counts each milestone it names once, and prints the
// progress line when that moves the run on. Nothing after the chunk's end is scanned. Returns true
// when the chunk reports that the tool ran out of memory.
bool handle_chunk(RunProgress& progress, std::string_view chunk);

// Called after each pass over the tool's output: notes when the milestones moved the run and when
// a line was last written, and writes the value the time puts the run at when that has risen.
void advance_with_time(RunProgress& progress, ProgressClock::time_point now);

// Keeps the last line of what one read gave and hands it to handle_chunk in consecutive chunks of
// at most chunk_size bytes.
// Returns true at the first chunk that reports the tool ran out of memory; the rest is not
// scanned, as it would not have been read.
bool handle_output(RunProgress& progress, std::string_view output);
