#pragma once

#include <string>

// Opens the input for reading and closes it again at once; a folder does not count as readable.
// On failure writes "ERROR: ERR_NO_SUCH_FILE | " and the path, and returns false.
bool input_readable(const std::string& path);

// "1" (after optional white space, whatever follows) turns the GPU on; anything that does not read
// as the number 0 or 1 turns it off.
bool read_gpu_switch(const std::string& text);

// Where the program's file is, for the tools beside it: the first argument when it names a
// folder, else the system's word for it.
std::string program_location(const std::string& first_argument);

// The whole program: arguments in, exit status out.
int run_front_end(int argc, const char* const* argv);
