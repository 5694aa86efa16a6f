#pragma once

// The front end's steps, from the command line to the exit status.

#include <string>

// Opens the input for reading and closes it again at once, without waiting; only a regular file
// counts (not a folder, a device or a pipe). On failure writes "ERROR: ERR_NO_SUCH_FILE | " and
// the path (control characters escaped), and returns false.
bool input_readable(const std::string& path);

// "1" (after optional white space, whatever follows) turns the GPU on; anything that does not read
// as the number 0 or 1 turns it off.
bool read_gpu_switch(const std::string& text);

// Where the program's file is, for the tools beside it: the first argument when it names a
// folder that holds the tools, else the system's word for the running program's file.
std::string program_location(const std::string& first_argument);

// The whole program: arguments in, exit status out.
int run_front_end(int argc, const char* const* argv);
