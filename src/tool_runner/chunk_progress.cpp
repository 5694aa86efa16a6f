#include "tool_runner/chunk_progress.h"

#include <algorithm>

#include "tool_runner/host_lines.h"

int progress_value(StageRange range, int count, int total) {
    const int counted = std::min(count, total);
    return range.from + ((range.to - range.from) * counted) / total;
}

RunProgress start_run_progress(StageRange range, int total) {
    return RunProgress{range, total, 0, compile_output_patterns(), {}};
}

bool handle_chunk(RunProgress& progress, std::string_view chunk) {
    const ChunkFindings findings = scan_chunk(progress.patterns, chunk);
    if (findings.names_image) {
        ++progress.count;
        write_progress_line(progress_value(progress.range, progress.count, progress.total));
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
