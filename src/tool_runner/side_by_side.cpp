// The bookkeeping of tools run side by side, the same on every platform.

#include "tool_runner/side_by_side.h"

#include <algorithm>

#include "tool_runner/host_lines.h"

namespace {

void write_line_for_all(const SideBySide& side_by_side) {
    if (runs_beside(side_by_side) <= 1) {
        return;  // each run wrote the line itself
    }
    int value = side_by_side.runs.front().range.from;
    for (std::size_t index = 0; index < side_by_side.runs.size(); ++index) {
        value += std::max(side_by_side.reached[index] - side_by_side.runs[index].range.from, 0);
    }
    if (value > side_by_side.runs.front().range.from) {
        write_progress_line(value);
    }
}

}  // namespace

SideBySide start_side_by_side(const std::vector<ToolRun>& runs, std::size_t at_once,
                              const ToolEnded& ended) {
    SideBySide side_by_side{runs, std::clamp<std::size_t>(at_once, 1, most_tools_at_once), ended,
                            std::vector<ToolEnding>(runs.size(), ToolEnding{}),
                            std::vector<int>(runs.size(), 0)};
    for (std::size_t index = 0; index < runs.size(); ++index) {
        side_by_side.reached[index] = runs[index].range.from;
    }
    return side_by_side;
}

int runs_beside(const SideBySide& side_by_side) {
    return static_cast<int>(std::min(side_by_side.at_once, side_by_side.runs.size()));
}

bool may_start_another(const SideBySide& side_by_side, std::size_t running) {
    return side_by_side.going_on && side_by_side.next < side_by_side.runs.size() &&
           running < side_by_side.at_once;
}

void record_ending(SideBySide& side_by_side, std::size_t index, ToolEnding ending) {
    side_by_side.reached[index] = side_by_side.runs[index].range.to;
    side_by_side.endings[index] = std::move(ending);
    if (!side_by_side.ended(index, side_by_side.endings[index])) {
        side_by_side.going_on = false;
    }
    if (side_by_side.going_on) {
        write_line_for_all(side_by_side);
    }
}

void record_stopped(SideBySide& side_by_side, std::size_t index, ToolEnding::How how) {
    side_by_side.endings[index] = ToolEnding{how, 0};
}

void record_unstarted(SideBySide& side_by_side, ToolEnding::How how) {
    for (; side_by_side.next < side_by_side.runs.size(); ++side_by_side.next) {
        record_stopped(side_by_side, side_by_side.next, how);
    }
}

void show_side_by_side(SideBySide& side_by_side, std::size_t index, const RunProgress& progress) {
    if (runs_beside(side_by_side) <= 1 || progress.shown <= side_by_side.reached[index]) {
        return;
    }
    side_by_side.reached[index] = progress.shown;
    write_line_for_all(side_by_side);
}

ToolEnding run_tool(const ToolRun& run) {
    return run_tools_side_by_side({run}, 1, [](std::size_t, const ToolEnding&) { return true; })
        .front();
}
