#pragma once

#include <string>
#include <string_view>

// The lines the host reads: progress percentages on standard output and error lines on standard
// error. Each is written whole and flushed at once, because the host acts on every line as it
// arrives.

// Writes the progress line only when the value has risen since the last one (and not at all once
// a stop was asked for while the host kept us waiting).
void write_progress_line(int percent);

// The last progress line written, or -1 before the first.
int last_progress_line();

// Writes "ERROR: " followed by the message.
void write_error_line(std::string_view message);

// Writes "NOTE: " followed by the message: something the user should know that is no failure of
// this run (a host that looks for error lines passes over it).
void write_note_line(std::string_view message);

// "ERR_WINAPI | 0x" followed by the operating system's error number in lowercase hexadecimal.
std::string os_error_message(unsigned long error_number);

// The path as it was received, but for its control characters (below 0x20, and DEL), which are
// written as "\n", "\r" or "\xNN", and the Unicode line breaks in UTF-8 (U+0085, U+2028, U+2029),
// written as "\u0085", ...: a path may hold a line end, and one error must stay one line.
std::string printable_path(const std::string& path);
