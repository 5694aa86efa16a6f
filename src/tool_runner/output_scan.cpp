#include "tool_runner/output_scan.h"

namespace {

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

// Whether the line names one of the names right after its start, then ends (a whole line) or
// goes on after a blank ("loading next image: /s/a0001.tif 1/1"). A line still being read that
// ends with a name is not known to name it yet: "a0001.tif" may go on as "a0001.tiff".
bool names_one_of(std::string_view rest, const std::vector<std::string>& names, bool whole) {
    for (const std::string& name : names) {
        if (starts_with(rest, name) && ((whole && rest.size() == name.size()) ||
                                        (rest.size() > name.size() && rest[name.size()] == ' '))) {
            return true;
        }
    }
    return false;
}

bool names_milestone(std::string_view line, const Milestone& milestone, bool whole) {
    if (!starts_with(line, milestone.line_start)) {
        return false;
    }
    return milestone.names.empty() ||
           names_one_of(line.substr(milestone.line_start.size()), milestone.names, whole);
}

// The tools' own words for running out of memory: "enfuse: out of memory", "enfuse:
// std::bad_alloc", the C++ runtime's for an exception nobody caught ("terminate called after
// throwing an instance of 'std::bad_alloc'", then "  what():  std::bad_alloc"), and OpenMP's when
// no memory is left for a thread's stack ("libgomp: Thread creation failed: ...").
bool reports_out_of_memory(std::string_view line) {
    for (const std::string_view tool : {"enfuse: ", "align_image_stack: "}) {
        if (starts_with(line, tool)) {
            line.remove_prefix(tool.size());
            break;
        }
    }
    if (starts_with(line, "error: ")) {
        line.remove_prefix(7);
    }
    return starts_with(line, "out of memory") || starts_with(line, "std::bad_alloc") ||
           starts_with(line, "terminate called after throwing an instance of 'std::bad_alloc'") ||
           starts_with(line, "  what():  std::bad_alloc") ||
           starts_with(line, "libgomp: Thread creation failed");
}

// Notes what the line says that it was not found to say before.
void read_line(const ToolMilestones& milestones, LineInProgress& line, bool whole,
               ChunkFindings& findings) {
    if (!line.kept || line.text.empty()) {
        return;
    }
    for (std::size_t kind = 0; kind < milestones.size(); ++kind) {
        if (!line.named[kind] && names_milestone(line.text, milestones[kind], whole)) {
            line.named[kind] = true;
            findings.named[kind] = true;
        }
    }
    if (!line.reported_out_of_memory && reports_out_of_memory(line.text)) {
        line.reported_out_of_memory = true;
        findings.reports_out_of_memory = true;
    }
}

void start_line(const ToolMilestones& milestones, LineInProgress& line) {
    line.text.clear();
    line.kept = true;
    line.named.assign(milestones.size(), false);
    line.reported_out_of_memory = false;
}

}  // namespace

ChunkFindings scan_chunk(const ToolMilestones& milestones, std::string_view chunk,
                         LineInProgress& line) {
    ChunkFindings findings{std::vector<bool>(milestones.size(), false), false};
    if (line.named.size() != milestones.size()) {
        line.named.assign(milestones.size(), false);
    }
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t end = start;
        while (end < chunk.size() && !is_line_end(chunk[end])) {
            ++end;
        }
        if (line.kept && line.text.size() + (end - start) <= max_kept_line_bytes) {
            line.text.append(chunk.substr(start, end - start));
        } else {
            line.kept = false;
        }
        if (end == chunk.size()) {
            read_line(milestones, line, false, findings);
            break;
        }
        read_line(milestones, line, true, findings);
        start_line(milestones, line);
        start = end + 1;
    }
    return findings;
}
