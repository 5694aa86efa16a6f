#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Plain questions and small acts on paths, one implementation per platform: what stands at a
// path, its size and stamp, the room on its disk, the system's spelling of paths and its
// temporary folder. Paths are narrow strings as the program received them (on Windows: in the
// ANSI code page, which is UTF-8 where the system honours the program's manifest).

// How the system spells paths: on Windows "\\" separates folders as well as "/", and a path may
// begin with a drive.
enum class PathStyle { posix, windows };
PathStyle system_path_style();

void remove_file(const std::string& path);

// The bytes free for us on the file system that holds the path; nothing when unknown.
std::optional<std::uint64_t> free_space(const std::string& path);

// When a file was last written, in nanoseconds (as finely as the system keeps it), and its size.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};
std::optional<FileStamp> file_stamp(const std::string& path);

bool path_exists(const std::string& path);

// Whether the folder the path would be in exists (and is a folder), by the system's own
// separators; the current folder for a bare name.
bool parent_folder_exists(const std::string& path);

// True when the path names a regular file (not a folder, a device, a pipe or a socket) that this
// program may open for reading. Never waits (a pipe with no writer would otherwise hold it).
bool file_opens_for_reading(const std::string& path);

// True when nothing stands at the path, or a regular file: what a result may replace. A folder,
// a device ("/dev/null"; on Windows also the reserved names "NUL", "CON", "aux.tif", ...), a
// pipe or a socket may not be replaced.
bool nothing_or_regular_file(const std::string& path);

// True when both paths name one existing file, however spelt (links, hard links, "./").
bool same_file(const std::string& first, const std::string& second);

// Up to size bytes of the file from offset: fewer at its end, none when it cannot be read.
std::string read_file_part(const std::string& path, std::uint64_t offset, std::size_t size);

// The file's size; nothing when there is no such file.
std::optional<std::uint64_t> file_size(const std::string& path);

// The path from the root, for a record that another process in another folder reads.
std::string absolute_path(const std::string& path);

// Why the tools could not open a file at that path, or nothing when they can. On Windows they are
// narrow programs that are not aware of long paths: they take a full path of fewer than 260
// characters, in the system's ANSI code page (which may lack characters that this program's
// UTF-8 holds). Elsewhere they take any.
std::string why_tools_cannot_take_path(const std::string& path);
bool tools_can_take_path(const std::string& path);

// Whether the tools could reach the path from a folder on it, its characters aside (Windows: a
// full path of fewer than 260 characters; elsewhere any).
bool tools_reach_path_length(const std::string& path);

// The path's short form (Windows: the 8.3 names of its existing part, the rest as it is) where it
// is one the tools take, unlike the path; nothing where there is none (a volume that gives no
// short names, a short form still too long). Elsewhere nothing.
std::string short_path_for_tools(const std::string& path);

// Whether a program of that name (without the system's executable extension) is there.
bool program_exists(const std::string& path);

// The system's folder for temporary files.
std::string temporary_folder();

// The folder the host asks scratch folders to go in (FOCUS_STACKER_SCRATCH), or nothing.
std::string host_scratch_folder();

// Removes the file at the path when it is a regular file (not a link or a reparse point) that the
// running user owns, in a folder the running user may write; leaves anything else as it is.
void remove_own_regular_file(const std::string& path);
