// A tool's lines read for its milestones and for running out of memory.

#include "tool_runner/output_scan.h"

#include <algorithm>

#include "tool_runner/byte_search.h"

namespace {

// Most lines differ from a start in their first two bytes: they are told apart without a call.
inline bool starts_with(std::string_view text, std::string_view start) {
    if (start.empty()) {
        return true;
    }
    if (text.size() < start.size() || text[0] != start[0]) {
        return false;
    }
    return start.size() == 1 ||
           (text[1] == start[1] && text.substr(2, start.size() - 2) == start.substr(2));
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
// std::bad_alloc", the aligner's "ERROR: caught exception: std::bad_alloc", the C++ runtime's for
// an exception nobody caught ("terminate called after throwing an instance of 'std::bad_alloc'",
// then "  what():  std::bad_alloc"), and OpenMP's when no memory is left for a thread's stack
// ("libgomp: Thread creation failed: ..."). Microsoft's runtime, which Hugin's Windows builds
// use, calls the exception "bad allocation".
constexpr std::string_view tool_names[] = {"enfuse: ", "align_image_stack: "};
constexpr std::string_view error_words[] = {"error: ", "ERROR: caught exception: "};
constexpr std::string_view out_of_memory_words[] = {
    "out of memory",
    "std::bad_alloc",
    "bad allocation",
    "terminate called after throwing an instance of 'std::bad_alloc'",
    "  what():  std::bad_alloc",
    "libgomp: Thread creation failed"};

bool reports_out_of_memory(std::string_view line) {
    for (const std::string_view tool : tool_names) {
        if (starts_with(line, tool)) {
            line.remove_prefix(tool.size());
            break;
        }
    }
    for (const std::string_view words : error_words) {
        if (starts_with(line, words)) {
            line.remove_prefix(words.size());
            break;
        }
    }
    for (const std::string_view words : out_of_memory_words) {
        if (starts_with(line, words)) {
            return true;
        }
    }
    return false;
}

// Lets through the lines that begin with the start's first two bytes (every line, where the
// start is shorter).
void let_through(LineStarts& starts, std::string_view start) {
    if (start.size() < 2) {
        starts.pairs.set();
        return;
    }
    starts.pairs.set(static_cast<unsigned char>(start[0]) * 256u +
                     static_cast<unsigned char>(start[1]));
}

// Whether the line's first two bytes have just come, with what was kept of it before this piece,
// and say that it is none of the lines that count.
bool passed_over(const LineStarts& starts, std::string_view kept, std::string_view piece) {
    if (kept.size() >= 2 || kept.size() + piece.size() < 2) {
        return false;
    }
    const auto first = static_cast<unsigned char>(kept.empty() ? piece[0] : kept[0]);
    const auto second = static_cast<unsigned char>(kept.empty() ? piece[1] : piece[0]);
    return !starts.pairs.test(first * 256u + second);
}

// The number of up to nine digits that the text begins with, followed by its end or by
// something else than a digit; -1 where there is none.
std::int64_t leading_number(std::string_view text) {
    std::int64_t number = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        number = number * 10 + (text[digits] - '0');
        if (number > max_number_on_a_line) {
            return -1;
        }
        ++digits;
    }
    return digits > 0 ? number : -1;
}

// Per kind: whether a later kind's phase follows the numbers its lines carry; empty where none
// does (most tools: nothing to allocate for each chunk of a flood).
std::vector<bool> kinds_that_carry_numbers(const ToolMilestones& milestones) {
    std::vector<bool> carry;
    for (const Milestone& milestone : milestones) {
        const int kind = milestone.phase_from_numbers.kind;
        if (kind >= 0 && static_cast<std::size_t>(kind) < milestones.size()) {
            carry.resize(milestones.size(), false);
            carry[static_cast<std::size_t>(kind)] = true;
        }
    }
    return carry;
}

// Notes what the line says that it was not found to say before, and once it is whole, the
// number it carries for a kind whose numbers count.
void read_line(const ToolMilestones& milestones, const std::vector<bool>& carry_numbers,
               LineInProgress& line, std::string_view text, bool whole, ChunkFindings& findings) {
    if (!line.kept || text.empty()) {
        return;
    }
    for (std::size_t kind = 0; kind < milestones.size(); ++kind) {
        if (!line.named[kind] && names_milestone(text, milestones[kind], whole)) {
            line.named[kind] = true;
            findings.named[kind] = true;
        }
    }
    for (std::size_t kind = 0; whole && kind < carry_numbers.size(); ++kind) {
        if (carry_numbers[kind] && line.named[kind]) {
            const std::int64_t number =
                leading_number(text.substr(milestones[kind].line_start.size()));
            if (number >= 0) {
                findings.numbers[kind].sum += number;
                ++findings.numbers[kind].lines;
            }
        }
    }
    if (!line.reported_out_of_memory && reports_out_of_memory(text)) {
        line.reported_out_of_memory = true;
        findings.reports_out_of_memory = true;
    }
}

void start_line(LineInProgress& line) {
    line.text.clear();
    line.kept = true;
    std::fill(line.named.begin(), line.named.end(), false);
    line.reported_out_of_memory = false;
}

}  // namespace

LineStarts line_starts_of(const ToolMilestones& milestones) {
    LineStarts starts;
    for (const Milestone& milestone : milestones) {
        let_through(starts, milestone.line_start);
    }
    // A line that reports running out of memory begins with a tool's name, with its words for an
    // error, or with the words themselves.
    for (const auto* words : {&tool_names, &error_words}) {
        for (const std::string_view start : *words) {
            let_through(starts, start);
        }
    }
    for (const std::string_view start : out_of_memory_words) {
        let_through(starts, start);
    }
    starts.carry_numbers = kinds_that_carry_numbers(milestones);
    return starts;
}

LineStarts every_line_start(const ToolMilestones& milestones) {
    LineStarts starts = line_starts_of(milestones);
    starts.pairs.set();
    return starts;
}

ChunkFindings scan_chunk(const ToolMilestones& milestones, std::string_view chunk,
                         LineInProgress& line) {
    return scan_chunk(milestones, line_starts_of(milestones), chunk, line);
}

ChunkFindings scan_chunk(const ToolMilestones& milestones, const LineStarts& starts,
                         std::string_view chunk, LineInProgress& line) {
    const std::vector<bool>& carry_numbers = starts.carry_numbers;
    ChunkFindings findings{std::vector<bool>(milestones.size(), false),
                           std::vector<NumbersSeen>(carry_numbers.size()), false};
    if (line.named.size() != milestones.size()) {
        line.named.assign(milestones.size(), false);
    }
    std::size_t start = 0;
    while (start < chunk.size()) {
        const std::size_t end = find_line_end(chunk, start);
        const std::string_view piece = chunk.substr(start, end - start);
        const bool whole = end < chunk.size();
        // A line whole within the chunk is read where it lies: a tool that floods its console
        // costs a look at each line, not a copy of it.
        std::string_view text = piece;
        if (!line.kept || line.text.size() + piece.size() > max_kept_line_bytes) {
            line.kept = false;
        } else if (passed_over(starts, line.text, piece)) {
            line.kept = false;
        } else if (!whole || !line.text.empty()) {
            line.text.append(piece);
            text = line.text;
        }
        read_line(milestones, carry_numbers, line, text, whole, findings);
        if (!whole) {
            break;
        }
        start_line(line);
        start = end + 1;
    }
    return findings;
}
