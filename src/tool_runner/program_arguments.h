#pragma once

// The program's own command line and standard streams, as each platform gives them.

#include <string>

// True when the program's argument at this index (1 for the first after the program's path)
// arrived exactly as the caller passed it. On Windows a program whose ANSI code page is not
// UTF-8 receives its arguments converted to that code page, and a character the code page lacks
// becomes a look-alike ("Ω" becomes "O") or "?", which may name another file. Elsewhere the
// arguments always arrive as passed.
bool argument_arrived_intact(int argc, const char* const* argv, int index);

// The path of the running program's file, as the system knows it, links resolved (empty where it
// cannot tell, or, on Windows, where the path has no name in the ANSI code page): for a program
// started through PATH or through a link, whose first argument does not lead to its tools.
std::string running_program_path();

// Whether standard error goes to a terminal (a console on Windows): a person, not a host.
bool standard_error_is_terminal();

// Makes the standard streams usable before anything else is opened: on Linux a descriptor 0, 1 or
// 2 that the host left closed is opened on /dev/null (else the first file we open would take its
// number, and progress lines would be written into it); on Windows the lines for a missing
// standard output or error go to the NUL device rather than failing.
void open_missing_standard_streams();
