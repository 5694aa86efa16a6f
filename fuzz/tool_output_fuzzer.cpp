// Any bytes as a tool's console output, in reads of any sizes: the milestone scan never reads
// past what it was given, counts each milestone kind at most once per chunk, keeps no more of a
// line than it may (nor of the tool's reason), and the progress it gives stays within the run's
// range and never goes back while the run's phases stand, for either tool; the numbers its lines
// carry revise the phases only into an order that still ends at the run's end; progress estimated
// from the time between lines stays short of what the next line would say; the tool's reason does
// not depend on how the output was split into reads; and passing over the lines whose first two
// bytes begin no line that counts finds what reading every line finds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/tool_milestones.h"
#include "tool_runner/last_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    static std::ostringstream discarded;
    std::cout.rdbuf(discarded.rdbuf());
    discarded.str("");
    const int images = 1 + data[0] % 50;
    const StageRange range{data[1] % 60, 40 + data[1] % 60};
    std::vector<std::string> names;
    for (int i = 0; i < images; ++i) {
        names.push_back("s/fst-0000000" + std::to_string(i % 10) + "/a000" +
                        std::to_string(i % 10) + ".tif");
    }
    ToolMilestones milestones = data[2] % 2 == 0
                                    ? aligner_milestones(names, std::nullopt, 2, 1 + data[1] % 32)
                                    : fuser_milestones(names);
    // The aligner's optimiser follows its grid's numbers: revised after a few of them here (a
    // real run waits for a pair's grid), by any cost per number.
    for (Milestone& milestone : milestones) {
        if (milestone.phase_from_numbers.kind >= 0) {
            milestone.phase_from_numbers.known_after = 1 + data[0] % 8;
            milestone.phase_from_numbers.per_mille_per_number = (data[2] / 2) * 0.37;
        }
    }
    RunProgress progress = start_run_progress(range, milestones);
    const LineStarts every_line = every_line_start(milestones);
    LineInProgress passing_over;
    LineInProgress reading_all;
    const std::string_view output(reinterpret_cast<const char*>(data) + 3, size - 3);
    int last_value = range.from;
    std::size_t chunks = 0;
    // Read sizes from the output's own bytes, so that every split is reachable.
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t read_size = 1 + static_cast<unsigned char>(output[start]) * 3;
        const std::string_view read = output.substr(start, read_size);
        std::vector<int> ends_before;
        for (const Milestone& milestone : progress.milestones) {
            ends_before.push_back(milestone.ends_at);
        }
        for (std::size_t at = 0; at < read.size(); at += chunk_size) {
            const std::string_view chunk = read.substr(at, chunk_size);
            const ChunkFindings passed =
                scan_chunk(milestones, progress.line_starts, chunk, passing_over);
            const ChunkFindings read_all = scan_chunk(milestones, every_line, chunk, reading_all);
            if (passed.named != read_all.named ||
                passed.reports_out_of_memory != read_all.reports_out_of_memory ||
                passed.numbers.size() != read_all.numbers.size()) {
                std::abort();
            }
            for (std::size_t kind = 0; kind < passed.numbers.size(); ++kind) {
                if (passed.numbers[kind].sum != read_all.numbers[kind].sum ||
                    passed.numbers[kind].lines != read_all.numbers[kind].lines) {
                    std::abort();
                }
            }
        }
        handle_output(progress, read);
        chunks += (read.size() + chunk_size - 1) / chunk_size;
        start += read.size();
        bool revised = false;
        for (std::size_t kind = 0; kind < progress.milestones.size(); ++kind) {
            const int end = progress.milestones[kind].ends_at;
            revised = revised || end != ends_before[kind];
            if (end < 0 || end > 1000 ||
                (kind > 0 && end < progress.milestones[kind - 1].ends_at)) {
                std::abort();
            }
        }
        if (progress.milestones.back().ends_at != 1000) {
            std::abort();
        }
        const int value = progress_value(range, progress.milestones, progress.counts);
        if ((value < last_value && !revised) || value < range.from || value > range.to) {
            std::abort();
        }
        last_value = value;
        // The milestones moved the run at the read's place in the output, in milliseconds, and
        // the time now is some seconds later.
        RunPace pace;
        pace.moved_at = pace.started + std::chrono::milliseconds(start);
        const auto now = pace.moved_at + std::chrono::seconds(read.front() % 64);
        const int estimate =
            estimated_value(range, progress.milestones, progress.counts, pace, now);
        const std::int64_t next = next_line_per_mille(range, progress.milestones, progress.counts);
        if (estimate < range.from || estimate > range.to ||
            (estimate > value &&
             (next < 0 || estimate >= range.from + (range.to - range.from) * next / 1000))) {
            std::abort();
        }
        if (progress.line.text.size() > max_kept_line_bytes ||
            progress.last_line.reason.size() > max_reason_bytes ||
            progress.last_line.current.size() > max_reason_bytes ||
            last_line_text(progress.last_line).size() > max_reason_bytes) {
            std::abort();
        }
    }
    for (const int count : progress.counts) {
        if (count < 0 || static_cast<std::size_t>(count) > chunks) {
            std::abort();
        }
    }
    // However the reads split the output, the tool's reason is the same.
    LastLine read_whole;
    feed_last_line(read_whole, output);
    if (last_line_text(read_whole) != last_line_text(progress.last_line)) {
        std::abort();
    }
    return 0;
}
