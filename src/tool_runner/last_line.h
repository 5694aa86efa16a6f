#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The last non-empty line of a tool's output, kept while it is read, for the error line when the
// tool fails: its own reason. Control characters are dropped and a line keeps at most
// max_reason_bytes bytes, cut where a character ends, so that a flood costs nothing to keep.
constexpr std::size_t max_reason_bytes = 200;

struct LastLine {
    std::string finished;  // the last non-empty line that has ended
    std::string current;   // the line being read
};

void feed_last_line(LastLine& last, std::string_view chunk);

// The line being read if it has text, else the last finished one; blanks at either end removed.
std::string last_line_text(const LastLine& last);
