#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A failed tool's own reason, kept while its output is read, for the error line: the last line
// that says why, not the notes a tool prints about what it did afterwards (enfuse's "info: remove
// invalid output image", the aligner's "Exiting..."; see reason_skips). A line that an earlier one
// wraps into (it begins in lower case after a line with no closing punctuation, as the aligner's
// paragraphs do) is told with it. Control characters are dropped and the reason keeps at most
// max_reason_bytes bytes, cut where a character ends, so that a flood costs nothing to keep.
constexpr std::size_t max_reason_bytes = 200;

struct LastLine {
    std::string current;  // the line being read
    std::string reason;   // the reason so far: a line that says why, and the lines it continues
    std::string previous_line;  // the reason's last line as the tool wrote it; empty after a
                                // blank line, which no line continues across
    bool error_seen = false;    // a line of the tool's has said "error:"
    bool after_return = false;  // the last line ended in "\r" (perhaps of a "\r\n")
};

void feed_last_line(LastLine& last, std::string_view chunk);

// The line being read if it says why, else the reason so far; blanks at either end removed.
std::string last_line_text(const LastLine& last);

// Whether the line (blanks at either end removed) only reports what the tool did once it had
// failed, or points nowhere, and so never is the reason; after_error: a line of the tool's has
// said "error:" before it.
bool is_skipped_for_reason(std::string_view line, bool after_error);
