// A failed tool's reason, kept from its output as it is read.

#include "tool_runner/last_line.h"

#include <algorithm>
#include <array>
#include <cctype>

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

constexpr std::array<std::string_view, 3> error_spellings = {"error:", "Error:", "ERROR:"};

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

// A line that the one before wraps into, as a paragraph is wrapped at a terminal's width: the one
// before is long and ends without closing punctuation, and this one begins in lower case and is
// no line of a tool's own ("enfuse: ...").
bool continues(std::string_view before, std::string_view line) {
    constexpr std::size_t wrapped_width = 50;
    // The C locale's lower case, which the program never leaves, told without a call.
    if (line.front() < 'a' || line.front() > 'z' || before.size() < wrapped_width) {
        return false;
    }
    const char last = before.back();
    if (last == '.' || last == ':' || last == ';' || last == '!' || last == '?' || last == ')' ||
        last == '"') {
        return false;
    }
    // A first word is short: looked through where it lies rather than searched for.
    std::size_t word_end = 0;
    while (word_end < line.size() && line[word_end] != ' ') {
        ++word_end;
    }
    return line[word_end - 1] != ':';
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

// Whether the text says "error:" in any of the tools' spellings.
bool says_error(std::string_view text) {
    return std::any_of(error_spellings.begin(), error_spellings.end(),
                       [text](std::string_view spelling) { return holds_text(text, spelling); });
}

// Which texts a line may hold: where a whole read holds none of a text, none of its lines does,
// and a flood of chatter is spared each line's searches.
struct TextsThere {
    std::array<bool, reason_skips.size()> skip;
    bool error;         // "error:" in any spelling says_error knows
    bool colon;         // any of those texts that holds a colon
    bool any_anywhere;  // any of the skips' texts that may stand anywhere in a line
};

constexpr TextsThere every_text_may_be_there = {
    {true, true, true, true, true, true, true, true, true, true}, true, true, true};

TextsThere texts_in(std::string_view read) {
    TextsThere there{};
    const bool read_has_colon = has_colon(read);
    for (std::size_t index = 0; index < reason_skips.size(); ++index) {
        const Skip& skip = reason_skips[index];
        there.skip[index] = skip.match == Match::whole_line ||
                            ((read_has_colon || !skip.has_colon) && holds_text(read, skip.text));
        there.colon = there.colon || (there.skip[index] && skip.has_colon);
        there.any_anywhere =
            there.any_anywhere || (there.skip[index] && skip.match != Match::whole_line);
    }
    there.error = read_has_colon && says_error(read);
    there.colon = there.colon || there.error;
    return there;
}

bool skipped(std::string_view line, bool after_error, bool line_has_colon,
             const TextsThere& there) {
    if (is_source_location(line) || is_bare_prefix(line)) {
        return true;
    }
    if (!there.any_anywhere) {
        // Only the whole lines are left to look for.
        for (const Skip& skip : reason_skips) {
            if (skip.match == Match::whole_line && line == skip.text) {
                return true;
            }
        }
        return false;
    }
    for (std::size_t index = 0; index < reason_skips.size(); ++index) {
        const Skip& skip = reason_skips[index];
        if (!there.skip[index] || (skip.has_colon && !line_has_colon) ||
            line.size() < skip.text.size()) {
            continue;
        }
        const bool found =
            skip.match == Match::whole_line
                ? line == skip.text
                : (skip.match == Match::anywhere || after_error) && holds_text(line, skip.text);
        if (found) {
            return true;
        }
    }
    return false;
}

// The reason while its lines still lie in what is being read, not yet copied: a tool that floods
// its console costs a copy of its reason in each read, not of each line. The reason is its kept
// text (where on_kept) and the lines after it, each told with a blank before it as it continues
// the one before, or the lines alone; its size is what that makes, cut at max_reason_bytes.
struct ReasonInRead {
    bool set = false;
    bool on_kept = false;
    // A line continued is at least as long as a wrapped one: a reason holds a few.
    std::array<std::string_view, 8> lines;
    std::size_t count = 0;
    std::size_t size = 0;
};

// The reason as the lines in the read make it, kept: the same steps take_line takes with a line
// that is not in the read.
void keep_line_in_read(LastLine& last, ReasonInRead& in_read) {
    if (!in_read.set) {
        return;
    }
    for (std::size_t index = 0; index < in_read.count; ++index) {
        const std::string_view line = in_read.lines[index];
        if (index > 0 || in_read.on_kept) {
            last.reason += ' ';
            last.reason.append(line.substr(0, max_reason_bytes - last.reason.size()));
        } else {
            last.reason.assign(line.substr(0, max_reason_bytes));
        }
    }
    last.previous_line.assign(in_read.lines[in_read.count - 1]);
    in_read.set = false;
}

// The line in the read goes on with the reason, or starts it anew, as take_line would do;
// false where the reason holds as many lines as it can.
bool take_line_in_read(const LastLine& last, ReasonInRead& in_read, std::string_view line,
                       bool continuing) {
    if (!in_read.set) {
        in_read = ReasonInRead{true, continuing, {}, 0, last.reason.size()};
    }
    if (continuing && in_read.size < max_reason_bytes) {
        if (in_read.count == in_read.lines.size()) {
            return false;
        }
        in_read.lines[in_read.count++] = line;
        in_read.size = std::min(in_read.size + 1 + line.size(), max_reason_bytes);
        return true;
    }
    in_read.on_kept = false;
    in_read.lines[0] = line;
    in_read.count = 1;
    in_read.size = std::min(line.size(), max_reason_bytes);
    return true;
}

// A whole line of the tool's, cleaned: it may say why. in_place: the line lies in what is being
// read, and stays there until that has been read.
void take_line(LastLine& last, std::string_view cleaned, bool in_place, const TextsThere& there,
               ReasonInRead& in_read) {
    const std::string_view line = trimmed(cleaned);
    if (line.empty()) {
        keep_line_in_read(last, in_read);
        last.previous_line.clear();
        return;
    }
    const TextsThere& may_hold = in_place ? there : every_text_may_be_there;
    // A colon only counts for the texts that hold one, which the read may not hold at all.
    const bool line_has_colon = may_hold.colon && has_colon(line);
    if (skipped(line, last.error_seen, line_has_colon, may_hold)) {
        return;
    }
    last.error_seen = last.error_seen || (may_hold.error && line_has_colon && says_error(line));
    const std::string_view previous =
        in_read.set ? in_read.lines[in_read.count - 1] : last.previous_line;
    // The line is clean already: only the reason's length is left to keep.
    const bool continuing = continues(previous, line);
    if (in_place && take_line_in_read(last, in_read, line, continuing)) {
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
    return skipped(line, after_error, has_colon(line), every_text_may_be_there);
}

void feed_last_line(LastLine& last, std::string_view chunk) {
    const TextsThere there = texts_in(chunk);
    ReasonInRead in_read;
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
            take_line(last, line, in_place, there, in_read);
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
