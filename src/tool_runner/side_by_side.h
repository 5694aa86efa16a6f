#pragma once

// What tools run side by side have come to, kept alike on every platform: which have ended and
// how, which is next, and the host's one line for them all.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "tool_runner/chunk_progress.h"
#include "tool_runner/tool_runner.h"

struct SideBySide {
    const std::vector<ToolRun>& runs;
    std::size_t at_once;
    const ToolEnded& ended;
    std::vector<ToolEnding> endings;
    std::vector<int> reached;  // per run, the furthest value in its own range
    std::size_t next = 0;      // the next run to start
    bool going_on = true;      // false once a run's end stopped the others
};

SideBySide start_side_by_side(const std::vector<ToolRun>& runs, std::size_t at_once,
                              const ToolEnded& ended);

// How many runs share the host's line: 1 where they follow one another alone.
int runs_beside(const SideBySide& side_by_side);

// Whether the next run may start while that many run.
bool may_start_another(const SideBySide& side_by_side, std::size_t running);

// A run ended on its own (or did not start): its share counts whole, and ended is told, which
// may stop the others.
void record_ending(SideBySide& side_by_side, std::size_t index, ToolEnding ending);

// A run stopped by us, or one never started, ends without ended being told.
void record_stopped(SideBySide& side_by_side, std::size_t index, ToolEnding::How how);
void record_unstarted(SideBySide& side_by_side, ToolEnding::How how);

// Notes where a running run's progress stands, and writes the host's line for all of them when
// that has risen.
void show_side_by_side(SideBySide& side_by_side, std::size_t index, const RunProgress& progress);

// The two steps of each pass, alike on every platform, over the platform's running tools (each
// with its run's index and its progress).

// Starts the runs that may start now: start(run, runs_beside, tool) starts the run's tool, or
// says why it could not.
template <typename Tool, typename Start>
void start_those_that_may(SideBySide& side_by_side, std::vector<Tool>& running, Start start) {
    while (may_start_another(side_by_side, running.size())) {
        Tool tool;
        tool.index = side_by_side.next++;
        const ToolRun& run = side_by_side.runs[tool.index];
        if (std::optional<ToolEnding> failed = start(run, runs_beside(side_by_side), tool)) {
            record_ending(side_by_side, tool.index, *failed);
        } else {
            running.push_back(std::move(tool));
        }
    }
}

// Looks at each running tool: look(tool) reads its output and gives its ending once it has
// ended, what it held let go; an ended tool leaves the running ones.
template <typename Tool, typename Look>
void look_at_each(SideBySide& side_by_side, std::vector<Tool>& running, Look look) {
    for (auto tool = running.begin(); tool != running.end();) {
        if (std::optional<ToolEnding> ending = look(*tool)) {
            if (ending->how == ToolEnding::How::exited && ending->code == 0) {
                note_run_ended(program_model_speed(), tool->progress, ProgressClock::now());
            }
            const std::size_t index = tool->index;
            tool = running.erase(tool);
            record_ending(side_by_side, index, std::move(*ending));
        } else {
            show_side_by_side(side_by_side, tool->index, tool->progress);
            ++tool;
        }
    }
}
