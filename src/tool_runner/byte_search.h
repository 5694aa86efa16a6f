#pragma once

// Searches of a tool's output for the bytes that end a line or that a line may not hold, sixteen
// or eight bytes at a time: a tool that floods its console is read at the speed of the pipe.

#include <cstddef>
#include <string_view>

// Where the text's first '\n' or '\r' lies, from `from` on; the text's size where none does.
std::size_t find_line_end(std::string_view text, std::size_t from = 0);

// Where the text's first control character (below 0x20, or 0x7F; a line end among them) lies;
// the text's size where none does.
std::size_t find_control_character(std::string_view text);

// Whether the text holds the word (of at least one byte): found by the word's rarest byte
// (punctuation first, then letters from the least common), each place it stands checked whole,
// so that a read of chatter costs a pass for that byte and a look where it stands; where that
// byte stands often, by its first and last bytes sixteen places at a time.
bool holds_text(std::string_view text, std::string_view word);
