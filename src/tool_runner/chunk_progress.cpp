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
        if (milestone.expected > 0 && counts[kind] > 0) {
            const std::int64_t counted = std::min(counts[kind], milestone.expected);
            reached = std::max(reached, kind_starts_at + (milestone.ends_at - kind_starts_at) *
                                                             counted / milestone.expected);
        }
        kind_starts_at = milestone.ends_at;
    }
    return range.from + static_cast<int>((range.to - range.from) * reached / 1000);
}

RunProgress start_run_progress(StageRange range, ToolMilestones milestones) {
    std::vector<int> counts(milestones.size(), 0);
    return RunProgress{
        range, std::move(milestones), std::move(counts), compile_output_patterns(), {}};
}

bool handle_chunk(RunProgress& progress, std::string_view chunk) {
    const ChunkFindings findings = scan_chunk(progress.patterns, chunk);
    bool named_any = false;
    for (std::size_t kind = 0; kind < progress.milestones.size(); ++kind) {
        const std::string& text = progress.milestones[kind].text;
        const bool named =
            text.empty() ? findings.names_image : chunk.find(text) != std::string_view::npos;
        if (named) {
            ++progress.counts[kind];
            named_any = true;
        }
    }
    if (named_any) {
        write_progress_line(progress_value(progress.range, progress.milestones, progress.counts));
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
