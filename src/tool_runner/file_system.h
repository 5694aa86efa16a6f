#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The file operations the stacker makes on paths, one implementation per platform. Paths are
// narrow strings as the program received them (on Windows: in the ANSI code page, which is UTF-8
// where the system honours the program's manifest).

enum class DirectoryCreation { made, name_taken, failed };

// Makes one folder; on failure error_number is the system's error number.
DirectoryCreation make_directory(const std::string& path, unsigned long& error_number);

// Removes a folder and everything in it, never following a link out of it. Files that another
// program holds open for a moment (a virus scanner, an indexer) are retried for about a second;
// whatever still cannot be removed then is left, silently.
void remove_tree(const std::string& path);

void remove_file(const std::string& path);

bool path_exists(const std::string& path);

// True when the path names a file (not a folder) that this program may open for reading.
bool file_opens_for_reading(const std::string& path);

// When the file was last written, as finely as the system records it (the standard library's
// clock is whole seconds on some systems, too coarse to tell a rewrite); nothing when there is
// no such file.
std::optional<std::uint64_t> last_write_stamp(const std::string& path);
