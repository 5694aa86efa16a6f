#pragma once

#include <string>

// True when the program's argument at this index (1 for the first after the program's path)
// arrived exactly as the caller passed it. On Windows a program whose ANSI code page is not
// UTF-8 receives its arguments converted to that code page, and a character the code page lacks
// becomes a look-alike ("Ω" becomes "O") or "?", which may name another file. Elsewhere the
// arguments always arrive as passed.
bool argument_arrived_intact(int argc, const char* const* argv, int index);

// The path of the running program's file, as the system knows it (empty where it cannot tell):
// for a program started through PATH, whose first argument names no folder.
std::string running_program_path();

// Whether standard error goes to a terminal (a console on Windows): a person, not a host.
bool standard_error_is_terminal();
