#include "tool_runner/last_line.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

enum class Match { whole_line, anywhere, after_error };

// The lines that never are a reason: clean-up notes and advice the tools print after the line
// that says why, and lines that only point at a tool's sources.
struct Skip {
    Match match;
    std::string_view text;
};
constexpr std::array<Skip, 10> reason_skips = {{
    {Match::whole_line, "Exiting..."},  // the aligner's last words after any failure
    {Match::anywhere, "Try adding \"-p debug.pto\" and checking output."},
    {Match::anywhere, "info: remove invalid output image"},  // enfuse cleaning up after itself
    {Match::anywhere, "could not remove invalid output image"},
    // enfuse's list of what may have caused the failure it has just told.
    {Match::anywhere, ": info: possible causes:"},
    {Match::anywhere, ": info: - "},
    {Match::anywhere, ": info:   "},
    // Once a tool has said "error:", its notes are about what it did afterwards.
    {Match::after_error, ": info: "},
    {Match::after_error, ": note: "},
    {Match::after_error, ": warning: "},
}};

std::string_view trimmed(std::string_view line) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// "(./src/impex/codecmanager.cxx:270)": where in its sources a library failed.
bool is_source_location(std::string_view line) {
    if (line.size() < 4 || line.front() != '(' || line.back() != ')') {
        return false;
    }
    const std::size_t colon = line.rfind(':');
    const std::string_view number = line.substr(colon + 1, line.size() - colon - 2);
    return colon != std::string_view::npos && !number.empty() &&
           std::all_of(number.begin(), number.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// "enfuse:" with nothing after it.
bool is_bare_prefix(std::string_view line) {
    return line.size() > 1 && line.back() == ':' && line.find(' ') == std::string_view::npos;
}

bool says_error(std::string_view line) {
    for (const std::string_view spelling : {"error:", "Error:", "ERROR:"}) {
        if (line.find(spelling) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// A line that the one before wraps into, as a paragraph is wrapped at a terminal's width: the one
// before is long and ends without closing punctuation, and this one begins in lower case and is
// no line of a tool's own ("enfuse: ...").
bool continues(std::string_view before, std::string_view line) {
    constexpr std::size_t wrapped_width = 50;
    const std::string_view first_word = line.substr(0, line.find(' '));
    return before.size() >= wrapped_width &&
           std::string_view(".:;!?)\"").find(before.back()) == std::string_view::npos &&
           std::islower(static_cast<unsigned char>(line.front())) != 0 && first_word.back() != ':';
}

// Drops a UTF-8 sequence that the length limit cut short.
void drop_cut_character(std::string& line) {
    if (line.size() < max_reason_bytes) {
        return;
    }
    std::size_t lead = line.size();
    while (lead > 0 && (static_cast<unsigned char>(line[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead == 0) {
        return;
    }
    const auto first = static_cast<unsigned char>(line[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (line.size() - (lead - 1) < length) {
        line.resize(lead - 1);
    }
}

// Appends the text's printable bytes while the line has room for them.
void append_clean(std::string& line, std::string_view text) {
    for (const char c : text) {
        if (line.size() == max_reason_bytes) {
            return;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        }
    }
}

// A whole line of the tool's, cleaned: it may say why.
void take_line(LastLine& last, const std::string& cleaned) {
    const std::string_view line = trimmed(cleaned);
    if (line.empty()) {
        last.previous_line.clear();
        return;
    }
    if (is_skipped_for_reason(line, last.error_seen)) {
        return;
    }
    last.error_seen = last.error_seen || says_error(line);
    if (last.reason.size() < max_reason_bytes && continues(last.previous_line, line)) {
        last.reason += ' ';
        append_clean(last.reason, line);
    } else {
        last.reason.clear();
        append_clean(last.reason, line);
    }
    last.previous_line = line;
}

}  // namespace

bool is_skipped_for_reason(std::string_view line, bool after_error) {
    if (is_source_location(line) || is_bare_prefix(line)) {
        return true;
    }
    return std::any_of(reason_skips.begin(), reason_skips.end(), [&](const Skip& skip) {
        switch (skip.match) {
            case Match::whole_line:
                return line == skip.text;
            case Match::anywhere:
                return line.find(skip.text) != std::string_view::npos;
            case Match::after_error:
                return after_error && line.find(skip.text) != std::string_view::npos;
        }
        return false;
    });
}

void feed_last_line(LastLine& last, std::string_view chunk) {
    for (;;) {
        const std::size_t end = chunk.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            append_clean(last.current, chunk);
            last.after_return = last.after_return && chunk.empty();
            return;
        }
        append_clean(last.current, chunk.substr(0, end));
        // The "\n" of a "\r\n" ends no line of its own.
        if (!(end == 0 && chunk[0] == '\n' && last.after_return && last.current.empty())) {
            take_line(last, last.current);
        }
        last.after_return = chunk[end] == '\r';
        last.current.clear();
        chunk.remove_prefix(end + 1);
    }
}

std::string last_line_text(const LastLine& last) {
    const std::string_view current = trimmed(last.current);
    std::string line(!current.empty() && !is_skipped_for_reason(current, last.error_seen)
                         ? current
                         : std::string_view(last.reason));
    drop_cut_character(line);
    return std::string(trimmed(line));
}
