// A failed tool's reason, kept from its output as it is read.

#include "tool_runner/last_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <vector>

#include "tool_runner/byte_search.h"

namespace {

enum class Match { whole_line, anywhere, after_error };

// The lines that never are a reason: clean-up notes and advice the tools print after the line
// that says why, and lines that only point at a tool's sources. A text with a colon can be only
// in a line with one, which spares most lines of a tool's chatter the searches.
struct Skip {
    Match match;
    std::string_view text;
    bool has_colon;
};
constexpr Skip skip(Match match, std::string_view text) {
    return {match, text, text.find(':') != std::string_view::npos};
}
constexpr std::array<Skip, 10> reason_skips = {{
    skip(Match::whole_line, "Exiting..."),  // the aligner's last words after any failure
    skip(Match::anywhere, "Try adding \"-p debug.pto\" and checking output."),
    skip(Match::anywhere, "info: remove invalid output image"),  // enfuse cleaning up after itself
    skip(Match::anywhere, "could not remove invalid output image"),
    // enfuse's list of what may have caused the failure it has just told.
    skip(Match::anywhere, ": info: possible causes:"),
    skip(Match::anywhere, ": info: - "),
    skip(Match::anywhere, ": info:   "),
    // Once a tool has said "error:", its notes are about what it did afterwards.
    skip(Match::after_error, ": info: "),
    skip(Match::after_error, ": note: "),
    skip(Match::after_error, ": warning: "),
}};

bool has_colon(std::string_view line) {
    return line.find(':') != std::string_view::npos;
}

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

// Of a line with a colon.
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

// Anything but a control character (a line end among them).
bool is_printable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7F;
}

// Where the text's first line end or other control character is, if anywhere.
std::size_t first_unprintable(std::string_view text) {
    const std::size_t at = find_control_character(text);
    return at == text.size() ? std::string_view::npos : at;
}

// Appends the text's printable bytes while the line has room for them.
void append_clean(std::string& line, std::string_view text) {
    for (const char c : text) {
        if (line.size() == max_reason_bytes) {
            return;
        }
        if (is_printable(c)) {
            line += c;
        }
    }
}

// The reason's last line while it still lies in what is being read, not yet copied: a tool that
// floods its console costs a copy of its last line in each read, not of each line.
struct LineInRead {
    std::string_view line;
    bool set = false;
};

// The reason as the line in the read makes it, kept.
void keep_line_in_read(LastLine& last, LineInRead& in_read) {
    if (in_read.set) {
        last.reason.assign(in_read.line.substr(0, max_reason_bytes));
        last.previous_line.assign(in_read.line);
        in_read.set = false;
    }
}

// A whole line of the tool's, cleaned: it may say why. in_place: the line lies in what is being
// read, and stays there until that has been read.
void take_line(LastLine& last, std::string_view cleaned, bool in_place, LineInRead& in_read) {
    const std::string_view line = trimmed(cleaned);
    if (line.empty()) {
        keep_line_in_read(last, in_read);
        last.previous_line.clear();
        return;
    }
    const bool line_has_colon = has_colon(line);
    if (is_skipped_for_reason(line, last.error_seen, line_has_colon)) {
        return;
    }
    last.error_seen = last.error_seen || (line_has_colon && says_error(line));
    const std::string_view previous = in_read.set ? in_read.line : last.previous_line;
    // The line is clean already: only the reason's length is left to keep.
    const bool continuing = continues(previous, line);
    if (in_place && !continuing) {
        in_read = LineInRead{line, true};
        return;
    }
    keep_line_in_read(last, in_read);
    if (last.reason.size() < max_reason_bytes && continuing) {
        last.reason += ' ';
        last.reason.append(line.substr(0, max_reason_bytes - last.reason.size()));
    } else {
        last.reason.assign(line.substr(0, max_reason_bytes));
    }
    last.previous_line = line;
}

}  // namespace

bool is_skipped_for_reason(std::string_view line, bool after_error) {
    return is_skipped_for_reason(line, after_error, has_colon(line));
}

bool is_skipped_for_reason(std::string_view line, bool after_error, bool line_has_colon) {
    if (is_source_location(line) || is_bare_prefix(line)) {
        return true;
    }
    // Each text is looked for by its last bytes first (Horspool's search): a line of chatter is
    // passed over a text's length at a time, where a plain search stops at every letter the
    // text begins with.
    using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
    static const std::vector<Searcher> searchers = [] {
        std::vector<Searcher> made;
        for (const Skip& skip : reason_skips) {
            made.emplace_back(skip.text.begin(), skip.text.end());
        }
        return made;
    }();
    const auto holds = [&line](std::size_t index) {
        return std::search(line.begin(), line.end(), searchers[index]) != line.end();
    };
    for (std::size_t index = 0; index < reason_skips.size(); ++index) {
        const Skip& skip = reason_skips[index];
        if ((skip.has_colon && !line_has_colon) || line.size() < skip.text.size()) {
            continue;
        }
        const bool skipped = skip.match == Match::whole_line ? line == skip.text
                             : skip.match == Match::anywhere ? holds(index)
                                                             : after_error && holds(index);
        if (skipped) {
            return true;
        }
    }
    return false;
}

void feed_last_line(LastLine& last, std::string_view chunk) {
    LineInRead in_read;
    for (;;) {
        const std::size_t at = first_unprintable(chunk);
        if (at == std::string_view::npos) {
            append_clean(last.current, chunk);
            last.after_return = last.after_return && chunk.empty();
            keep_line_in_read(last, in_read);
            return;
        }
        if (chunk[at] != '\r' && chunk[at] != '\n') {
            // A control character, dropped; the text before it is part of the line.
            append_clean(last.current, chunk.substr(0, at));
            last.after_return = false;
            chunk.remove_prefix(at + 1);
            continue;
        }
        // A line that is whole in this chunk and clean already is taken where it lies: a tool
        // that floods its console costs a look at each line, not a copy of it.
        const std::string_view piece = chunk.substr(0, at);
        std::string_view line = piece;
        const bool in_place = last.current.empty() && piece.size() <= max_reason_bytes;
        if (!in_place) {
            append_clean(last.current, piece);
            line = last.current;
        }
        // The "\n" of a "\r\n" ends no line of its own.
        if (!(at == 0 && chunk[0] == '\n' && last.after_return && last.current.empty())) {
            take_line(last, line, in_place, in_read);
        }
        last.after_return = chunk[at] == '\r';
        last.current.clear();
        chunk.remove_prefix(at + 1);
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
