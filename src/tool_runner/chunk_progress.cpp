#include "tool_runner/chunk_progress.h"

#include <algorithm>
#include <cstdint>

#include "tool_runner/host_lines.h"

int progress_value(StageRange range, const ToolMilestones& milestones,
                   const std::vector<int>& counts) {
    std::int64_t reached = 0;  // per mille of the run
    int kind_starts_at = 0;
    for (std::size_t kind = 0; kind < milestones.size(); ++kind) {
        const Milestone& milestone = milestones[kind];
        // In halves of a line's work.
        std::int64_t halves = 2 * std::int64_t{std::min(counts[kind], milestone.expected)};
        if (milestone.counts_once_done) {
            const bool later_seen = std::any_of(counts.begin() + static_cast<long>(kind) + 1,
                                                counts.end(), [](int later) { return later > 0; });
            const std::int64_t unfinished = milestone.half_at_start ? 1 : 2;
            halves = later_seen ? 2 * std::int64_t{milestone.expected}
                                : std::max<std::int64_t>(halves - unfinished, 0);
        }
        if (milestone.expected > 0 && halves > 0) {
            reached = std::max(reached, kind_starts_at + (milestone.ends_at - kind_starts_at) *
                                                             halves / (2 * milestone.expected));
        }
        kind_starts_at = milestone.ends_at;
    }
    return range.from + static_cast<int>((range.to - range.from) * reached / 1000);
}

RunProgress start_run_progress(StageRange range, ToolMilestones milestones) {
    std::vector<int> counts(milestones.size(), 0);
    LineInProgress line;
    line.named.assign(milestones.size(), false);
    return RunProgress{range, std::move(milestones), std::move(counts), std::move(line), {}};
}

bool handle_chunk(RunProgress& progress, std::string_view chunk) {
    const ChunkFindings findings = scan_chunk(progress.milestones, chunk, progress.line);
    bool named_any = false;
    for (std::size_t kind = 0; kind < progress.milestones.size(); ++kind) {
        if (findings.named[kind]) {
            ++progress.counts[kind];
            named_any = true;
        }
    }
    // Work that has only begun (a pair's control points) leaves the run where it started.
    const int value = progress_value(progress.range, progress.milestones, progress.counts);
    if (named_any && value > progress.range.from) {
        write_progress_line(value);
    }
    return findings.reports_out_of_memory;
}

bool handle_output(RunProgress& progress, std::string_view output) {
    // The last line does not depend on where the chunks end: it is kept once per read.
    feed_last_line(progress.last_line, output);
    for (std::size_t start = 0; start < output.size(); start += chunk_size) {
        if (handle_chunk(progress, output.substr(start, chunk_size))) {
            return true;
        }
    }
    return false;
}
