#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Whether the folder the path would be in exists (and is a folder), by the system's own
// separators ("/" here and there, "\\" as well on Windows); the current folder for a bare name.
bool parent_folder_exists(const std::string& path);

// True when the path names a file (not a folder) that this program may open for reading.
bool file_opens_for_reading(const std::string& path);

// When the file was last written, as finely as the system records it (the standard library's
// clock is whole seconds on some systems, too coarse to tell a rewrite); nothing when there is
// no such file.
std::optional<std::uint64_t> last_write_stamp(const std::string& path);

// The names of the real folders in a folder (not links to folders), in no particular order.
std::vector<std::string> subfolder_names(const std::string& folder);

// A marker file that shows a folder's owner is alive for as long as the owner holds it (a lock
// on Linux; a handle that shares no deletion on Windows), and that ends with its owner, however
// that ends. -1 when it could not be made.
using OwnerMarker = long long;
constexpr OwnerMarker no_owner_marker = -1;

// Creates the marker with the text in it and holds it; its content is in place before anyone
// can claim it.
OwnerMarker hold_owner_marker(const std::string& path, const std::string& text);
void release_owner_marker(OwnerMarker marker);

// When a marker file with exactly this text exists and nobody holds it any more, removes it and
// returns true: its folder is then an abandoned one, and the caller's alone (of several callers
// at once, one gets true).
bool claim_abandoned_marker(const std::string& path, const std::string& text);
