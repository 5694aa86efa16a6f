#pragma once

#include <string>
#include <vector>

// What the fake tool needs from the operating system, one file per platform. Paths and texts are
// UTF-8 on every platform.

// The arguments as the tool received them, program path first.
std::vector<std::string> tool_arguments(int argc, char** argv);

// The command line exactly as the operating system delivered it, where it delivers one (Windows);
// empty elsewhere.
std::string raw_command_line();

// The path as the user would know it: on Linux a path through a folder descriptor the stacker
// holds ("/proc/<pid>/fd/<n>/...") with that folder's own path in its place; any other as it is.
std::string path_as_known(const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Renames a file or folder; false when the system refuses.
bool rename_path(const std::string& from, const std::string& to);
// Appends in one write, so that tools running at once do not interleave their records.
void append_file(const std::string& path, const std::string& content);

// Writes to standard output at once, unbuffered.
void write_output(const std::string& text);

// Returns once the stacker has read what was written so far, so that the next write arrives as a
// chunk of its own; where that cannot be told, after a pause long enough for it to read.
void wait_until_read();

void pause_ms(long milliseconds);

// The file that the handle (Windows) or descriptor (elsewhere) whose number is in the variable
// FOCUS_STACKER_TEST_HANDLE names in this process; empty when it is not open here.
std::string inherited_handle_target();

// Linux only (empty or nothing elsewhere, where a job covers what they test):
// The open descriptors, one "number target" line each, in order.
std::string open_descriptors();
// The blocked and ignored signal masks ("SigBlk: ...", "SigIgn: ..." lines).
std::string signal_state();
// Joins the memory control group whose folder that is and takes memory, a block at a time, until
// the kernel's out-of-memory killer ends the process (Linux; elsewhere returns at once).
void take_memory_in_group(const std::string& group_folder);
// Starts a process that sleeps half a minute without being waited for; its command line
// mentions the text.
void start_sleeper(const std::string& mention);

// Ends the process as the kernel's out-of-memory killer does (SIGKILL); on Windows, where
// nothing ends a process so, as TerminateProcess with status 1.
[[noreturn]] void kill_self();

// Ends the process the way a crash does.
[[noreturn]] void crash();
